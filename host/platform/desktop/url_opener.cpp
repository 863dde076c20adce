/*
 * Scans a link's raw text for an "@" ahead of its path, and passes URLs to the desktop, giving the
 * answer to the completion.
 */
#include "host/platform/desktop/url_opener.h"

#include <QDesktopServices>

namespace nuvrel::host {

bool authorityHasUserPart(const QString& link) {
  const qsizetype start = link.indexOf(QLatin1String("://"));
  if (start < 0) return false;
  qsizetype end = start + 3;
  while (end < link.size() && link.at(end) != u'/' && link.at(end) != u'?' && link.at(end) != u'#')
    ++end;
  return link.mid(start + 3, end - start - 3).contains(u'@');
}

void DesktopUrlOpener::open(const QUrl& url, Completion completion) {
  completion(QDesktopServices::openUrl(url));
}

}  // namespace nuvrel::host

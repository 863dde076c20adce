/*
 * Passes the result of Qt's openUrl to the completion before returning.
 */
#include "host/platform/url_opener.h"

#include <QDesktopServices>

namespace nuvrel::host {

void DesktopUrlOpener::open(const QUrl& url, Completion completion) {
  completion(QDesktopServices::openUrl(url));
}

}  // namespace nuvrel::host

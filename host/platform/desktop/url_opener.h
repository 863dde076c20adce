#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <vector>

namespace nuvrel::host {

// Whether the authority of a link as written holds an "@": a user part even when nothing
// precedes it, which the parsed URL no longer shows.
bool authorityHasUserPart(const QString& link);

// Opens a URL in the user's default application. The completion runs once with whether the
// system took the URL; on Linux that means the handler (xdg-open or the portal) was launched.
class UrlOpener {
 public:
  using Completion = std::function<void(bool accepted)>;
  virtual ~UrlOpener() = default;
  virtual void open(const QUrl& url, Completion completion) = 0;
};

// QDesktopServices::openUrl; answers before it returns. Main thread.
class DesktopUrlOpener final : public UrlOpener {
 public:
  void open(const QUrl& url, Completion completion) override;
};

}  // namespace nuvrel::host

#include "client/connection/product_runtime.h"

#include <QUrl>

namespace nuvrel::app {

namespace {

Future<bool> succeeded(std::function<Future<void>()> step) {
  try {
    co_await step();
    co_return true;
  } catch (...) {
    co_return false;
  }
}

}  // namespace

Future<void> restoreRuntime(std::function<Future<void>()> installationPreparation,
                            std::function<Future<void>()> secureSignOutRestore,
                            std::function<Future<void>()> startupSafetyRestore,
                            std::function<bool()> signOutBusy) {
  if (!co_await succeeded(installationPreparation)) {
    co_await succeeded(startupSafetyRestore);
    co_return;
  }
  // That holder publishes its own failure; the order goes on.
  co_await succeeded(secureSignOutRestore);
  if (signOutBusy()) co_return;
  co_await succeeded(startupSafetyRestore);
}

bool isValidDohResolver(const QString& resolver) {
  for (const QChar c : resolver) {
    if (c.isSpace()) return false;
  }
  const QUrl url(resolver, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
         url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

}  // namespace nuvrel::app

#include "client/connection/product_runtime.h"

#include <QUrl>

namespace nuvrel::app {

namespace {

Future<bool> succeeded(std::function<Future<void>()> step) {
  try {
    Future<void> running = step();
    co_await running;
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
  // Each step's future is named before it is awaited: GCC 12 destroys a function argument
  // built inside a co_await expression twice.
  const Future<bool> prepared = succeeded(installationPreparation);
  const bool preparedOk = co_await prepared;
  if (!preparedOk) {
    const Future<bool> safety = succeeded(startupSafetyRestore);
    co_await safety;
    co_return;
  }
  // That holder publishes its own failure; the order goes on.
  const Future<bool> signOut = succeeded(secureSignOutRestore);
  co_await signOut;
  if (signOutBusy()) co_return;
  const Future<bool> safety = succeeded(startupSafetyRestore);
  co_await safety;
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

#include "client/auth/account_email_store.h"

#include "base/failure.h"

namespace nuvrel::app {
namespace {

Future<void> requireSaved(Future<bool> saved) {
  // Awaited on its own line: this compiler mishandles an await inside a condition.
  const bool written = co_await saved;
  if (!written) throw StateError(QStringLiteral("account email preference was not saved"));
}

}  // namespace

Future<std::optional<QString>> AccountEmailStore::read() const {
  return preferences_.getString(QLatin1String(kKey));
}

Future<void> AccountEmailStore::write(QString email) const {
  return requireSaved(preferences_.setString(QLatin1String(kKey), std::move(email)));
}

Future<bool> AccountEmailStore::clear() const { return preferences_.remove(QLatin1String(kKey)); }

}  // namespace nuvrel::app

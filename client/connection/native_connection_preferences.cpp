#include "client/connection/native_connection_preferences.h"

#include "base/encoding.h"
#include "client/connection/connection_records.h"

namespace nuvrel::app {

Future<std::optional<QString>> NativeConnectionPreferences::installationId() {
  return flight_.run([this] { return readOrCreate(); });
}

Future<std::optional<QString>> NativeConnectionPreferences::readOrCreate() {
  const LifetimeToken alive = guard_.token();
  const QString key = QString::fromLatin1(kInstallationIdKey);
  std::optional<QString> stored;
  try {
    stored = co_await alive.guard(store_.getString(key));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
  if (stored.has_value()) {
    if (!isLowerCaseUuidV4(*stored)) co_return std::nullopt;
    co_return stored;
  }
  const QString created = QString::fromStdString(randomUuidV4());
  bool saved = false;
  try {
    saved = co_await alive.guard(store_.setString(key, created));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
  if (!saved) co_return std::nullopt;
  co_return created;
}

}  // namespace nuvrel::app

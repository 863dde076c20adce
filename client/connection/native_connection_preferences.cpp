#include "client/connection/native_connection_preferences.h"

#include <QDateTime>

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
    if (isLowerCaseUuidV4(*stored)) co_return stored;
    // A value that is no id would fail every connect for good. It is kept under a key of its
    // own for a later look, and only once that copy is saved is a new id made in its place.
    const QString aside =
        key + QStringLiteral(".damaged-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    bool kept = false;
    try {
      kept = co_await alive.guard(store_.setString(aside, *stored));
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
    if (!kept) co_return std::nullopt;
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

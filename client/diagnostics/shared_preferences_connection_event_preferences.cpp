#include "client/diagnostics/shared_preferences_connection_event_preferences.h"

#include <utility>

namespace nuvrel::app {

Future<std::shared_ptr<SharedPreferencesConnectionEventPreferences>>
SharedPreferencesConnectionEventPreferences::open(std::shared_ptr<PreferencesStore> store) {
  std::shared_ptr<SharedPreferencesConnectionEventPreferences> preferences(
      new SharedPreferencesConnectionEventPreferences(store));
  try {
    preferences->loaded_ =
        co_await store->getString(QString::fromLatin1(kConnectionDiagnosticsKey));
  } catch (...) {
    preferences->loadFailure_ = std::current_exception();
  }
  co_return preferences;
}

std::optional<QString> SharedPreferencesConnectionEventPreferences::getString(const QString& key) {
  if (key != QLatin1String(kConnectionDiagnosticsKey)) return std::nullopt;
  if (loadFailure_) std::rethrow_exception(loadFailure_);
  // Handed over, not kept: the log reads its key once, and a copy of half a megabyte held for
  // the life of the process would double what the log costs in memory.
  return std::exchange(loaded_, std::nullopt);
}

Future<bool> SharedPreferencesConnectionEventPreferences::setString(const QString& key,
                                                                    const QString& value) {
  return store_->setString(key, value);
}

}  // namespace nuvrel::app

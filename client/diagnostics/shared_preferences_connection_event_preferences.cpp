#include "client/diagnostics/shared_preferences_connection_event_preferences.h"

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
  return loaded_;
}

Future<bool> SharedPreferencesConnectionEventPreferences::setString(const QString& key,
                                                                    const QString& value) {
  if (key == QLatin1String(kConnectionDiagnosticsKey)) loaded_ = value;
  return store_->setString(key, value);
}

}  // namespace nuvrel::app

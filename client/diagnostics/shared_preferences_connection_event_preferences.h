#pragma once

#include <QString>
#include <exception>
#include <memory>
#include <optional>

#include "client/diagnostics/connection_event_preferences.h"
#include "client/platform/preferences_store.h"

namespace nuvrel::app {

// The event log's store on the application's preferences store. The log reads its key once,
// synchronously, at start; the store only reads asynchronously, so open() reads the key
// first and the first getString hands that copy over (or rethrows the failure of that read).
class SharedPreferencesConnectionEventPreferences final : public ConnectionEventPreferences {
 public:
  // Never fails: a failed read is kept and rethrown by getString.
  static Future<std::shared_ptr<SharedPreferencesConnectionEventPreferences>> open(
      std::shared_ptr<PreferencesStore> store);

  std::optional<QString> getString(const QString& key) override;
  Future<bool> setString(const QString& key, const QString& value) override;

 private:
  explicit SharedPreferencesConnectionEventPreferences(std::shared_ptr<PreferencesStore> store)
      : store_(std::move(store)) {}

  std::shared_ptr<PreferencesStore> store_;
  std::optional<QString> loaded_;
  std::exception_ptr loadFailure_;
};

}  // namespace nuvrel::app

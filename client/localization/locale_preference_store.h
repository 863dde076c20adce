#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "client/localization/app_locale.h"
#include "client/platform/preferences_store.h"

namespace nuvrel::app {

// The key-value interface under the language store. Both operations complete later.
class LocalePreferences {
 public:
  virtual ~LocalePreferences() = default;
  virtual Future<std::optional<QString>> getString(QString key) = 0;
  // True when the value was stored.
  virtual Future<bool> setString(QString key, QString value) = 0;
};

// Over the UI preferences store, which keeps the key under the prefix the host reads.
class SharedPreferencesLocalePreferences final : public LocalePreferences {
 public:
  explicit SharedPreferencesLocalePreferences(std::shared_ptr<PreferencesStore> store);
  Future<std::optional<QString>> getString(QString key) override;
  Future<bool> setString(QString key, QString value) override;

 private:
  std::shared_ptr<PreferencesStore> store_;
};

// When the preferences store cannot be opened: nothing is read and every write fails.
class UnavailableLocalePreferences final : public LocalePreferences {
 public:
  Future<std::optional<QString>> getString(QString key) override;
  Future<bool> setString(QString key, QString value) override;
};

// Reads and writes the language choice under "nuvrel_locale".
class LocalePreferenceStore {
 public:
  static constexpr const char* kKey = "nuvrel_locale";

  explicit LocalePreferenceStore(std::shared_ptr<LocalePreferences> preferences);

  // Opens the UI preferences store; a failure of any kind gives the unavailable store.
  // Never fails.
  static Future<LocalePreferenceStore> create(
      std::function<Future<std::shared_ptr<PreferencesStore>>()> open);

  // The stored language; any other value, none or a failed read gives the default.
  Future<AppLocale> restore() const;
  // Fails with StateError "locale preference was not saved" when the store answers false,
  // and with the store's own failure otherwise.
  Future<void> save(AppLocale locale) const;

 private:
  std::shared_ptr<LocalePreferences> preferences_;
};

}  // namespace nuvrel::app

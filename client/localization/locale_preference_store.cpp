/*
 * Stores the language as its tag text under one key. create() picks the backend once: the opened
 * store, or one that reads nothing and cannot write. restore() hides read failures behind the
 * default language, while save() lets write failures through, which is how LocaleCubit learns that
 * a choice was not kept.
 */
#include "client/localization/locale_preference_store.h"

#include "base/failure.h"

namespace nuvrel::app {

SharedPreferencesLocalePreferences::SharedPreferencesLocalePreferences(
    std::shared_ptr<PreferencesStore> store)
    : store_(std::move(store)) {}

Future<std::optional<QString>> SharedPreferencesLocalePreferences::getString(QString key) {
  return store_->getString(std::move(key));
}

Future<bool> SharedPreferencesLocalePreferences::setString(QString key, QString value) {
  return store_->setString(std::move(key), std::move(value));
}

Future<std::optional<QString>> UnavailableLocalePreferences::getString(QString) {
  return Future<std::optional<QString>>::ready(std::nullopt);
}

Future<bool> UnavailableLocalePreferences::setString(QString, QString) {
  return Future<bool>::failed(StateError(QStringLiteral("locale preferences are unavailable")));
}

LocalePreferenceStore::LocalePreferenceStore(std::shared_ptr<LocalePreferences> preferences)
    : preferences_(std::move(preferences)) {}

Future<LocalePreferenceStore> LocalePreferenceStore::create(
    std::function<Future<std::shared_ptr<PreferencesStore>>()> open) {
  std::shared_ptr<PreferencesStore> store;
  try {
    store = co_await open();
  } catch (...) {
    store.reset();
  }
  // A null store from open() is treated like a failure to open.
  if (!store) co_return LocalePreferenceStore(std::make_shared<UnavailableLocalePreferences>());
  co_return LocalePreferenceStore(std::make_shared<SharedPreferencesLocalePreferences>(store));
}

Future<AppLocale> LocalePreferenceStore::restore() const {
  // The coroutine holds its own reference, so the backend outlives the wait even if this object
  // does not.
  std::shared_ptr<LocalePreferences> preferences = preferences_;
  std::optional<QString> stored;
  try {
    stored = co_await preferences->getString(QString::fromLatin1(kKey));
  } catch (...) {
    co_return kDefaultAppLocale;
  }
  if (!stored) co_return kDefaultAppLocale;
  // Text that is no exact tag, such as "zh-hans", counts as no choice.
  co_return appLocaleFromTag(*stored).value_or(kDefaultAppLocale);
}

Future<void> LocalePreferenceStore::save(AppLocale locale) const {
  std::shared_ptr<LocalePreferences> preferences = preferences_;
  const bool saved = co_await preferences->setString(QString::fromLatin1(kKey), tag(locale));
  // A false answer becomes an exception, so a caller sees a refused write as a failure too.
  if (!saved) throw StateError(QStringLiteral("locale preference was not saved"));
}

}  // namespace nuvrel::app

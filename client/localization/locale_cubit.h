#pragma once

#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "client/localization/app_locale.h"
#include "client/localization/locale_preference_store.h"
#include "client/presentation/cubit.h"

namespace nuvrel::app {

enum class LocaleNotice { saveFailed };

// Deliberately without ==: every change is published, also one back to an equal state.
struct LocaleState {
  AppLocale locale = kDefaultAppLocale;
  std::optional<LocaleNotice> notice;
};

// The language choice: takes effect at once, then is saved; saves run one at a time in the
// order of the selections, and only the newest selection's failure raises the notice.
class LocaleCubit final : public Cubit<LocaleState> {
 public:
  LocaleCubit(AppLocale locale, LocalePreferenceStore store);

  // A holder in the stored language over `store`.
  static Future<std::shared_ptr<LocaleCubit>> restore(LocalePreferenceStore store);

  // Completes when this selection's save has ended (at once for the language in use).
  // Never fails.
  Future<void> select(AppLocale locale);

  int selectionCount() const noexcept { return selectionCount_; }

 private:
  static Future<void> saveAfter(Future<void> previous, LocalePreferenceStore store,
                                AppLocale locale);

  LocalePreferenceStore store_;
  Future<void> pendingSave_ = Future<void>::ready();
  int selectionCount_ = 0;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

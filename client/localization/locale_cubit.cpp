/*
 * Puts a selected language into effect, then saves it behind the saves already queued. select()
 * hands pendingSave_ to saveAfter and stores the new future there, so the chain grows by one link
 * per selection. The selection number tells a save that ends whether a newer choice has overtaken
 * it.
 */
#include "client/localization/locale_cubit.h"

namespace nuvrel::app {

LocaleCubit::LocaleCubit(AppLocale locale, LocalePreferenceStore store)
    : Cubit<LocaleState>(LocaleState{locale, std::nullopt}), store_(std::move(store)) {}

Future<std::shared_ptr<LocaleCubit>> LocaleCubit::restore(LocalePreferenceStore store) {
  const AppLocale locale = co_await store.restore();
  co_return std::make_shared<LocaleCubit>(locale, std::move(store));
}

Future<void> LocaleCubit::saveAfter(Future<void> previous, LocalePreferenceStore store,
                                    AppLocale locale) {
  try {
    co_await previous;
  } catch (...) {
    // The previous save's outcome belongs to its own selection.
  }
  co_await store.save(locale);
}

Future<void> LocaleCubit::select(AppLocale locale) {
  if (locale == state().locale) co_return;
  const int selection = ++selectionCount_;
  emit(LocaleState{locale, std::nullopt});
  Future<void> save = saveAfter(pendingSave_, store_, locale);
  pendingSave_ = save;
  const LifetimeToken token = guard_.token();
  bool failed = false;
  try {
    co_await save;
  } catch (...) {
    failed = true;
  }
  // The cubit may be gone after the wait, so the local token is checked before any member is read.
  if (!token.isAlive()) co_return;
  if (failed && !isClosed() && selection == selectionCount_) {
    emit(LocaleState{locale, LocaleNotice::saveFailed});
  }
}

}  // namespace nuvrel::app

/*
 * Holds the language in scope and tells the views when it changes. With a LocaleCubit present, its
 * states arrive through setLocale(), which swaps the catalogue before it emits, so slots read the
 * new one.
 */
#include "client/presentation/scope/view_scope.h"

#include "client/localization/locale_cubit.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"

namespace nuvrel::app {

ViewScope::ViewScope(ViewScopeHolders holders, Scheduler& scheduler, WallClock clock,
                     QObject* parent)
    : QObject(parent), holders_(holders), scheduler_(scheduler), clock_(std::move(clock)) {
  if (holders_.locale) {
    locale_ = holders_.locale->state().locale;
    localeSubscription_ =
        holders_.locale->stream([this](const LocaleState& state) { setLocale(state.locale); });
  }
  catalogue_ = catalogueFor(locale_);
}

ViewScope::~ViewScope() = default;

void ViewScope::setLocale(AppLocale locale) {
  // A missing catalogue counts as a change: after clearCatalogue(), setting the same language
  // again must still notify the views.
  const bool changed = locale != locale_ || !catalogue_;
  locale_ = locale;
  catalogue_ = catalogueFor(locale);
  if (changed) Q_EMIT catalogueChanged();
}

void ViewScope::bindTheme(QWidget* root) {
  applyTheme(root, appleLightTheme(), locale_);
  QPointer<QWidget> guarded(root);
  // A language change sets only the font again; the full theme is applied once.
  connect(this, &ViewScope::catalogueChanged, root, [this, guarded] {
    if (guarded) guarded->setFont(interfaceFont(locale_));
  });
}

void ViewScope::clearCatalogue() {
  if (!catalogue_) return;
  catalogue_.reset();
  Q_EMIT catalogueChanged();
}

}  // namespace nuvrel::app

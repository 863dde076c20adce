/*
 * Shows the locale in use on a menu button and passes a menu choice on. A choice goes to the
 * scope's LocaleCubit, or straight to the scope when it has none; choose() itself leaves the
 * button's text alone. rebuild() reads the state back and updates button, menu marks and notice;
 * it is called by the cubit's stream, by catalogueChanged and once by the constructor.
 */
#include "client/presentation/widgets/language_selector.h"

#include <QActionGroup>
#include <QVBoxLayout>

#include "client/localization/locale_cubit.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"

namespace nuvrel::app {

LanguageSelector::LanguageSelector(ViewScope& scope, Form form, QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      form_(form),
      button_(new QToolButton(this)),
      menu_(new QMenu(this)),
      notice_(new QLabel(this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  button_->setObjectName(QString::fromLatin1(kObjectName));
  button_->setProperty("variant", QStringLiteral("menu"));
  button_->setPopupMode(QToolButton::InstantPopup);
  button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // The expand icon follows the name.
  button_->setLayoutDirection(Qt::RightToLeft);
  button_->setIcon(themedIcon(IconName::expandMore, appleLightTheme().onSurface));
  button_->setIconSize(QSize(18, 18));
  button_->setFocusPolicy(Qt::StrongFocus);
  button_->setCursor(Qt::PointingHandCursor);
  button_->setMenu(menu_);
  auto* group = new QActionGroup(menu_);
  group->setExclusive(true);
  for (AppLocale locale : kAppLocales) {
    QAction* action = menu_->addAction(ownName(locale));
    action->setCheckable(true);
    action->setData(static_cast<int>(locale));
    group->addAction(action);
    // triggered comes from a user's choice and not from setChecked(), so the marks set in
    // rebuild() do not call choose() again.
    connect(action, &QAction::triggered, this, [this, locale] { choose(locale); });
  }
  notice_->setProperty("role", QStringLiteral("error"));
  notice_->setWordWrap(true);
  column->addWidget(button_, 0, Qt::AlignLeading);
  column->addWidget(notice_);
  if (form_ == Form::compact) {
    setMaximumWidth(kCompactMaxWidth);
    button_->setMaximumWidth(kCompactMaxWidth);
  }
  if (LocaleCubit* cubit = scope_.holders().locale) {
    localeSubscription_ = cubit->stream([this](const LocaleState&) { rebuild(); });
  }
  connect(&scope_, &ViewScope::catalogueChanged, this, &LanguageSelector::rebuild);
  rebuild();
}

void LanguageSelector::choose(AppLocale locale) {
  if (LocaleCubit* cubit = scope_.holders().locale) {
    cubit->select(locale);
  } else {
    scope_.setLocale(locale);
  }
}

void LanguageSelector::rebuild() {
  const AppLocalizations* catalogue = scope_.catalogue();
  if (!catalogue) {
    button_->hide();
    notice_->hide();
    setFixedSize(0, 0);
    return;
  }
  setMinimumSize(0, 0);
  // Lifts the zero maximum that setFixedSize(0, 0) left while there was no catalogue; without this
  // the control would stay empty when one arrives.
  setMaximumSize(form_ == Form::compact ? kCompactMaxWidth : QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  button_->show();
  // Without a cubit the scope's locale is shown and no notice can appear, since saveFailed comes
  // only with the cubit's state.
  LocaleState state{scope_.locale(), std::nullopt};
  if (LocaleCubit* cubit = scope_.holders().locale) state = cubit->state();
  const QString name = ownName(state.locale);
  // The compact face is cut with an ellipsis when the name does not fit beside the icon.
  constexpr int kIconAndPadding = 18 + 4 + 26;
  // The compact name gets 144 - 48 = 96 pixels. The accessible name below takes the uncut one.
  button_->setText(form_ == Form::compact
                       ? button_->fontMetrics().elidedText(name, Qt::ElideRight,
                                                           kCompactMaxWidth - kIconAndPadding)
                       : name);
  button_->setToolTip(catalogue->language());
  button_->setAccessibleName(catalogue->language() + QStringLiteral(": ") + name);
  for (QAction* action : menu_->actions()) {
    action->setChecked(action->data().toInt() == static_cast<int>(state.locale));
  }
  // An empty notice compares unequal to saveFailed, so it counts as no failure.
  const bool failed = state.notice == LocaleNotice::saveFailed;
  notice_->setText(failed ? catalogue->languageSaveFailed() : QString());
  notice_->setVisible(failed);
  updateGeometry();
}

QSize LanguageSelector::sizeHint() const {
  // Asks the scope itself, so a layout gets a zero hint as soon as the catalogue is gone, whether
  // or not rebuild() has run yet.
  if (!scope_.catalogue()) return {0, 0};
  return QWidget::sizeHint();
}

QSize LanguageSelector::minimumSizeHint() const {
  if (!scope_.catalogue()) return {0, 0};
  return QWidget::minimumSizeHint();
}

}  // namespace nuvrel::app

/*
 * Adapts the update cubit to the view interface of the settings screen and draws the row that
 * shows the installed version, an error line and one status control. The adapter converts cubit
 * states and forwards calls unchanged. The row listens to its holder and to catalogue changes;
 * both lead to present(), which reads the current state, sets the texts and replaces the control
 * with a new one. appUpdateControl() picks the kind of control, makeControl() builds it and
 * placeControl() puts it beside or under the texts.
 */
#include "client/presentation/settings/app_update_row.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/controls.h"
#include "client/update/app_update_cubit.h"

namespace nuvrel::app {
namespace {

view::AppUpdateState viewOf(const ::nuvrel::app::AppUpdateState& s) {
  // Designated initializers must follow the declaration order of the view struct. The cubit's
  // errorKey is the one field that changes its name on the way.
  return view::AppUpdateState{.status = s.status,
                              .buildInfo = s.buildInfo,
                              .restored = s.restored,
                              .busy = s.busy,
                              .lastResult = s.lastResult,
                              .errorMessageId = s.errorKey};
}

QIcon refreshIcon() { return QIcon(QStringLiteral(":/nuvrel/activation/refresh.svg")); }

// A progress ring with its text beside it, the text left out at large text scales.
QWidget* progressControl(const QString& key, const QString& text, bool withText) {
  auto* box = new QWidget;
  box->setObjectName(key);
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(new Spinner(16, box));
  if (withText) {
    auto* label = new QLabel(text, box);
    label->setProperty("role", QStringLiteral("muted"));
    line->addWidget(label);
  }
  // Set in both cases, so a screen reader still gets the text when the label is left out.
  box->setAccessibleName(text);
  return box;
}

QPushButton* refreshButton(const QString& key, const QString& text) {
  QPushButton* button = makeButton(ButtonVariant::text, key, nullptr);
  button->setIcon(refreshIcon());
  button->setText(text);
  return button;
}

}  // namespace

view::AppUpdateState AppUpdateCubitView::state() const { return viewOf(cubit_.state()); }

Subscription AppUpdateCubitView::stream(StateCallback onState) {
  // Listeners get a converted state, so they depend on the view type and not on the cubit's own.
  return cubit_.stream([onState = std::move(onState)](const ::nuvrel::app::AppUpdateState& s) {
    onState(viewOf(s));
  });
}

Future<void> AppUpdateCubitView::checkOnSettingsEntry() { return cubit_.checkOnSettingsEntry(); }
Future<void> AppUpdateCubitView::refreshStatus() { return cubit_.refreshStatus(); }
Future<void> AppUpdateCubitView::probeForUpdates() { return cubit_.probeForUpdates(); }
Future<void> AppUpdateCubitView::beginUpdate() { return cubit_.beginUpdate(); }
Future<void> AppUpdateCubitView::recheckSkippedVersion() { return cubit_.recheckSkippedVersion(); }

// The order of the tests is the priority: a running check hides the rest, and a download, running
// or finished, comes before the outcome of the last check. The lifecycle in the status is
// preferred to the one in the last result. With no status lifecycle and a last result of
// updateAvailable and downloading, the answer is downloading, not available.
AppUpdateControl appUpdateControl(const view::AppUpdateState& state) {
  if (state.busy) return AppUpdateControl::checking;
  std::optional<AppUpdateLifecycle> lifecycle = state.status.lifecycle;
  if (!lifecycle && state.lastResult) lifecycle = state.lastResult->lifecycle;
  // An empty optional is unequal to any value, so a missing lifecycle falls through to the
  // outcome.
  if (lifecycle == AppUpdateLifecycle::downloading) return AppUpdateControl::downloading;
  if (lifecycle == AppUpdateLifecycle::readyToInstall) return AppUpdateControl::readyToInstall;
  if (state.lastResult) {
    switch (state.lastResult->outcome) {
      case AppUpdateCheckOutcome::updateAvailable:
      case AppUpdateCheckOutcome::remindedLater:
        return AppUpdateControl::available;
      case AppUpdateCheckOutcome::skipped:
        return AppUpdateControl::skipped;
      case AppUpdateCheckOutcome::upToDate:
        // Up to date shares the checkAgain control; makeControl() looks at the outcome again to
        // choose the button's text.
        break;
    }
  }
  return AppUpdateControl::checkAgain;
}

QString installedVersionText(const view::AppUpdateState& state, const AppLocalizations& catalogue) {
  if (!state.buildInfo) {
    return state.restored ? catalogue.ui(MessageId::buildInfoUnavailable)
                          : catalogue.pick(InlineText::checking);
  }
  const AppBuildInfo& info = *state.buildInfo;
  const QString product =
      catalogue.pick(info.channel == QStringLiteral("staging") ? InlineText::productNameStaging
                                                               : InlineText::productName);
  // The three-argument arg() fills all places in one pass, so a percent sign and digit inside one
  // of the values are not taken for a placeholder.
  return QStringLiteral("%1 · %2 (%3)").arg(product, info.version, info.build);
}

SettingsAppUpdateRow::SettingsAppUpdateRow(ViewScope& scope, view::AppUpdateHolder& holder,
                                           QWidget* parent)
    : QWidget(parent), scope_(scope), holder_(holder) {
  setObjectName(QStringLiteral("settings-app-update-row"));
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(16, 12, 16, 12);
  grid_->setHorizontalSpacing(12);
  grid_->setVerticalSpacing(10);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(this);
  version_ = new QLabel(this);
  version_->setObjectName(QStringLiteral("settings-installed-version"));
  version_->setProperty("role", QStringLiteral("muted"));
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("settings-app-update-error"));
  error_->setProperty("role", QStringLiteral("error"));
  for (QLabel* label : {title_, version_, error_}) {
    label->setWordWrap(true);
    texts->addWidget(label);
  }
  grid_->addLayout(texts, 0, 0);
  grid_->setColumnStretch(0, 1);
  // The labels and the grid must exist before the stream is opened, because present() writes to
  // them. The direct call at the end fills the row without waiting for a first change.
  subscription_ = holder_.stream([this](const view::AppUpdateState&) { present(); });
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { present(); });
  present();
}

void SettingsAppUpdateRow::present() {
  const view::AppUpdateState state = holder_.state();
  const AppLocalizations c = scope_.appStrings();
  title_->setText(c.ui(MessageId::appUpdates));
  version_->setText(installedVersionText(state, c));
  error_->setVisible(state.errorMessageId.has_value());
  error_->setText(state.errorMessageId ? c.ui(*state.errorMessageId) : QString());
  // The new control takes the focus when the old one had it, so a keyboard user stays here.
  QWidget* focused = QApplication::focusWidget();
  // Read before the old control is hidden, since hiding a focused widget takes its focus away. The
  // focus may sit on the control itself or on a button inside it, as in the available group.
  const bool hadFocus = control_ && (control_ == focused || control_->isAncestorOf(focused));
  if (control_) {
    // The change may come from a click on a button of this very control. Deleting it directly
    // could destroy the button while its clicked signal is still running, so it is hidden now and
    // deleted from the event loop.
    control_->hide();
    control_->deleteLater();
  }
  control_ = makeControl(state, c);
  control_->setParent(this);
  // Forced, because the new control is not in the grid yet even when its side has not changed.
  placeControl(true);
  // A child added to a parent that is already on screen stays hidden until it is shown.
  control_->show();
  if (hadFocus) {
    // The control is tried first, then its descendants, and the first enabled one that takes Tab
    // focus wins. When none does, as with the plain icon label, no focus is set here.
    QList<QWidget*> candidates{control_};
    candidates += control_->findChildren<QWidget*>();
    for (QWidget* candidate : candidates) {
      if (candidate->isEnabled() && (candidate->focusPolicy() & Qt::TabFocus)) {
        candidate->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
}

QWidget* SettingsAppUpdateRow::makeControl(const view::AppUpdateState& state,
                                           const AppLocalizations& c) {
  const bool withText = scope_.textScale() <= kInlineMaxTextScale;
  // The click handlers keep this pointer, so the holder must outlive the row. The row is their
  // context object, which ends the connections when it is destroyed.
  view::AppUpdateHolder* holder = &holder_;
  switch (appUpdateControl(state)) {
    case AppUpdateControl::checking:
      return progressControl(QStringLiteral("app-update-checking"), c.pick(InlineText::checking),
                             withText);
    case AppUpdateControl::downloading:
      return progressControl(QStringLiteral("app-update-downloading"),
                             c.pick(InlineText::downloadingUpdate), withText);
    case AppUpdateControl::readyToInstall: {
      auto* icon = new QLabel;
      icon->setObjectName(QStringLiteral("app-update-ready-to-install"));
      icon->setPixmap(QIcon(QStringLiteral(":/nuvrel/activation/download-done.svg"))
                          .pixmap(QSize(22, 22), devicePixelRatioF()));
      icon->setToolTip(c.pick(InlineText::downloadedInstallsSafelyWhenNuvrelQuits));
      icon->setAccessibleName(icon->toolTip());
      return icon;
    }
    case AppUpdateControl::available: {
      auto* group = new QWidget;
      group->setObjectName(QStringLiteral("app-update-available"));
      auto* line = new QHBoxLayout(group);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(6);
      QPushButton* now = makeButton(ButtonVariant::filled, QStringLiteral("app-update-now"), group);
      now->setText(c.pick(InlineText::updateNow));
      connect(now, &QPushButton::clicked, this, [holder] { (void)holder->beginUpdate(); });
      auto* again = new QToolButton(group);
      again->setObjectName(QStringLiteral("app-update-check-again"));
      again->setIcon(refreshIcon());
      again->setIconSize(QSize(18, 18));
      again->setAutoRaise(true);
      again->setCursor(Qt::PointingHandCursor);
      again->setToolTip(c.pick(InlineText::checkAgainUpdate));
      again->setAccessibleName(again->toolTip());
      connect(again, &QToolButton::clicked, this, [holder] { (void)holder->probeForUpdates(); });
      line->addWidget(now);
      line->addWidget(again);
      return group;
    }
    case AppUpdateControl::skipped: {
      // The skipped case is chosen only when lastResult is set, so it is read here without a test.
      // A missing version leaves just the prefix as the button's text.
      const QString version = state.lastResult->version.value_or(QString());
      QPushButton* button = refreshButton(QStringLiteral("app-update-recheck-skipped"),
                                          c.pick(InlineText::skippedVersionPrefix) + version);
      connect(button, &QPushButton::clicked, this,
              [holder] { (void)holder->recheckSkippedVersion(); });
      return button;
    }
    case AppUpdateControl::checkAgain:
      break;
  }
  const bool upToDate =
      state.lastResult && state.lastResult->outcome == AppUpdateCheckOutcome::upToDate;
  QPushButton* button =
      refreshButton(QStringLiteral("app-update-check-again"),
                    c.pick(upToDate ? InlineText::upToDate : InlineText::checkAgainUpdate));
  // When the status says updates are not available, the button keeps its text but cannot be
  // pressed.
  button->setEnabled(state.status.available);
  connect(button, &QPushButton::clicked, this, [holder] { (void)holder->probeForUpdates(); });
  return button;
}

void SettingsAppUpdateRow::placeControl(bool force) {
  // Either condition is enough. At scale 1.0 a width of 459 puts the control below and 460 keeps
  // it beside the texts; at scale 1.6 it is below at any width.
  const bool below = width() < kInlineMinWidth || scope_.textScale() > kInlineMaxTextScale;
  // A resize that does not change the side leaves the grid alone. There is no control to place
  // before the first present().
  if (!control_ || (!force && below == controlBelow_)) return;
  controlBelow_ = below;
  grid_->removeWidget(control_);
  if (below) {
    grid_->addWidget(control_, 1, 0, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
  } else {
    grid_->addWidget(control_, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
  }
}

void SettingsAppUpdateRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeControl();
}

}  // namespace nuvrel::app

/*
 * Builds the connection page once and then redraws it from the holders' current state whenever one
 * of them, the catalogue or the inputs change. The constructor makes the fixed widgets and
 * subscribes; rebuild computes one ConnectionActionPolicy and hands it to the helpers that fill
 * the power stage, location, quick actions and messages. A press on the power button computes the
 * policy afresh and sends the resulting action to the tunnel holder or to the sign-in callback.
 * Two delayed callbacks run beside this, one for the connection time and one for a slow
 * preparation step, and both check alive_ before they touch the page. The spoken members remember
 * what was last announced, so that repeated rebuilds stay silent.
 */
#include "client/presentation/connection/tunnel_page.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "client/presentation/connection/connection_summary_views.h"
#include "client/presentation/connection/extension_setup_prompt.h"
#include "client/presentation/connection/screen_icons.h"
#include "client/presentation/connection/tunnel_page_internal.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

const QColor kConnectedDot(0x00, 0xAD, 0x75);
const QColor kIdleDot(0x9E, 0x9E, 0x9E);

// Both dots stay in the status row for the page's lifetime and are only shown or hidden. A radius
// of 4 on an 8 by 8 square makes the circle.
QWidget* dot(const QColor& colour, const QString& key, QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setObjectName(key);
  widget->setFixedSize(8, 8);
  widget->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 4px;").arg(colour.name(QColor::HexRgb)));
  return widget;
}

// Reconnecting counts as active, so the connected dot and the running time stay while a connection
// is being restored.
bool isActiveStatus(TunnelStatus status) {
  return status == TunnelStatus::connected || status == TunnelStatus::reconnecting;
}

}  // namespace

// ---- page ----

QString TunnelPage::formatDuration(std::chrono::seconds duration) {
  // A negative duration shows as zero. 3725 seconds give 01:02:05; two digits are a minimum, so
  // 100 hours print as 100:00:00.
  const long long total = std::max<long long>(0, duration.count());
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

// The inputs are moved into inputs_ first and applied at the very end through setInputs, once the
// widgets that it fills exist. columnLayout_ is built on column_, so column_ has to be declared
// before it in the class. scroll_ and column_ start without a parent and get one when they are
// placed in a layout or handed on.
TunnelPage::TunnelPage(ViewScope& scope, view::TunnelControlHolder& tunnel,
                       view::TunnelPageControl& control,
                       view::ExtensionSetupControl* extensionSetup,
                       view::UpdateRecoveryHolder* recovery, TunnelPageInputs inputs,
                       QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      tunnel_(tunnel),
      control_(control),
      recovery_(recovery),
      inputs_(std::move(inputs)),
      scroll_(new QScrollArea),
      column_(new QWidget),
      columnLayout_(new QVBoxLayout(column_)) {
  setObjectName(QStringLiteral("tunnel-page"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);
  auto* pageSurface = new QWidget;
  pageSurface->setProperty("surface", QStringLiteral("page"));
  pageSurface->setAttribute(Qt::WA_StyledBackground);
  auto* centre = new QHBoxLayout(pageSurface);
  centre->setObjectName(QStringLiteral("tunnel-page-margins"));
  column_->setObjectName(QStringLiteral("centered-connection-layout"));
  column_->setMaximumWidth(kMaxContentWidth);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The column has the only stretch factor, so it takes the width first, up to kMaxContentWidth;
  // what is left goes to the empty stretches on both sides and keeps it centred.
  centre->addStretch(0);
  centre->addWidget(column_, 1, Qt::AlignTop);
  centre->addStretch(0);
  scroll_->setWidget(pageSurface);
  columnLayout_->setContentsMargins(0, 0, 0, 0);
  columnLayout_->setSpacing(0);

  // 1. update-recovery notice
  recoveryNotice_ = new QWidget(column_);
  recoveryNotice_->setObjectName(QStringLiteral("update-recovery-notice"));
  auto* recoveryColumn = new QVBoxLayout(recoveryNotice_);
  recoveryColumn->setContentsMargins(0, 0, 0, 12);
  recoveryText_ = new QLabel(recoveryNotice_);
  recoveryText_->setWordWrap(true);
  recoveryText_->setAlignment(Qt::AlignCenter);
  recoveryButton_ = makeButton(ButtonVariant::text, QString(), recoveryNotice_);
  recoveryColumn->addWidget(recoveryText_);
  recoveryColumn->addWidget(recoveryButton_, 0, Qt::AlignHCenter);
  // One handler serves both cancel and retry, because rebuildRecovery changes the button's text
  // and object name but keeps the button.
  connect(recoveryButton_, &QPushButton::clicked, this, [this] { pressRecovery(); });
  columnLayout_->addWidget(recoveryNotice_);

  // 2. power stage
  power_ = new PowerButton(column_);
  connect(power_, &QAbstractButton::clicked, this, [this] { press(); });
  columnLayout_->addSpacing(8);
  columnLayout_->addWidget(power_, 0, Qt::AlignHCenter);
  columnLayout_->addSpacing(12);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(8);
  statusRow->addStretch(1);
  statusConnected_ = dot(kConnectedDot, QStringLiteral("connection-status-connected"), column_);
  statusIdle_ = dot(kIdleDot, QStringLiteral("connection-status-idle"), column_);
  statusPending_ = new QLabel(QStringLiteral("•••"), column_);
  statusPending_->setObjectName(QStringLiteral("connection-status-pending"));
  statusPending_->setStyleSheet(QStringLiteral("color: #687180; font-size: 9.75pt;"));
  statusLabel_ = new QLabel(column_);
  statusLabel_->setObjectName(QStringLiteral("connection-status"));
  statusLabel_->setStyleSheet(QStringLiteral("font-size: 12pt; font-weight: 600;"));
  statusRow->addWidget(statusConnected_, 0, Qt::AlignVCenter);
  statusRow->addWidget(statusIdle_, 0, Qt::AlignVCenter);
  statusRow->addWidget(statusPending_, 0, Qt::AlignVCenter);
  statusRow->addWidget(statusLabel_, 0, Qt::AlignVCenter);
  statusRow->addStretch(1);
  columnLayout_->addLayout(statusRow);
  guidance_ = new QLabel(column_);
  guidance_->setObjectName(QStringLiteral("extension-approval-hint"));
  guidance_->setWordWrap(true);
  guidance_->setAlignment(Qt::AlignCenter);
  guidance_->setProperty("role", QStringLiteral("muted"));
  columnLayout_->addSpacing(6);
  columnLayout_->addWidget(guidance_);
  duration_ = new QLabel(column_);
  duration_->setObjectName(QStringLiteral("connection-duration"));
  duration_->setAlignment(Qt::AlignCenter);
  duration_->setProperty("role", QStringLiteral("muted"));
  columnLayout_->addSpacing(4);
  columnLayout_->addWidget(duration_);

  // 3. location
  location_ = new QWidget(column_);
  locationLayout_ = new QVBoxLayout(location_);
  locationLayout_->setContentsMargins(0, 20, 0, 0);
  locationLayout_->setSpacing(8);
  columnLayout_->addWidget(location_);

  // 4. mode
  modeSelector_ = new ConnectionModeSelector(
      [this](TunnelRoutingMode mode) { control_.selectRoutingMode(mode, true); }, column_);
  columnLayout_->addSpacing(20);
  columnLayout_->addWidget(modeSelector_, 0, Qt::AlignHCenter);
  modeHint_ = new QLabel(column_);
  modeHint_->setObjectName(QStringLiteral("connection-mode-locked-hint"));
  modeHint_->setAlignment(Qt::AlignCenter);
  modeHint_->setWordWrap(true);
  modeHint_->setProperty("role", QStringLiteral("muted"));
  columnLayout_->addSpacing(6);
  columnLayout_->addWidget(modeHint_);

  // 5. quick actions
  quickActionsSlot_ = new QWidget(column_);
  quickActionsLayout_ = new QVBoxLayout(quickActionsSlot_);
  quickActionsLayout_->setContentsMargins(0, 16, 0, 0);
  columnLayout_->addWidget(quickActionsSlot_);

  // 6. messages
  messages_ = new QWidget(column_);
  messagesLayout_ = new QVBoxLayout(messages_);
  messagesLayout_->setContentsMargins(0, 0, 0, 0);
  messagesLayout_->setSpacing(8);
  columnLayout_->addSpacing(8);
  columnLayout_->addWidget(messages_);

  // 7. footer, 8. extension check
  footer_ = new QLabel(column_);
  footer_->setObjectName(QStringLiteral("connection-footer"));
  footer_->setAlignment(Qt::AlignCenter);
  footer_->setProperty("role", QStringLiteral("caption"));
  columnLayout_->addSpacing(24);
  columnLayout_->addWidget(footer_);
  autoCheck_ = new QLabel(column_);
  autoCheck_->setAlignment(Qt::AlignCenter);
  autoCheck_->setWordWrap(true);
  autoCheck_->setProperty("role", QStringLiteral("caption"));
  checkAgain_ = makeButton(ButtonVariant::text, QStringLiteral("check-extension-status"), column_);
  checkAgain_->setIcon(screenIcon(ScreenIcon::refresh, appleLightTheme().primary, 16));
  connect(checkAgain_, &QPushButton::clicked, this,
          [this] { tunnel_.refreshExtensionStatus(false); });
  columnLayout_->addSpacing(8);
  columnLayout_->addWidget(autoCheck_);
  columnLayout_->addWidget(checkAgain_, 0, Qt::AlignHCenter);
  columnLayout_->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // With an extension setup control the scroll area is handed to the prompt, which takes its place
  // in the page layout; otherwise it is placed there directly. prompt_ is therefore tested before
  // use in setInputs.
  if (extensionSetup) {
    prompt_ = new MacosExtensionSetupPrompt(scope_, tunnel_, *extensionSetup, scroll_,
                                            !inputs_.signedOut && !inputs_.accessPending, this);
    layout->addWidget(prompt_);
  } else {
    layout->addWidget(scroll_);
  }
  setTabOrder(power_, modeSelector_->segment(TunnelRoutingMode::ai));
  setTabOrder(modeSelector_->segment(TunnelRoutingMode::ai),
              modeSelector_->segment(TunnelRoutingMode::full));

  subscriptions_.push_back(tunnel_.stream([this](const auto&) { rebuild(); }));
  // The subscription is made here because the setInputs call below passes inputs_ itself, sees no
  // change of catalogue and adds none.
  if (inputs_.routingCatalog) {
    subscriptions_.push_back(inputs_.routingCatalog->stream([this](const auto&) { rebuild(); }));
  }
  if (recovery_) subscriptions_.push_back(recovery_->stream([this](const auto&) { rebuild(); }));
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { rebuild(); });
  applyMargins();
  // Adopts the node picker, if one was given, and draws the page for the first time.
  setInputs(inputs_);
}

// Clears the flag before any member goes, so that a delayed callback that still runs returns
// without using the page.
TunnelPage::~TunnelPage() {
  *alive_ = false;
  stepTimer_.cancel();
}

// May be called again at any time with a full new set of inputs. A picker that is passed again is
// kept as it is, so its state survives; a different one, or none, retires the old picker. The page
// becomes the parent of the picker and so its owner.
void TunnelPage::setInputs(TunnelPageInputs inputs) {
  // Has to be compared before the move below overwrites inputs_.
  const bool routingHolderChanged = inputs.routingCatalog != inputs_.routingCatalog;
  if (nodePicker_ && nodePicker_ != inputs.nodePicker) {
    nodePicker_->hide();
    // Deleted from the event loop rather than at once, so that a handler of the picker still on
    // the call stack can finish.
    nodePicker_->deleteLater();
    nodePicker_ = nullptr;
  }
  inputs_ = std::move(inputs);
  if (inputs_.nodePicker && !nodePicker_) {
    nodePicker_ = inputs_.nodePicker;
    nodePicker_->setParent(location_);
    nodePicker_->setMaximumWidth(240);
  }
  if (routingHolderChanged && inputs_.routingCatalog) {
    subscriptions_.push_back(inputs_.routingCatalog->stream([this](const auto&) { rebuild(); }));
  }
  if (prompt_) prompt_->setPromptEnabled(!inputs_.signedOut && !inputs_.accessPending);
  rebuild();
}

// Without a recovery holder the page never counts as recovering, which lets callers read
// recovery_->state() after a true result.
bool TunnelPage::recovering() const {
  return recovery_ && recovery_->state().status == view::UpdateRecoveryStatus::recovering;
}

// Without a catalogue only the access check can make routing pending, and ready keeps its default.
// With one, a catalogue that has neither content nor a message yet counts as pending even when it
// is not busy; a message key ends that wait. Ready looks only at busy and failed, so both flags
// can be true together.
TunnelPage::Routing TunnelPage::routing() const {
  Routing result;
  if (!inputs_.routingCatalog) {
    result.pending = inputs_.accessPending;
    return result;
  }
  const view::RoutingCatalogState state = inputs_.routingCatalog->state();
  result.ready = !state.isBusy && !state.loadFailed;
  result.pending =
      inputs_.accessPending || state.isBusy || (!state.hasCatalog && !state.messageKey);
  return result;
}

// Takes a snapshot of the tunnel, the routing and the inputs. Nothing is cached, so rebuild and
// press each decide on the state at their own moment.
ConnectionActionPolicy TunnelPage::policy() const {
  const Routing r = routing();
  return ConnectionActionPolicy({.state = tunnel_.state(),
                                 .nodeSelectionPending = inputs_.nodeSelectionPending,
                                 .deviceLimitReached = inputs_.deviceLimitReached,
                                 .signedOut = inputs_.signedOut,
                                 .routingPending = r.pending,
                                 .routingReady = r.ready,
                                 .fullModeAllowed = inputs_.fullModeAllowed,
                                 .usage = inputs_.usage,
                                 .usageKnown = inputs_.usageKnown});
}

void TunnelPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = event->size().width() < kCompactBelow;
  // A change of height alone needs no work, since margins and selector width depend only on the
  // width. A width equal to kCompactBelow is not compact.
  if (compact != compact_ || event->oldSize().width() != event->size().width()) {
    compact_ = compact;
    applyMargins();
    modeSelector_->setFixedWidth(
        ConnectionModeSelector::widthFor(scope_.textScale(), width(), compact_));
  }
}

// Also sets the selector's width, because that depends on the text scale and the compact flag as
// well. The sides get 16 when compact and 32 otherwise; the bottom is 24 in both.
void TunnelPage::applyMargins() {
  if (auto* margins = scroll_->widget()->layout()) {
    margins->setContentsMargins(compact_ ? 16 : 32, compact_ ? 12 : 16, compact_ ? 16 : 32, 24);
  }
  // The width is raised to at least 1, so widthFor is not given zero before the page has a size.
  modeSelector_->setFixedWidth(
      ConnectionModeSelector::widthFor(scope_.textScale(), std::max(width(), 1), compact_));
}

// The single redraw path: streams, catalogue changes, setInputs and the slow-step timer end up
// here. The order matters at the end, where the announcements read texts and visibility that the
// earlier steps have set.
void TunnelPage::rebuild() {
  // Lives until the function returns, so it spans the steps that discard widgets and make them
  // again.
  const FocusKeeper keeper(this);
  const AppLocalizations catalogue = scope_.appStrings();
  const ConnectionActionPolicy policy = this->policy();
  const view::TunnelControlState state = tunnel_.state();
  rebuildRecovery();
  rebuildPowerStage(policy, catalogue);
  rebuildLocation(policy, catalogue);

  // The same flag locks the selector and shows the hint that explains the lock, so the two cannot
  // disagree.
  const bool locked = recovering() || state.isBusy || state.status == TunnelStatus::connected ||
                      state.status == TunnelStatus::reconnecting ||
                      state.status == TunnelStatus::connecting ||
                      state.status == TunnelStatus::disconnecting;
  TunnelRoutingMode shown = policy.displayedRoutingMode;
  // During a recovery the mode in the receipt, when there is one, replaces the policy's mode in
  // the selector.
  if (recovering() && recovery_->state().receiptMode) shown = *recovery_->state().receiptMode;
  modeSelector_->present(catalogue, shown, locked, inputs_.fullModeAllowed || policy.loginAction);
  // Compares modes rather than texts: a language change alters the label without being spoken, and
  // the first draw is silent because spokenMode_ is still empty.
  if (spokenMode_ && *spokenMode_ != shown)
    announceChange(spokenModeText_, modeSelector_->segment(shown)->text(), nullptr);
  spokenMode_ = shown;
  spokenModeText_ = modeSelector_->segment(shown)->text();
  modeHint_->setText(catalogue.ui(MessageId::disconnectToChangeMode));
  modeHint_->setVisible(locked);

  rebuildQuickActions(policy, catalogue);
  rebuildMessages(policy, catalogue);
  footer_->setText(catalogue.pick(InlineText::connectionFooter));
  // rebuildPowerStage uses the same condition for its guidance text; change both together, or the
  // guidance and the check-again row will appear at different times.
  const bool awaitingUser = !inputs_.signedOut && state.status == TunnelStatus::disconnected &&
                            (state.extensionStatus == SystemExtensionStatus::awaitingApproval ||
                             state.extensionStatus == SystemExtensionStatus::denied);
  autoCheck_->setText(catalogue.pick(InlineText::setupIsCheckedAutomaticallyWhenYou));
  checkAgain_->setText(catalogue.pick(InlineText::notUpdatedCheckAgain));
  autoCheck_->setVisible(awaitingUser);
  checkAgain_->setVisible(awaitingUser);

  // The live regions: the recovery notice whenever shown, the access notice while it shows
  // progress.
  announceChange(spokenRecovery_,
                 recoveryNotice_->isVisibleTo(this) ? recoveryText_->text() : QString(),
                 recoveryText_);
  // When the notice stops being in progress, an empty text is passed instead. That resets
  // spokenNotice_, so the same notice is spoken again if it returns later.
  const bool noticeSpoken = inputs_.noticeInProgress && inputs_.noticeText && noticeLabel_;
  announceChange(spokenNotice_, noticeSpoken ? *inputs_.noticeText : QString(),
                 noticeSpoken ? noticeLabel_.data() : nullptr);
  // Connecting, connected, disconnected…: spoken as the tunnel's status moves on.
  if (spokenStatus_ && *spokenStatus_ != state.status) {
    announceChange(spokenStatusText_, statusLabel_->text(), nullptr);
  }
  // Both are stored on every rebuild, even with the status unchanged, so a newly translated label
  // becomes the base for the next comparison without being spoken.
  spokenStatus_ = state.status;
  spokenStatusText_ = statusLabel_->text();
  // Widgets made again join the Tab chain where they stand: power, node, mode, then the rest.
  orderTabsVisually(this);
}

// A missing holder is treated as idle and hides the notice. Any status other than idle and
// recovering is shown as failed, with retry on the button.
void TunnelPage::rebuildRecovery() {
  const AppLocalizations catalogue = scope_.appStrings();
  const auto status = recovery_ ? recovery_->state().status : view::UpdateRecoveryStatus::idle;
  if (status == view::UpdateRecoveryStatus::idle) {
    recoveryNotice_->setVisible(false);
    return;
  }
  recoveryNotice_->setVisible(true);
  const bool restoring = status == view::UpdateRecoveryStatus::recovering;
  recoveryText_->setText(catalogue.ui(restoring ? MessageId::updateRecoveryRestoring
                                                : MessageId::updateRecoveryFailed));
  recoveryButton_->setText(
      catalogue.ui(restoring ? MessageId::updateRecoveryCancel : MessageId::updateRecoveryRetry));
  recoveryButton_->setObjectName(restoring ? QStringLiteral("update-recovery-cancel")
                                           : QStringLiteral("update-recovery-retry"));
}

// Speaks a text once per change and records it in `last` even when there is no announcer. The
// record is made before the empty check: going from a text to empty and back to the same text
// speaks it twice, whereas repeating it without a gap speaks it once.
void TunnelPage::announceChange(QString& last, const QString& now, QWidget* source) {
  if (now == last) return;
  last = now;
  if (now.isEmpty()) return;
  if (Announcer* announcer = scope_.announcer()) announcer->announce(now, source);
}

void TunnelPage::pressRecovery() {
  if (!recovery_) return;
  // The status at the press decides, whatever was drawn.
  if (recovery_->state().status == view::UpdateRecoveryStatus::recovering) {
    recovery_->cancel();
  } else {
    recovery_->retry();
  }
}

// Derives the button, the status line and the guidance from one policy. The button's label and its
// accessible name may differ, as may its look and its enabled state.
void TunnelPage::rebuildPowerStage(const ConnectionActionPolicy& policy,
                                   const AppLocalizations& catalogue) {
  const view::TunnelControlState& state = policy.state;
  // Comes first because a change of step clears takingLonger_, which is read below to choose the
  // label.
  syncTimer(policy.preparationStepKey);
  QString label = policy.primaryActionLabel(catalogue);
  if (state.status == TunnelStatus::connecting) {
    label = catalogue.ui(MessageId::connectionButtonConnecting);
  } else if (label == catalogue.ui(MessageId::connect)) {
    // The policy gives back translated text, so its plain connect label is recognised by
    // comparison and swapped for this page's own wording.
    label = catalogue.pick(InlineText::startConnection);
  }
  QString spoken = label;
  if (takingLonger_) {
    label = catalogue.ui(MessageId::preparationTakingLongerShort);
    // The short label fits the button; the accessible name adds the sentence that explains why it
    // takes no press.
    spoken = label + QLatin1Char(' ') + catalogue.ui(MessageId::stillConfirmingCannotRetry);
  }
  const bool enabled = policy.actionEnabled && !recovering();
  // Busy, or unavailable while it has the keyboard focus, the button keeps the focus (a
  // disabled one would hand it to the node picker) and takes no press.
  const bool focused = power_->window()->focusWidget() == power_;
  // With the action unavailable, the policy not busy and the focus on the button, this is true and
  // the button stays enabled but inert. During a recovery it is false, so the button is really
  // disabled.
  const bool busy = !enabled && !recovering() && (policy.buttonBusy || focused);
  power_->setEnabled(enabled || busy);
  setBusyKeepingFocus(power_, busy);
  // Follows the policy's busy flag and not the local `busy`, so a button kept enabled only for its
  // focus is still drawn as disabled.
  const PowerButton::Look look = policy.buttonBusy ? PowerButton::Look::busy
                                 : enabled         ? PowerButton::Look::active
                                                   : PowerButton::Look::disabled;
  power_->present(look, isActiveStatus(state.status) && !policy.buttonBusy, policy.disconnectAction,
                  label);
  power_->setAccessibleName(spoken);

  QString status = policy.statusLabel(catalogue);
  if (status == catalogue.ui(MessageId::disconnected)) {
    status = catalogue.ui(MessageId::connectionStatusIdle);
  }
  // Connecting wins over the other texts. Only without a native runtime may the status be replaced
  // by the preparing text, which goes before the request to sign in.
  if (state.status == TunnelStatus::connecting) {
    status = catalogue.ui(MessageId::connectionStatusConnecting);
  } else if (!control_.hasNativeRuntime()) {
    if (routing().pending) {
      status = catalogue.ui(MessageId::preparingConnection);
    } else if (policy.loginAction) {
      status = catalogue.pick(InlineText::signInToConnect);
    }
  }
  statusLabel_->setText(status);
  // Exactly one of the three indicators shows: pending while busy, otherwise the connected or the
  // idle dot.
  statusPending_->setVisible(policy.buttonBusy);
  statusConnected_->setVisible(!policy.buttonBusy && isActiveStatus(state.status));
  statusIdle_->setVisible(!policy.buttonBusy && !isActiveStatus(state.status));

  const bool awaitingUser = !inputs_.signedOut && state.status == TunnelStatus::disconnected &&
                            (state.extensionStatus == SystemExtensionStatus::awaitingApproval ||
                             state.extensionStatus == SystemExtensionStatus::denied);
  guidance_->setText(catalogue.pick(InlineText::chooseByCategoryClickNextTo));
  guidance_->setVisible(awaitingUser);
  tickDuration();
}

// Draws the time and, while the tunnel is active, schedules itself again in one second. It is also
// called from every rebuild, so it has to tolerate calls between two ticks.
void TunnelPage::tickDuration() {
  const AppLocalizations catalogue = scope_.appStrings();
  const view::TunnelControlState state = tunnel_.state();
  const bool active = isActiveStatus(state.status);
  const auto elapsed = control_.connectionDuration();
  duration_->setText(catalogue.pick(InlineText::connectionTime) + QLatin1Char(' ') +
                     (active && elapsed ? formatDuration(*elapsed) : QStringLiteral("--:--:--")));
  // The flag keeps a single chain of ticks: a rebuild during the wait refreshes the text but
  // starts no second delay. Once the tunnel is no longer active, the pending tick draws dashes and
  // the chain ends here.
  if (!active || durationTicking_) return;
  durationTicking_ = true;
  std::weak_ptr<bool> alive = alive_;
  scope_.scheduler().delay(std::chrono::seconds(1)).then([this, alive](const Future<void>& done) {
    const auto page = alive.lock();
    if (!page || !*page || done.hasFailure()) return;
    // Cleared before the call, or tickDuration would return at its guard and the clock would stop
    // after one second.
    durationTicking_ = false;
    tickDuration();
  });
}

// Starts a countdown of kTakingLonger for each new preparation step. The same step returns at
// once, so frequent rebuilds do not push the notice back; no step at all cancels the countdown and
// clears the notice.
void TunnelPage::syncTimer(const std::optional<MessageId>& step) {
  if (step == trackedStep_) return;
  ++timerGeneration_;
  // The previous step's notice can no longer show: its timer would only wake the app later.
  stepTimer_.cancel();
  trackedStep_ = step;
  takingLonger_ = false;
  if (!step) return;
  // The callback keeps the number of its own step. If step A started as 1 and step B has since
  // raised the counter to 2, a late callback from A finds 1 against 2 and does nothing.
  const int generation = timerGeneration_;
  std::weak_ptr<bool> alive = alive_;
  stepTimer_ = scope_.scheduler().cancellableDelay(kTakingLonger);
  stepTimer_.elapsed().then([this, alive, generation](const Future<void>& done) {
    const auto page = alive.lock();
    if (!page || !*page || done.hasFailure() || generation != timerGeneration_) return;
    // Survives the rebuild that follows, because syncTimer finds the step unchanged and returns
    // before its reset. If the step has moved on by then, the flag is cleared there.
    takingLonger_ = true;
    rebuild();
  });
}

// Shows the picker if there is one; otherwise, unless the policy asks for sign-in, a heading with
// the assigned servers. The heading is left out when there are no servers and an ordinary notice
// already tells the user what is going on.
void TunnelPage::rebuildLocation(const ConnectionActionPolicy& policy,
                                 const AppLocalizations& catalogue) {
  // The picker is named here because it is put back below, while the heading and the notice card
  // are made anew each time.
  clearLayout(locationLayout_, nodePicker_);
  const bool notice = inputs_.noticeText.has_value();
  if (nodePicker_) {
    locationLayout_->addWidget(nodePicker_, 0, Qt::AlignHCenter);
    // Needed after adoption, since setParent leaves a widget hidden.
    nodePicker_->show();
  } else if (!policy.loginAction &&
             (!inputs_.assignedServers.empty() || !notice || inputs_.noticeIsError)) {
    // A copy, because the filter below must not shorten the list in inputs_.
    std::vector<view::AssignedServer> servers = inputs_.assignedServers;
    const view::TunnelControlState& state = policy.state;
    if (isActiveStatus(state.status) && control_.hasNativeRuntime()) {
      // While active on a native runtime only the installed node stays: of servers a, b and c with
      // b installed, b alone is listed. If none matches, the heading gets an empty list.
      std::erase_if(servers,
                    [&](const auto& server) { return server.id != state.installedNodeId; });
    }
    locationLayout_->addWidget(
        new AssignedServerHeading(catalogue,
                                  {.servers = std::move(servers),
                                   .detailsSyncing = inputs_.detailsSyncing,
                                   .noticeIsError = inputs_.noticeIsError,
                                   .connected = isActiveStatus(state.status)},
                                  location_));
  }
  if (notice && !inputs_.noticeIsError) locationLayout_->addWidget(noticeCard(catalogue));
  // An empty section is hidden so that its top margin of 20 leaves no gap.
  location_->setVisible(locationLayout_->count() > 0);
}

// The routing button depends on the displayed mode and the usage chip on showUsage, so either can
// appear without the other; the missing one is passed on as null.
void TunnelPage::rebuildQuickActions(const ConnectionActionPolicy& policy,
                                     const AppLocalizations& catalogue) {
  clearLayout(quickActionsLayout_);
  QWidget* button = nullptr;
  QWidget* chip = nullptr;
  if (policy.displayedRoutingMode == TunnelRoutingMode::ai) {
    button = new ConnectionManageRoutingButton(catalogue.ui(MessageId::manageWebsitesApps),
                                               inputs_.onManageRouting);
  }
  if (inputs_.showUsage) {
    chip = new ConnectionUsageWidget(catalogue,
                                     {.usage = inputs_.usage,
                                      .refreshing = inputs_.usageRefreshing,
                                      .failed = inputs_.usageFailed},
                                     inputs_.onOpenUsage);
  }
  // Hidden when both are missing, which also removes the slot's top margin of 16.
  quickActionsSlot_->setVisible(button || chip);
  if (button || chip) {
    quickActionsLayout_->addWidget(new ConnectionQuickActions(button, chip, quickActionsSlot_));
  }
}

// Decides anew from the state at the press, not from what was last drawn, so a change since the
// last rebuild is taken into account.
void TunnelPage::press() {
  if (!isVisible()) return;
  const ConnectionActionPolicy policy = this->policy();
  bool limitNow = inputs_.deviceLimitReached;
  // The device holder's current state overrides the inputs, which may lag behind: with false in
  // the inputs and true in the holder, the press is handled as limit reached.
  if (auto* device = scope_.holders().device) limitNow = device->state().deviceLimitReached;
  switch (primaryActionFor(policy, limitNow)) {
    case PrimaryAction::nothing:
      break;
    case PrimaryAction::disconnect:
      tunnel_.disconnect(true);
      break;
    case PrimaryAction::signIn:
      if (inputs_.onSignIn) inputs_.onSignIn();
      break;
    case PrimaryAction::continueExtensionSetup:
      tunnel_.continueExtensionSetup();
      break;
    case PrimaryAction::refreshExtensionStatus:
      tunnel_.refreshExtensionStatus(false);
      break;
    case PrimaryAction::connect:
      tunnel_.connect();
      break;
  }
}

}  // namespace nuvrel::app

/*
 * Puts one of four bodies into the account section and swaps them as the activation,
 * startup-safety, sign-out and account holders emit states. Each emission leads to rebuild(),
 * which asks decide() for the body that fits the current states and replaces the widget only when
 * the answer changes. While the content body is up, every pass also pushes the account state into
 * its usage card and its device error line. The usage card keeps its widgets and rewrites their
 * texts from the state it is handed.
 */
#include "client/presentation/account/account_page.h"

#include <QIcon>
#include <QPixmap>
#include <QVBoxLayout>

#include "client/presentation/activation/sign_in_style.h"

#include "client/localization/formatting.h"
#include "client/presentation/account/device_list.h"
#include "client/presentation/account/info_card.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/shell/page_frame.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

// Empty entries are dropped, so callers can pass an optional sentence as an empty string without
// leaving a double space: {"A", "", "B"} gives "A B".
QString joined(const QStringList& sentences) {
  QStringList kept;
  for (const QString& s : sentences) {
    if (!s.isEmpty()) kept << s;
  }
  return kept.join(QLatin1Char(' '));
}

}  // namespace

// Builds the widgets once and sets no texts, so show() has to run before the card can be read.
// `account` may be null; a click on the button then does nothing.
UsageCard::UsageCard(ViewScope& scope, view::AccountHolder* account, QWidget* parent)
    : QWidget(parent), scope_(scope), account_(account) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  refresh_ = makeButton(ButtonVariant::outlined, QStringLiteral("account-refresh-usage"), this);
  refresh_->setIconSize(QSize(16, 16));
  // The ring is drawn over the icon's place, so the button keeps its width while busy.
  auto* inner = new QHBoxLayout(refresh_);
  inner->setContentsMargins(16, 0, 0, 0);
  spinner_ = new Spinner(16, refresh_);
  spinner_->hide();
  inner->addWidget(spinner_, 0, Qt::AlignVCenter);
  inner->addStretch(1);
  card_ = new InfoCard(QStringLiteral("account-usage-card"), refresh_, this);
  layout->addWidget(card_);
  connect(refresh_, &QPushButton::clicked, this, [this] {
    if (account_) account_->refreshUsage();
  });
}

void UsageCard::show(const view::AccountState& state) {
  const AppLocalizations c = scope_.appStrings();
  refresh_->setText(c.pick(InlineText::refreshUsage));
  // A null icon takes up no room, so a transparent one of the same 16 by 16 size stands in for it
  // and the label does not move under the ring.
  if (state.isUsageRefreshing) {
    QPixmap blank(16, 16);
    blank.fill(Qt::transparent);
    refresh_->setIcon(QIcon(blank));
  } else {
    refresh_->setIcon(QIcon(QStringLiteral(":/nuvrel/activation/refresh.svg")));
  }
  spinner_->setVisible(state.isUsageRefreshing);
  refresh_->setEnabled(!state.isUsageRefreshing);
  // Without an entitlement all three flags are false, and the usage is worded like that of an
  // ordinary running period.
  const bool ended = state.entitlement && state.entitlement->state == view::EntitlementState::ended;
  const bool pendingTrial = state.entitlement && state.entitlement->isPendingTrial;
  const bool trial =
      state.entitlement && state.entitlement->source == view::EntitlementSource::trial;
  // Has to return before the record is dereferenced below. The error code tells a failed check
  // from one that has not produced a result yet.
  if (!state.usage) {
    card_->setContent(IconName::shield, c.ui(MessageId::accountUsage),
                      c.ui(MessageId::usageUnavailable),
                      state.usageErrorCode ? c.ui(MessageId::usageCannotVerify)
                                           : c.ui(MessageId::usageNotVerified),
                      false);
    return;
  }
  const view::AccountUsage& u = *state.usage;
  const QString used = formatUsageBytes(u.usedBytes);
  const QString limit = formatGigabytes(u.limitBytes);
  const QString end = formatLocalTimestamp(u.periodEnd);
  const bool exhausted = u.state == view::CustomerUsageState::exhausted;
  const IconName icon = exhausted ? IconName::info : IconName::shield;
  // An ended entitlement wins over both trial cases. The figures then describe a closed period, so
  // the card shows used against limit and leaves out the remaining amount, the measuring time and
  // the warnings.
  if (ended) {
    card_->setContent(icon, c.ui(MessageId::previousPeriodUsage),
                      used + QStringLiteral(" / ") + limit,
                      joined({c.ui(MessageId::previousPeriodUsageBody),
                              c.pick(InlineText::periodEndedUsage, {used, limit, end})}),
                      false);
    return;
  }
  const QString value =
      exhausted ? c.ui(MessageId::usageLimitReached)
                : c.pick(InlineText::remainingAmount, {formatGigabytes(u.remainingBytes)});
  QString first;
  // Tested before `trial` because a pending trial can have the trial source as well; in the other
  // order it would be given an end date.
  if (pendingTrial) {
    first = c.ui(MessageId::trialAwaitingConnection);
  } else if (trial) {
    first = joined(
        {c.pick(InlineText::usedOfLimit, {used, limit}), c.pick(InlineText::trialEndsOn, {end})});
  } else {
    first = c.pick(InlineText::usageOfLimitResets, {used, limit, end});
  }
  // Warning and exhausted are values of one state, so at most one of their sentences appears. In
  // the warning state without an error code, the body is `first`, the measuring time and the
  // threshold sentence. An error code beside an existing record only adds a note, and the figures
  // stay visible.
  const QString body =
      joined({first, c.pick(InlineText::measuredAt, {formatLocalTimestamp(u.measuredAt)}),
              u.state == view::CustomerUsageState::warning
                  ? c.pick(InlineText::warningThresholdReached, {formatGigabytes(u.warningAtBytes)})
                  : QString(),
              exhausted ? c.ui(MessageId::protectedPausedDirect) : QString(),
              state.usageErrorCode ? c.pick(InlineText::theLatestUsageCouldNotBe) : QString()});
  card_->setContent(icon, c.ui(MessageId::accountUsage), value, body, !exhausted);
}

// `billingObserver_` is initialised from `inputs_`, which relies on `inputs_` being declared
// before it in the class.
AccountPage::AccountPage(ViewScope& scope, AccountInputs inputs, ShellSectionContext context,
                         QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      inputs_(std::move(inputs)),
      context_(context),
      billingObserver_(inputs_.account) {
  setObjectName(QStringLiteral("account-page"));
  setStyleSheet(signInStyleSheet());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (billingObserver_) billingObserver_->recordBilling(QStringLiteral("accountOpened"));
  const auto& h = scope_.holders();
  // A missing startup-safety or sign-out holder counts as no obstacle, while a missing activation
  // holder counts as not signed in.
  const bool authenticated =
      (!h.startupSafety || h.startupSafety->state().status == view::StartupSafetyStatus::ready) &&
      (!h.secureSignOut || !h.secureSignOut->state().isBlocking()) && h.activation &&
      h.activation->state().signedIn;
  // Outside the cold-start gate the data is requested at once. Behind it, the request waits for a
  // finished bootstrap and a signed-in account: with the bootstrap done but a sign-out blocking,
  // nothing is requested. This is decided once, at construction.
  if (inputs_.account &&
      !(context_.coldStartGated && (context_.accountBootstrapPending || !authenticated))) {
    inputs_.account->refreshUsage();
    inputs_.account->refreshBilling();
  }
  // Generic because the holders stream different state types. The argument is ignored, since
  // decide() reads all the holders afresh.
  auto again = [this](const auto&) { rebuild(); };
  if (h.activation) subscriptions_.push_back(h.activation->stream(again));
  if (h.startupSafety) subscriptions_.push_back(h.startupSafety->stream(again));
  if (h.secureSignOut) subscriptions_.push_back(h.secureSignOut->stream(again));
  if (inputs_.account) subscriptions_.push_back(inputs_.account->stream(again));
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
  rebuild();
}

// Pairs with the "accountOpened" record of the constructor. The holder is used here for the last
// time, so it must outlive the page.
AccountPage::~AccountPage() {
  if (billingObserver_) billingObserver_->recordBilling(QStringLiteral("accountLeft"));
}

// The order of the tests is the priority of the bodies. Besides the holders' states, the answer
// depends on `signInShown_`, which the previous rebuild() left behind.
AccountPage::Shown AccountPage::decide() const {
  const auto& h = scope_.holders();
  const view::ActivationState activation =
      h.activation ? h.activation->state() : view::ActivationState{};
  if (context_.coldStartGated) {
    const bool ready =
        !h.startupSafety || h.startupSafety->state().status == view::StartupSafetyStatus::ready;
    const bool signOutBlocking = h.secureSignOut && h.secureSignOut->state().isBlocking();
    // A busy activation normally means the placeholder, except while the sign-in page is up and
    // nobody is signed in yet: a sign-in started there sets `busy`, and replacing the page would
    // discard what the user is doing. Once `signedIn` turns true while still busy, the placeholder
    // takes over.
    if (!ready || signOutBlocking || (activation.busy && (activation.signedIn || !signInShown_)) ||
        activation.restoreSessionFailed || context_.accountBootstrapPending) {
      return Shown::placeholder;
    }
    if (!activation.signedIn) return Shown::signIn;
    if (inputs_.coldStartAccountPage) return Shown::coldStart;
  } else if (!activation.signedIn) {
    return Shown::signIn;
  }
  // Without an account holder the default state has the status `initial`, so a gated page stays on
  // the placeholder, while an ungated one goes on to the content.
  const view::AccountState state =
      inputs_.account ? inputs_.account->state() : view::AccountState{};
  if (context_.coldStartGated && (state.status == view::CustomerAccessStatus::initial ||
                                  state.status == view::CustomerAccessStatus::loading)) {
    return Shown::placeholder;
  }
  return Shown::content;
}

void AccountPage::rebuild() {
  const Shown next = decide();
  signInShown_ = next == Shown::signIn;
  if (next != shown_) {
    shown_ = next;
    // Deleted later because the state change may come from a click inside the old body, whose
    // handler is still running. The pointers into that body are cleared along with it so that none
    // dangles.
    if (body_) body_->deleteLater();
    body_ = nullptr;
    frame_ = nullptr;
    usage_ = nullptr;
    deviceError_ = nullptr;
    switch (next) {
      case Shown::placeholder: {
        auto* box = new QWidget(this);
        box->setProperty("surface", QStringLiteral("page"));
        box->setAttribute(Qt::WA_StyledBackground);
        auto* column = new QVBoxLayout(box);
        auto* placeholder = new AccountPlaceholder(QString(), box);
        placeholder->setObjectName(QStringLiteral("account-preparing"));
        column->addWidget(placeholder);
        column->addStretch(1);
        placeholder->setText(scope_.appStrings().pick(InlineText::preparingYourAccount));
        body_ = box;
        break;
      }
      case Shown::signIn: {
        auto* page = new ActivationPage(scope_, inputs_.signIn, false, this);
        page->setProperty("surface", QStringLiteral("page"));
        page->setAttribute(Qt::WA_StyledBackground);
        body_ = page;
        break;
      }
      case Shown::coldStart:
        // decide() answers `coldStart` only when this function is set; calling an empty one would
        // throw.
        body_ = inputs_.coldStartAccountPage(this);
        break;
      case Shown::content: {
        usage_ = new UsageCard(scope_, inputs_.account, nullptr);
        deviceError_ = new QLabel;
        deviceError_->setObjectName(QStringLiteral("account-device-list-error"));
        deviceError_->setProperty("role", QStringLiteral("error"));
        deviceError_->setWordWrap(true);
        const AppLocalizations c = scope_.appStrings();
        frame_ = new PageFrame(
            c.ui(MessageId::accountAndBilling), c.ui(MessageId::privateIdentifiersHidden),
            {usage_, new TrialUpgradeCard(scope_, inputs_.subscription),
             new DeviceList(scope_, inputs_.devices, inputs_.startSecureSignOut), deviceError_},
            QStringLiteral("account-page-surface"), this);
        body_ = frame_;
        break;
      }
      // decide() does not return this value. It is the starting value, and the one retranslate()
      // sets to force a new body.
      case Shown::none:
        break;
    }
    if (body_) {
      layout()->addWidget(body_);
      body_->show();
    }
  }
  if (shown_ == Shown::content) {
    showContent(inputs_.account ? inputs_.account->state() : view::AccountState{});
  }
}

// Needs the content body, since `usage_` and `deviceError_` are null under the others. The
// ineligible code is not treated as a failure, so the error line stays hidden for it.
void AccountPage::showContent(const view::AccountState& state) {
  usage_->show(state);
  const bool failed =
      state.errorCode && *state.errorCode != QLatin1String("free_access.ineligible");
  deviceError_->setText(scope_.appStrings().ui(MessageId::deviceListUpdateFailed));
  deviceError_->setVisible(failed);
}

// The frame's titles are replaced in place, and the usage card gets its new texts through
// rebuild(). The placeholder's text is set only when it is built, so that body has to be made
// again.
void AccountPage::retranslate() {
  if (frame_) {
    const AppLocalizations c = scope_.appStrings();
    frame_->setTexts(c.ui(MessageId::accountAndBilling), c.ui(MessageId::privateIdentifiersHidden));
  }
  if (shown_ == Shown::placeholder) {
    shown_ = Shown::none;  // rebuilt in the new language
  }
  rebuild();
}

}  // namespace nuvrel::app

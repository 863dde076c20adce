/*
 * Turns one subscription state into a complete card of labels and buttons, then swaps that card in
 * for the previous one. A state from the holder, or a change of the text catalogue, leads to
 * rebuild, which first has derive settle the conditions that several blocks share and then adds
 * the blocks from top to bottom. Clicks go the other way: they call the holder and change nothing
 * here, and their effect shows up when the holder publishes its next state. Between rebuilds the
 * widget keeps just the current card, so no label or button needs updating in place.
 */
#include "client/presentation/account/trial_upgrade_card.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "client/localization/formatting.h"
#include "client/presentation/account/info_card.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

using view::CheckoutPlan;
using view::CheckoutStatus;
using view::EntitlementSource;
using view::EntitlementState;

// The two plan codes this card can sell. They are matched against the billing summary and also end
// the object names of the price labels and buy buttons, so changing one changes those names too.
const QString kMonthlyCode = QStringLiteral("personal_monthly_hkd");
const QString kAnnualCode = QStringLiteral("personal_annual_hkd");

// The values every block of the card is decided from.
struct Derived {
  bool awaitingCredential = false;
  bool checkoutCompleted = false;
  bool paidActive = false;
  bool foregroundConfirming = false;
  bool busy = false;
  bool billingOpen = false;
  std::optional<view::BillingPendingCheckout> pending{};
  bool paymentStatusShown = false;
};

// Computes the shared conditions once, so that blocks which must agree, such as the pending
// checkout and the payment status, cannot drift apart. It reads the state alone and has no side
// effects.
Derived derive(const view::SubscriptionState& s) {
  Derived d;
  d.awaitingCredential = s.checkoutStatus == CheckoutStatus::awaitingCredential;
  // Comparing an empty optional with a string gives false, so a missing error code counts as not
  // completed.
  d.checkoutCompleted = s.checkoutErrorCode == QStringLiteral("billing.checkout_completed");
  // A paid entitlement in its grace period still counts as active; suspended and ended ones do
  // not.
  d.paidActive = s.entitlement && s.entitlement->source == EntitlementSource::paid &&
                 (s.entitlement->state == EntitlementState::enabled ||
                  s.entitlement->state == EntitlementState::grace);
  // A confirmation moved to the background no longer counts as foreground work, so by itself it
  // leaves the buttons usable.
  d.foregroundConfirming =
      s.checkoutStatus == CheckoutStatus::confirming && !s.checkoutInBackground;
  // Disables the payment and refresh buttons together, so a second action cannot be started from
  // the card while one is running. The pending and awaitingCredential statuses are not part of it,
  // which leaves the check button usable in them.
  d.busy = s.checkoutStatus == CheckoutStatus::launching || d.foregroundConfirming ||
           s.checkoutCancelling || s.portalBusy || s.billingRefreshing;
  d.billingOpen = s.billingPlatformAllowed && !s.billingError;
  // The summary's unfinished checkout is offered for continuing or cancelling just when neither
  // step would conflict with the current status. It is held back once the checkout is reported
  // completed, while a credential is awaited and during a foreground confirmation.
  if (d.billingOpen && s.billingSummary && s.billingSummary->canCheckout && !d.awaitingCredential &&
      !d.checkoutCompleted &&
      (s.checkoutStatus != CheckoutStatus::confirming || s.checkoutInBackground)) {
    d.pending = s.billingSummary->pendingCheckout;
  }
  // A failed checkout counts as in progress as long as the holder still tracks it, because its
  // payment can still be checked.
  const bool inProgress = s.checkoutStatus == CheckoutStatus::pending ||
                          s.checkoutStatus == CheckoutStatus::confirming ||
                          s.checkoutStatus == CheckoutStatus::awaitingCredential ||
                          (s.checkoutStatus == CheckoutStatus::failed && s.hasPendingCheckout);
  // The pending block wins over the status block, so they are not shown together. For example, a
  // failed checkout that is still tracked shows continue and cancel if the summary lists it as
  // pending, and the check button otherwise.
  d.paymentStatusShown = !d.pending && inProgress;
  return d;
}

// A missing code becomes an empty string, matches none of the names and ends in the same "no
// active entitlement" text as an unknown code.
QString planLabel(const AppLocalizations& c, const std::optional<QString>& code) {
  const QString v = code.value_or(QString());
  if (v == kMonthlyCode) return c.ui(MessageId::personalMonthly);
  if (v == kAnnualCode) return c.ui(MessageId::personalAnnual);
  if (v == QLatin1String("bounded_trial")) return c.ui(MessageId::limitedTrial);
  if (v == QLatin1String("approved_beta")) return c.ui(MessageId::approvedBeta);
  if (v == QLatin1String("temporary_access")) return c.ui(MessageId::temporaryAccess);
  return c.ui(MessageId::noActiveEntitlement);
}

QLabel* textLine(const QString& text, const QString& role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  if (!role.isEmpty()) label->setProperty("role", role);
  return label;
}

}  // namespace

// The remainder is padded to two digits: 4805 gives 48 and 05, so "48.05", where plain formatting
// would give "48.5". Currency and unit are filled in by one arg call, so a percent sign inside the
// currency is not taken for a placeholder. The split assumes a currency with 100 minor units.
QString subscriptionPriceText(std::int64_t amountMinor, const QString& currency,
                              const QString& unit) {
  return QStringLiteral("%1.%2 %3 / %4")
      .arg(amountMinor / 100)
      .arg(amountMinor % 100, 2, 10, QLatin1Char('0'))
      .arg(currency, unit);
}

// The layout is created before the stream is opened because rebuild ends by adding the card to it.
TrialUpgradeCard::TrialUpgradeCard(ViewScope& scope, SubscriptionInputs inputs, QWidget* parent)
    : QWidget(parent), scope_(scope), inputs_(std::move(inputs)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (inputs_.holder) {
    subscription_ =
        inputs_.holder->stream([this](const view::SubscriptionState& s) { rebuild(s); });
  }
  const auto current = [this] {
    return inputs_.holder ? inputs_.holder->state() : view::SubscriptionState{};
  };
  connect(&scope_, &ViewScope::catalogueChanged, this, [this, current] { rebuild(current()); });
  // Draws the first card without waiting for a change. With no holder the default state is used;
  // it has no entitlement, so the card shows the sign-in line and the legal row.
  rebuild(current());
}

// Opens one legal document. A link that does not parse, or a missing opener, ends the call without
// a message; a failed or negative answer from the opener shows a toast.
void TrialUpgradeCard::openLegal(const QString& link) {
  const std::optional<QUrl> url = LegalLinks::parse(link);
  if (!url || !inputs_.openBillingLegal) return;
  // The answer can arrive after the card is gone, so the continuation holds a guarded pointer and
  // checks it before touching the scope.
  QPointer<TrialUpgradeCard> self(this);
  inputs_.openBillingLegal(*url).then([self](const Future<bool>& done) {
    if (!self) return;
    // The failure test comes first, so get is reached just for a future that holds a value.
    if (!done.hasFailure() && done.get()) return;
    if (ToastArea* toasts = self->scope_.toastArea()) {
      toasts->show(self->scope_.appStrings().pick(InlineText::billingLegalUnavailable));
    }
  });
}

void TrialUpgradeCard::rebuild(const view::SubscriptionState& s) {
  const AppLocalizations c = scope_.appStrings();
  const Derived d = derive(s);
  view::SubscriptionHolder* holder = inputs_.holder;
  // Asked at the moment of the click, not of the rebuild, so a device id that becomes usable or
  // unusable in between is still passed correctly.
  const auto deviceId = [this] {
    return inputs_.usableDeviceId ? inputs_.usableDeviceId() : std::optional<QString>();
  };
  const bool launchingOrConfirming =
      s.checkoutStatus == CheckoutStatus::launching || d.foregroundConfirming;

  auto* column = new QWidget;
  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(8);
  // A spinning button swaps its label, and the name read by assistive tools, for the processing
  // text. It does not disable itself: the caller passes that separately, usually from busy.
  const auto button = [&](ButtonVariant variant, const QString& key, const QString& text,
                          bool spinning, bool enabled) {
    QPushButton* b = makeButton(variant, key, column);
    b->setText(spinning ? c.pick(InlineText::billingProcessing) : text);
    b->setAccessibleName(spinning ? c.pick(InlineText::billingProcessing) : text);
    b->setEnabled(enabled);
    return b;
  };

  // Title row.
  auto* title = new QHBoxLayout;
  QLabel* heading = textLine(c.pick(InlineText::billingTitle), QStringLiteral("title"), column);
  title->addWidget(heading);
  if (s.billingSummary && s.billingSummary->environment == QLatin1String("sandbox")) {
    title->addWidget(textLine(c.pick(InlineText::billingSandbox), QStringLiteral("muted"), column));
  }
  title->addStretch(1);
  v->addLayout(title);
  const auto& e = s.entitlement;
  v->addWidget(
      textLine(planLabel(c, e ? e->planCode : std::nullopt), QStringLiteral("headline"), column));

  // Subscription details: the chip, the provider's word and the dates.
  if (e) {
    const std::optional<QString> word = s.billingSummary ? s.billingSummary->status : std::nullopt;
    // When the provider says "active" and the entitlement is enabled, the chip already says so and
    // the second label is left out. With "active" and a grace state both appear, since they tell
    // different things.
    const bool providerActive =
        word == QStringLiteral("active") && e->state == EntitlementState::enabled;
    QString chip;
    // A trial that has not started yet overrides the entitlement state, whatever that state is.
    if (e->isPendingTrial) {
      chip = c.ui(MessageId::trialAwaitingConnection);
    } else {
      switch (e->state) {
        case EntitlementState::enabled:
          chip = c.billingStatus(u"active");
          break;
        case EntitlementState::none:
          chip = c.ui(MessageId::notActive);
          break;
        case EntitlementState::grace:
          chip = c.ui(MessageId::gracePeriod);
          break;
        case EntitlementState::suspended:
          chip = c.ui(MessageId::suspended);
          break;
        case EntitlementState::ended:
          chip = c.ui(MessageId::ended);
          break;
      }
    }
    auto* chips = new QHBoxLayout;
    QLabel* chipLabel = textLine(chip, QStringLiteral("caption"), column);
    chipLabel->setObjectName(QStringLiteral("subscription-status-chip"));
    chips->addWidget(chipLabel);
    if (word && !providerActive) {
      QLabel* status = textLine(c.billingStatus(*word), QStringLiteral("muted"), column);
      status->setObjectName(QStringLiteral("subscription-provider-status"));
      chips->addWidget(status);
    }
    chips->addStretch(1);
    v->addLayout(chips);
    // The provider's word "cancel_scheduled" already has its own label in the chip row, so this
    // line is added just when that word is absent or different.
    if (e->source == EntitlementSource::paid && e->cancelAtPeriodEnd &&
        word != QStringLiteral("cancel_scheduled")) {
      v->addWidget(textLine(c.ui(MessageId::cancellationScheduled), {}, column));
    }
    auto* dates = new QGridLayout;
    dates->setHorizontalSpacing(16);
    int row = 0;
    // Adds one label and date pair and moves to the next row; the final row count tells whether
    // the grid is used.
    const auto addDate = [&](const QString& label, const QDateTime& when) {
      dates->addWidget(textLine(label, QStringLiteral("muted"), column), row, 0);
      dates->addWidget(textLine(formatLocalTimestamp(when), {}, column), row, 1);
      ++row;
    };
    // Set when one row stands for both dates. If an enabled subscription has its period end and
    // its expiry both at noon on 1 June, a single "access ends" row is shown. In the ended state
    // the first branch is taken instead, merged stays false and the expiry keeps its own row.
    bool merged = false;
    if (e->source == EntitlementSource::paid && e->currentPeriodEnd) {
      QString label;
      if (e->state == EntitlementState::ended) {
        label = c.ui(MessageId::subscriptionEndedDate);
      } else if (e->expiresAt && *e->expiresAt == *e->currentPeriodEnd) {
        label = c.pick(InlineText::billingPeriodAccessEnds);
        merged = true;
      } else {
        label = c.pick(InlineText::billingCurrentPeriodEnds);
      }
      addDate(label, *e->currentPeriodEnd);
    }
    if (e->expiresAt && !merged) addDate(c.pick(InlineText::billingAccessExpires), *e->expiresAt);
    if (e->graceUntil) addDate(c.pick(InlineText::billingGraceEnds), *e->graceUntil);
    if (row > 0) {
      v->addSpacing(4);
      v->addLayout(dates);
    } else {
      delete dates;  // no dates: the grid never joined a layout that would own it
    }
  }

  // Trial lines.
  if (e && e->source == EntitlementSource::trial) {
    // Without usage data the trial is not treated as exhausted, and the usage line below is left
    // out as well.
    const bool exhausted = s.usage && s.usage->state == view::CustomerUsageState::exhausted;
    // An ended trial is reported as ended even if its allowance is also used up.
    if (e->state == EntitlementState::ended) {
      v->addWidget(textLine(c.ui(MessageId::trialEnded), {}, column));
    } else if (exhausted) {
      v->addWidget(textLine(c.ui(MessageId::trialLimitReached), {}, column));
    }
    if (s.usage) {
      QString line;
      // The remaining amount is shown where the platform may not sell an upgrade; elsewhere the
      // line invites upgrading instead.
      if (exhausted) {
        line = c.pick(InlineText::billingTrialUsed, {formatGigabytes(s.usage->limitBytes)});
      } else if (s.billingSummary &&
                 s.billingSummary->reason == QStringLiteral("billing.platform_not_allowed")) {
        line =
            c.pick(InlineText::billingTrialRemaining, {formatGigabytes(s.usage->remainingBytes)});
      } else {
        line = c.ui(MessageId::upgradeAnytime);
      }
      v->addWidget(textLine(line, QStringLiteral("muted"), column));
    }
  }

  // The billing line, first match wins.
  QString billingLine;
  bool billingLineError = false;
  if (!e) {
    billingLine = c.pick(InlineText::billingSignIn);
  } else if (!s.billingSummary && !s.billingError) {
    billingLine = c.pick(InlineText::billingLoading);
  } else if (s.billingSummary && !s.billingError) {
    // Stays blank when billing is open. It also stays blank when the summary itself names the
    // platform as the reason.
    if (!s.billingPlatformAllowed &&
        s.billingSummary->reason != QStringLiteral("billing.platform_not_allowed")) {
      billingLine = c.pick(InlineText::billingNotOpen);
    }
  } else {
    // Reached just when billing failed for a known entitlement: an earlier summary makes the shown
    // data stale, and without one billing is unavailable.
    billingLine =
        c.pick(s.billingSummary ? InlineText::billingStale : InlineText::billingUnavailable);
    billingLineError = true;
  }
  if (!billingLine.isEmpty()) {
    v->addWidget(
        textLine(billingLine, billingLineError ? QStringLiteral("error") : QString(), column));
  }
  // Skipped during a billing error, because the branch above then already reports stale or
  // unavailable data.
  if (s.subscriptionRefreshError && !s.billingError) {
    v->addWidget(textLine(c.pick(InlineText::billingStale), QStringLiteral("error"), column));
  }
  if (s.portalError) {
    v->addWidget(
        textLine(c.pick(InlineText::billingPortalFailed), QStringLiteral("error"), column));
  }
  // A failed cancellation has its own text, since the checkout it concerned may still be open.
  if (s.checkoutStatus == CheckoutStatus::failed) {
    const QString text = s.checkoutErrorCode == QStringLiteral("billing.checkout_cancel_failed")
                             ? c.ui(MessageId::cancelPaymentFailed)
                             : c.pick(InlineText::billingPaymentFailed);
    QLabel* failed = textLine(text, QStringLiteral("error"), column);
    failed->setObjectName(QStringLiteral("subscription-checkout-error"));
    v->addWidget(failed);
  }

  // Manage and refresh.
  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  if (d.billingOpen && s.billingSummary && s.billingSummary->canManage) {
    QPushButton* manage = button(ButtonVariant::filled, QStringLiteral("subscription-manage"),
                                 c.pick(InlineText::billingManage), s.portalBusy, !d.busy);
    connect(manage, &QPushButton::clicked, this, [holder] {
      if (holder) holder->manageSubscription();
    });
    actions->addWidget(manage);
  }
  if (e) {
    // "Updating" is shown when the refresh itself is what keeps the card busy. While the portal
    // opens or a checkout starts or confirms, this button is merely disabled.
    const bool onlyRefreshing = s.billingRefreshing && !s.portalBusy && !launchingOrConfirming;
    const QString idle = c.ui(MessageId::refreshSubscription);
    const QString updating = c.pick(InlineText::billingUpdating);
    QPushButton* refresh =
        makeButton(ButtonVariant::text, QStringLiteral("subscription-refresh"), column);
    // The wider of the two labels fixes the width, so the row does not jump while updating.
    refresh->setText(idle.size() >= updating.size() ? idle : updating);
    // Measured while the longer text is set; the text that applies now follows on the next line.
    refresh->setMinimumWidth(refresh->sizeHint().width());
    refresh->setText(onlyRefreshing ? updating : idle);
    refresh->setEnabled(!d.busy);
    connect(refresh, &QPushButton::clicked, this, [holder] {
      if (holder) holder->refreshSubscription();
    });
    actions->addWidget(refresh);
  }
  actions->addStretch(1);
  v->addLayout(actions);

  // Payment status.
  if (d.paymentStatusShown) {
    QString text;
    // The order matters: waiting for the device credential comes before "already paid", because
    // the payment may be settled while this computer still lacks access. The last text covers a
    // pending checkout, a foreground confirmation and a failed one that is still tracked.
    if (d.awaitingCredential) {
      text = c.pick(InlineText::billingSettingUpDevice, {c.ui(MessageId::macosDevice)});
    } else if (d.checkoutCompleted || d.paidActive) {
      text = c.ui(MessageId::checkoutAlreadyPaid);
    } else if (s.checkoutStatus == CheckoutStatus::confirming && s.checkoutInBackground) {
      text = c.ui(MessageId::confirmingPayment);
    } else {
      text = c.ui(MessageId::previousCheckoutUnverified);
    }
    QLabel* status = textLine(text, {}, column);
    status->setObjectName(QStringLiteral("subscription-payment-status"));
    v->addWidget(status);
    QPushButton* check = button(
        ButtonVariant::outlined, QStringLiteral("subscription-check-payment"),
        c.ui(d.awaitingCredential ? MessageId::tryCredentialAgain : MessageId::checkPaymentStatus),
        launchingOrConfirming, !d.busy);
    QPointer<TrialUpgradeCard> self(this);
    connect(check, &QPushButton::clicked, this, [self, holder, deviceId] {
      if (!holder) return;
      // The result is not examined: the subscription is refreshed after a failed check as well,
      // unless the card has been destroyed meanwhile.
      holder->checkPaymentConfirmation(deviceId()).then([self, holder](const Future<void>&) {
        if (self) holder->refreshSubscription();
      });
    });
    v->addWidget(check, 0, Qt::AlignLeft);
  }

  // The unfinished checkout.
  if (d.pending) {
    // Copied out because the click handlers run long after the derived values are gone.
    const CheckoutPlan plan = d.pending->plan;
    QLabel* note =
        textLine(c.ui(plan == CheckoutPlan::monthly ? MessageId::unfinishedMonthlyCheckout
                                                    : MessageId::unfinishedAnnualCheckout),
                 {}, column);
    note->setObjectName(QStringLiteral("subscription-pending-checkout"));
    v->addWidget(note);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // Continuing calls the same method as buying, with the plan recorded in the pending checkout.
    // It needs the legal links to be configured, while cancelling below does not.
    QPushButton* go =
        button(ButtonVariant::outlined, QStringLiteral("checkout-continue"),
               c.ui(MessageId::continuePayment), launchingOrConfirming && s.checkoutPlan == plan,
               !d.busy && inputs_.billingLegal.isConfigured());
    connect(go, &QPushButton::clicked, this, [holder, deviceId, plan] {
      if (holder) holder->startTrialUpgrade(deviceId(), plan);
    });
    QPushButton* cancel = button(ButtonVariant::text, QStringLiteral("checkout-cancel"),
                                 c.ui(MessageId::cancelPayment), s.checkoutCancelling, !d.busy);
    connect(cancel, &QPushButton::clicked, this, [holder, deviceId] {
      if (holder) holder->cancelPendingCheckout(deviceId());
    });
    row->addWidget(go);
    row->addWidget(cancel);
    row->addStretch(1);
    v->addLayout(row);
  }

  // Plans.
  if (d.billingOpen && s.billingSummary && s.billingSummary->canCheckout) {
    v->addWidget(textLine(c.pick(InlineText::billingRenewal), QStringLiteral("muted"), column));
    if (!inputs_.billingLegal.isConfigured()) {
      v->addWidget(
          textLine(c.pick(InlineText::billingLegalUnavailable), QStringLiteral("error"), column));
    }
    // Affects the button labels alone; the call made on a click is the same for a first purchase
    // and a renewal after the end.
    const bool resubscribe =
        e && e->source == EntitlementSource::paid && e->state == EntitlementState::ended;
    // Applies to both plans at once. An unconfigured legal link, any running action or unavailable
    // recovery blocks every purchase, though prices stay visible.
    const bool planEnabled = !d.busy && inputs_.billingLegal.isConfigured() &&
                             s.checkoutErrorCode != QStringLiteral("billing.recovery_unavailable");
    for (const view::BillingPlan& p : s.billingSummary->plans) {
      // Plans with other codes are skipped, which is why the next line can treat anything that is
      // not monthly as annual.
      if (p.code != kMonthlyCode && p.code != kAnnualCode) continue;
      const CheckoutPlan plan =
          p.code == kMonthlyCode ? CheckoutPlan::monthly : CheckoutPlan::annual;
      auto* row = new QHBoxLayout;
      QLabel* price = textLine(subscriptionPriceText(p.amountMinor, p.currency,
                                                     c.pick(p.interval == QLatin1String("month")
                                                                ? InlineText::billingMonth
                                                                : InlineText::billingYear)),
                               {}, column);
      price->setObjectName(QStringLiteral("subscription-price-") + p.code);
      row->addWidget(price, 1);
      const MessageId label =
          plan == CheckoutPlan::monthly
              ? (resubscribe ? MessageId::resubscribeMonthly : MessageId::upgradeMonthly)
              : (resubscribe ? MessageId::resubscribeAnnual : MessageId::upgradeAnnually);
      // During a foreground confirmation the check button above shows the processing text, so this
      // one keeps its label. While launching, the status block is absent and the button of the
      // chosen plan shows it instead.
      QPushButton* buy = button(
          ButtonVariant::filled, QStringLiteral("subscription-plan-") + p.code, c.ui(label),
          launchingOrConfirming && !d.paymentStatusShown && s.checkoutPlan == plan, planEnabled);
      connect(buy, &QPushButton::clicked, this, [holder, deviceId, plan] {
        if (holder) holder->startTrialUpgrade(deviceId(), plan);
      });
      row->addWidget(buy);
      v->addLayout(row);
    }
  }

  // Legal row.
  auto* divider = new QFrame(column);
  divider->setFrameShape(QFrame::HLine);
  divider->setProperty("role", QStringLiteral("divider"));
  v->addWidget(divider);
  auto* legal = new QHBoxLayout;
  legal->setSpacing(12);
  const QString terms = inputs_.billingLegal.termsOfService;
  const QString privacy = inputs_.billingLegal.privacyPolicy;
  QPushButton* termsButton =
      makeButton(ButtonVariant::text, QStringLiteral("subscription-terms"), column);
  termsButton->setText(c.pick(InlineText::billingTerms));
  // Tested per link, so one document can be opened even when the other link does not parse.
  termsButton->setEnabled(LegalLinks::parse(terms).has_value());
  connect(termsButton, &QPushButton::clicked, this, [this, terms] { openLegal(terms); });
  QPushButton* privacyButton =
      makeButton(ButtonVariant::text, QStringLiteral("subscription-privacy"), column);
  privacyButton->setText(c.pick(InlineText::billingPrivacy));
  privacyButton->setEnabled(LegalLinks::parse(privacy).has_value());
  connect(privacyButton, &QPushButton::clicked, this, [this, privacy] { openLegal(privacy); });
  legal->addWidget(termsButton);
  legal->addWidget(privacyButton);
  legal->addStretch(1);
  v->addLayout(legal);

  // The new card is complete before the old one is removed. It is a child of this widget, so it is
  // destroyed with it if no later rebuild replaces it.
  QWidget* card = settingsStyleCard(column, QStringLiteral("account-subscription-card"), this);
  if (body_) {
    // Clicks may rebuild the card from inside the old body; it goes once they return.
    body_->hide();
    // Reparenting also takes the old card out of this widget's layout, leaving the place free for
    // the new one.
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  body_ = card;
  layout()->addWidget(card);
}

}  // namespace nuvrel::app

/*
 * Decides what a customer whose access is not ready gets to see, and builds that page. Free
 * functions derive the cold start page, the layout and the explanation from the customer view
 * alone. The widget picks its layout once, from the customer it was constructed with, and creates
 * its controls without text; retranslate() fills them in at the end of construction and again
 * whenever the catalogue changes. Button presses run the supplied callbacks, each of which may be
 * left unset.
 */
#include "client/presentation/root/customer_access_gate.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include "client/l10n/app_localizations.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

// Payment has gone through but the credential has not arrived, so the wait is shown instead of an
// error or a block.
bool paidAwaitingCredential(const CustomerAccessView& customer) {
  return customer.checkout == CheckoutPhase::awaitingCredential && customer.entitlementPaid;
}

// The rows are the numbers customerAccessExplanation() returns, so both must change together. Row
// 7 takes the default.
QStyle::StandardPixmap iconOfRow(int row) {
  switch (row) {
    case 1:
      return QStyle::SP_DialogApplyButton;  // the credential
    case 2:
      return QStyle::SP_MessageBoxWarning;
    case 3:
      return QStyle::SP_MessageBoxInformation;
    case 4:
      return QStyle::SP_BrowserStop;  // maintenance
    case 5:
      return QStyle::SP_BrowserReload;  // a system update
    case 6:
      return QStyle::SP_DialogNoButton;  // locked
    default:
      return QStyle::SP_MessageBoxCritical;  // access not verified
  }
}

}  // namespace

// The paid wait is tested first and wins over a blocked or failed status. A blocked customer with
// a connection access issue gets no cold start page.
ColdStartPage coldStartAccountPage(const CustomerAccessView& customer) {
  if (paidAwaitingCredential(customer)) return ColdStartPage::continueUpgrade;
  if (customer.status == view::CustomerAccessStatus::blocked &&
      !customer.hasConnectionAccessIssue) {
    return ColdStartPage::retryBootstrap;
  }
  if (customer.status == view::CustomerAccessStatus::failed) return ColdStartPage::retryBootstrap;
  return ColdStartPage::none;
}

// The upgrade wins when the staging claim is possible too, but not once the status is ready, where
// the other two layouts remain.
CustomerAccessLayout customerAccessLayout(const CustomerAccessView& customer) {
  if (customer.canStartTrialUpgrade && customer.status != view::CustomerAccessStatus::ready) {
    return CustomerAccessLayout::trialUpgrade;
  }
  if (customer.canShowStagingTrialClaim) return CustomerAccessLayout::stagingTrialClaim;
  return CustomerAccessLayout::explanation;
}

// The first match wins, so the order sets the priority: the paid wait, then error codes, then
// block reasons. A paid customer awaiting the credential during maintenance gets row 1, not row 4.
CustomerAccessExplanation customerAccessExplanation(const CustomerAccessView& customer,
                                                    const AppLocalizations& strings) {
  const auto ui = [&strings](const char* key) { return strings.ui(QString::fromLatin1(key)); };
  if (paidAwaitingCredential(customer)) {
    return {1, ui("finishingPaidAccess"), ui("paidCredentialNotReady")};
  }
  if (customer.errorCode == QStringLiteral("tunnel.stop_unconfirmed")) {
    return {2, ui("tunnelShutdownAttention"), ui("tunnelStopLocked")};
  }
  if (customer.errorCode == QStringLiteral("free_access.ineligible")) {
    return {3, strings.pick(InlineText::trialUnavailable),
            strings.pick(InlineText::trialIneligibleBody)};
  }
  if (customer.blockReason == CustomerBlockReason::maintenance) {
    // The maintenance message is shown as supplied, in whatever language it has; only the fallback
    // is translated.
    return {4, ui("temporarilyUnavailable"),
            customer.maintenanceMessage.value_or(ui("maintenanceActive"))};
  }
  if (customer.blockReason == CustomerBlockReason::upgradeRequired) {
    // Without a version the sentence ends at "version", not at a dangling blank.
    const QString version = customer.minimumVersion.value_or(QString());
    return {5, ui("updateToContinue"),
            version.isEmpty() ? strings.pick(InlineText::buildBelowMinimumSupported)
                              : strings.pick(InlineText::buildBelowMinimumVersion, {version})};
  }
  if (customer.blockReason == CustomerBlockReason::entitlement) {
    return {6, ui("subscriptionPaused"), ui("subscriptionNotPermit")};
  }
  return {7, ui("unableVerifyAccess"), ui("releaseAccountUnverified")};
}

// layout_ is computed from customer_, because the parameter has already been moved from. This
// needs customer_ to be declared before layout_. The scope is kept by reference and must outlive
// the widget.
CustomerAccessGate::CustomerAccessGate(ViewScope& scope, CustomerAccessView customer,
                                       CustomerAccessActions actions, QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      customer_(std::move(customer)),
      actions_(std::move(actions)),
      layout_(customerAccessLayout(customer_)) {
  setObjectName(QString::fromLatin1(kObjectName));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget(this);
  column->setMaximumWidth(kMaxWidth);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  outer->addStretch(1);
  // With stretches of 1, 100 and 1 the column takes nearly all the width until it reaches its
  // maximum; the outer stretches then share the rest and keep it centred.
  outer->addWidget(column, 100);
  outer->addStretch(1);

  const bool busy = customer_.busy();
  const auto named = [](QWidget* widget, const char* key) {
    widget->setObjectName(QStringLiteral("customerAccessGate.") + QString::fromLatin1(key));
  };
  layout->addStretch(1);
  if (layout_ == CustomerAccessLayout::trialUpgrade) {
    // Without a factory an empty widget takes the card's place, so the naming and layout steps
    // below have something to work on.
    QWidget* card =
        actions_.trialUpgradeCard ? actions_.trialUpgradeCard(column) : new QWidget(column);
    card->setObjectName(QStringLiteral("trialUpgradeCard"));
    layout->addWidget(card);
    // A checkout that is being launched or confirmed locks both buttons, even if the customer view
    // is not busy.
    const bool launching = customer_.checkout == CheckoutPhase::launching ||
                           customer_.checkout == CheckoutPhase::confirmingForeground;
    primary_ = makeButton(ButtonVariant::outlined, QString(), column);
    named(primary_, "tryAgain");
    primary_->setEnabled(!busy && !launching);
    signOut_ = makeButton(ButtonVariant::text, QString(), column);
    named(signOut_, "signOut");
    signOut_->setEnabled(!busy && !launching);
  } else {
    icon_ = new QLabel(column);
    icon_->setAlignment(Qt::AlignHCenter);
    title_ = new QLabel(column);
    named(title_, "title");
    title_->setProperty("role", QStringLiteral("headline"));
    title_->setAlignment(Qt::AlignHCenter);
    title_->setWordWrap(true);
    body_ = new QLabel(column);
    named(body_, "body");
    body_->setAlignment(Qt::AlignHCenter);
    body_->setWordWrap(true);
    layout->addWidget(icon_);
    layout->addWidget(title_);
    layout->addWidget(body_);
    if (layout_ == CustomerAccessLayout::stagingTrialClaim) {
      // This layout has no sign-out button, so signOut_ stays null and later uses test for it.
      icon_->setPixmap(style()->standardIcon(QStyle::SP_DialogYesButton).pixmap(40, 40));
      error_ = new QLabel(column);
      error_->setProperty("role", QStringLiteral("error"));
      error_->setAlignment(Qt::AlignHCenter);
      error_->setWordWrap(true);
      // The label exists even without an error and is merely hidden, which lets retranslate() set
      // its text unconditionally.
      error_->setVisible(customer_.trialClaimErrorCode.has_value());
      layout->addWidget(error_);
      primary_ = makeButton(ButtonVariant::filled, QString(), column);
      named(primary_, "startTrial");
      // Only a running claim locks this button; the general busy state is not consulted.
      primary_->setEnabled(!customer_.trialClaiming);
    } else {
      // Only the row is used here, for the icon; retranslate() works out the texts again in the
      // current language.
      const CustomerAccessExplanation explanation =
          customerAccessExplanation(customer_, scope_.appStrings());
      icon_->setPixmap(style()->standardIcon(iconOfRow(explanation.row)).pixmap(40, 40));
      primary_ = makeButton(ButtonVariant::filled, QString(), column);
      named(primary_, "tryAgain");
      primary_->setEnabled(!busy);
      signOut_ = makeButton(ButtonVariant::text, QString(), column);
      named(signOut_, "signOut");
      signOut_->setEnabled(!busy);
    }
  }
  layout->addSpacing(4);
  layout->addWidget(primary_, 0, Qt::AlignHCenter);
  if (signOut_ != nullptr) layout->addWidget(signOut_, 0, Qt::AlignHCenter);
  layout->addStretch(1);

  // The layout decides what the primary button means: claiming the trial in the staging layout,
  // retrying in the other two. The returned future is dropped, so claim() has to deal with the
  // claim's failure itself.
  connect(primary_, &QPushButton::clicked, this, [this] {
    if (layout_ == CustomerAccessLayout::stagingTrialClaim) {
      (void)claim();
    } else if (actions_.retry) {
      (void)actions_.retry();
    }
  });
  if (signOut_ != nullptr) {
    connect(signOut_, &QPushButton::clicked, this, [this] {
      if (actions_.signOut) (void)actions_.signOut();
    });
  }
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
  retranslate();
}

// Each case touches only the labels its layout created, since the others do not exist. The icons
// do not depend on the language and are left alone.
void CustomerAccessGate::retranslate() {
  const AppLocalizations strings = scope_.appStrings();
  const auto ui = [&strings](const char* key) { return strings.ui(QString::fromLatin1(key)); };
  switch (layout_) {
    case CustomerAccessLayout::trialUpgrade:
      primary_->setText(ui("tryAgain"));
      break;
    case CustomerAccessLayout::stagingTrialClaim:
      title_->setText(ui("start2GbTrial"));
      body_->setText(ui("startTrialBody"));
      error_->setText(ui("trialSetupUnverified"));
      primary_->setText(customer_.trialClaiming ? ui("startingTrial") : ui("startTrial"));
      break;
    case CustomerAccessLayout::explanation: {
      const CustomerAccessExplanation explanation = customerAccessExplanation(customer_, strings);
      title_->setText(explanation.title);
      body_->setText(explanation.body);
      primary_->setText(ui("tryAgain"));
      break;
    }
  }
  if (signOut_ != nullptr) signOut_->setText(ui("signOut"));
}

// Claims the trial and, if that made the customer ready, retries so that the app can move on.
// Without a claim callback it does nothing.
Future<void> CustomerAccessGate::claim() {
  if (!actions_.claimStagingFreeAccess) co_return;
  // Taken before the first wait, because the widget may be destroyed while the claim is running;
  // both waits go through this token.
  const LifetimeToken token = guard_.token();
  try {
    Future<void> claiming = actions_.claimStagingFreeAccess();
    co_await token.guard(claiming);
  } catch (...) {
    // The customer holder publishes the claim's failure.
    co_return;
  }
  // customer_ still holds the state from construction, so the status is read afresh. If it is not
  // ready, or there is no way to read it, no retry follows.
  if (!actions_.current || actions_.current().status != view::CustomerAccessStatus::ready) {
    co_return;
  }
  if (actions_.retry) {
    Future<void> retrying = actions_.retry();
    co_await token.guard(retrying);
  }
}

}  // namespace nuvrel::app

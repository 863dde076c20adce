// The paid checkout of the customer cubit: its confirmation, cancel and restart recovery.
#include <gtest/gtest.h>

#include "client/customer/customer_cubit.h"
#include "client/customer/tests/customer_cubit_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The first two polls return usage dated 40 days back and the third returns usage dated now, so
// confirmation has to wait for the third. The dated usage is installed after refreshed(), which
// keeps the initial read out of the count.
TEST_F(CustomerCubitTest, CheckoutConfirmsOnTheFirstVerifiedPollWithTheNativeRuntime) {
  refreshed();
  int polls = 0;
  repository_.onUsage = [&] {
    ++polls;
    return usage(polls < 3 ? now().addDays(-40) : now());
  };
  const auto first = cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly);
  const auto second = cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly);
  // A second start while the first is running joins it and returns the same future, which is why
  // one checkout is created and one page opened.
  EXPECT_EQ(first, second);
  run(first);
  EXPECT_EQ(repository_.calls["checkout"], 1);
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirmed);
  // With the native runtime the usage alone confirms the payment; the credential is not consulted.
  EXPECT_EQ(repository_.calls["credential"], 0);
  EXPECT_EQ(opened_.size(), 1u);
  // Confirmation also removes the stored marker, so a later restart has nothing to resume.
  EXPECT_FALSE(host_.checkoutMarker);
  EXPECT_FALSE(cubit().hasPendingCheckout());
}

// Two ways for a session to fail before payment. One that expired a second ago is not opened at
// all; one the browser refuses was valid, so it stays pending.
TEST_F(CustomerCubitTest, ExpiredSessionAndRefusedPage) {
  refreshed();
  repository_.onCheckout = [this] {
    return CustomerCheckoutSession{QUrl(QStringLiteral("https://checkout.stripe.com/c/pay/x")),
                                   now().addSecs(-1)};
  };
  run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.checkout_expired"));
  EXPECT_TRUE(opened_.empty());

  repository_.onCheckout = [this] {
    return CustomerCheckoutSession{QUrl(QStringLiteral("https://checkout.stripe.com/c/pay/x")),
                                   now().addSecs(600)};
  };
  browserOpens_ = false;
  run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::failed);
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.checkout_cancelled"));
  // Kept as designed: the refused session stays current until it expires.
  EXPECT_TRUE(host_.checkoutMarker);
  EXPECT_TRUE(cubit().hasPendingCheckout());
  // One second past the 600-second lifetime of the session.
  scheduler_.advance(601s);
  EXPECT_FALSE(cubit().hasPendingCheckout());
}

// Failing usage reads do not cut the polling short. The account stays ready, the old usage is
// dropped with its error code kept, and the checkout ends as pending because payment was neither
// proved nor disproved.
TEST_F(CustomerCubitTest, AFailingPaidUsageEndsPendingAfterThirtyPolls) {
  refreshed();
  repository_.onUsage = []() -> CustomerUsage {
    throw CustomerFailure("customer.usage_unavailable");
  };
  run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
  const CustomerState& s = cubit().state();
  // One read comes from refreshed(), the other thirty from the polls.
  EXPECT_EQ(repository_.calls["usage"], 1 + 30);
  EXPECT_EQ(s.status, CustomerAccessStatus::ready);
  EXPECT_FALSE(s.usage);
  EXPECT_EQ(s.usageErrorCode, QStringLiteral("customer.usage_unavailable"));
  EXPECT_EQ(s.checkoutStatus, CustomerCheckoutStatus::pending);
  EXPECT_EQ(s.checkoutErrorCode, QStringLiteral("billing.confirmation_pending"));
}

// The future is left unfinished on purpose: time is advanced by hand so that the account is
// invalidated while the confirmation is still polling.
TEST_F(CustomerCubitTest, InvalidatingTheAccountMidPollStopsPublishing) {
  refreshed();
  auto started = cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly);
  scheduler_.advance(3s);
  // An assertion, since with polling already over the rest of the test would prove nothing.
  ASSERT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirming);
  cubit().invalidateBillingAccount();
  // A copy, not a reference; a reference would compare the state with itself after the 120
  // seconds.
  const CustomerState after = cubit().state();
  EXPECT_TRUE(after.billingError);
  scheduler_.advance(120s);
  EXPECT_EQ(cubit().state(), after);
}

// The service refuses the cancel because the payment went through. That code is treated as a
// reason to confirm, not as a cancel error.
TEST_F(CustomerCubitTest, ACancelAnsweredCompletedThenConfirms) {
  refreshed();
  // The summary reports a checkout open for another hour, which is what refreshBilling turns into
  // the pending status.
  repository_.onSummary = [this] { return summary(now().addSecs(3600)); };
  repository_.onCancel = [] { throw CustomerFailure("billing.checkout_completed"); };
  std::vector<CustomerCheckoutStatus> seen;
  // The final status replaces pending, so the stream is recorded to show that it was passed
  // through.
  auto subscription =
      cubit().stream([&](const CustomerState& s) { seen.push_back(s.checkoutStatus); });
  run(cubit().refreshBilling());
  // Set after refreshBilling, so the fresh usage is there for the confirmation that follows the
  // refused cancel.
  repository_.onUsage = [this] { return usage(now()); };
  run(cubit().cancelPendingCheckout(kDeviceId));
  EXPECT_NE(std::find(seen.begin(), seen.end(), CustomerCheckoutStatus::pending), seen.end());
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirmed);
}

TEST_F(CustomerCubitTest, RestartRecovery) {
  refreshed();
  // No marker: the earlier fields come back.
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::idle);
  // A failed read blocks a new checkout ...
  host_.failNext("readCheckoutRecoveryExpiry", "auth.unavailable");
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.recovery_unavailable"));
  run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
  // The start was stopped before the repository was asked for a session, as an unreadable marker
  // might stand for a checkout still open.
  EXPECT_EQ(repository_.calls["checkout"], 0);
  // ... until a marker read works again.
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::idle);
  EXPECT_FALSE(cubit().state().checkoutErrorCode);
  // An expired marker is cleared.
  host_.checkoutMarker = formatIso8601Utc(now().addSecs(-5)).toStdString();
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_FALSE(host_.checkoutMarker);
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::idle);
  // A live marker resumes the confirmation in the background.
  run(store_.writeCheckoutRecoveryExpiry(now().addSecs(3600)));
  repository_.onUsage = [this] { return usage(now()); };
  run(cubit().recoverTrialUpgradeAfterRestart());
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirmed);
}

// Without the native runtime, fresh usage is not enough: the checkout stays at awaitingCredential,
// and the protected connection stays shut, until the device credential is acknowledged.
TEST_F(CustomerCubitTest, WithoutTheNativeRuntimeTheCredentialDecides) {
  // Replaced before refreshed(), so the account is loaded into the new cubit.
  cubit_ = makeCubit(false);
  refreshed();
  repository_.onUsage = [this] { return usage(now()); };
  // With no device id there is no credential to read, so the wait carries no error code; with an
  // id, a pending credential adds billing.credential_pending.
  run(cubit().startTrialUpgrade(std::nullopt, CheckoutPlan::monthly));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::awaitingCredential);
  EXPECT_FALSE(cubit().state().checkoutErrorCode);
  EXPECT_FALSE(cubit().state().allowsProtectedConnection());

  repository_.onCredential = [] {
    return CredentialState{CredentialOperation::ensure, CredentialCommandStatus::pending};
  };
  run(cubit().checkPaymentConfirmation(kDeviceId));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::awaitingCredential);
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.credential_pending"));
  repository_.onCredential = [] {
    return CredentialState{CredentialOperation::ensure, CredentialCommandStatus::acknowledged};
  };
  run(cubit().checkPaymentConfirmation(kDeviceId));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::confirmed);
  EXPECT_TRUE(cubit().state().allowsProtectedConnection());
}

TEST_F(CustomerCubitTest, CheckoutTransitions) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CustomerCheckoutStatus status;
    // Absent means that the state must hold no error code, not that the code goes unchecked.
    std::optional<QString> code;
  };
  // Builds a checkout handler that throws the given code. The inner return type is spelled out
  // because a body that just throws would otherwise be deduced as void.
  const auto fail = [](const char* code) {
    return [code]() -> CustomerCheckoutSession { throw CustomerFailure(code); };
  };
  // A CustomerFailure from the checkout keeps its code, while a DeviceFailure is replaced by
  // billing.checkout_unavailable. The last row arranges nothing and relies on the 40-day-old usage
  // set in the loop, which does not verify.
  const std::vector<Case> cases = {
      {"plan not offered",
       [this] {
         repository_.onSummary = [] {
           BillingSummary s = summary();
           s.plans.clear();
           return s;
         };
       },
       CustomerCheckoutStatus::failed, QStringLiteral("billing.unavailable")},
      {"service code", [&] { repository_.onCheckout = fail("billing.plan_unavailable"); },
       CustomerCheckoutStatus::failed, QStringLiteral("billing.plan_unavailable")},
      {"other failure",
       [this] {
         repository_.onCheckout = []() -> CustomerCheckoutSession {
           throw DeviceFailure("device.unavailable");
         };
       },
       CustomerCheckoutStatus::failed, QStringLiteral("billing.checkout_unavailable")},
      {"verified", [this] { repository_.onUsage = [this] { return usage(now()); }; },
       CustomerCheckoutStatus::confirmed, std::nullopt},
      {"never verified", [] {}, CustomerCheckoutStatus::pending,
       QStringLiteral("billing.confirmation_pending")},
  };
  for (const auto& c : cases) {
    // Resets the fake and the cubit so that no handler or status leaks from the row before.
    repository_ = FakeCustomerRepository();
    repository_.onUsage = [this] { return usage(start_.addDays(-40)); };
    repository_.onCheckout = [this] {
      return CustomerCheckoutSession{QUrl(QStringLiteral("https://checkout.stripe.com/c/pay/x")),
                                     now().addSecs(86400)};
    };
    cubit_ = makeCubit(true);
    refreshed();
    // Runs after refreshed(), so the initial load uses the defaults and an arranged failure meets
    // the checkout alone.
    c.arrange();
    run(cubit().startTrialUpgrade(kDeviceId, CheckoutPlan::monthly));
    EXPECT_EQ(cubit().state().checkoutStatus, c.status) << c.name;
    EXPECT_EQ(cubit().state().checkoutErrorCode, c.code) << c.name;
  }
  // Any status: a successful cancel goes back to idle.
  run(cubit().cancelPendingCheckout(kDeviceId));
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::idle);
  EXPECT_FALSE(cubit().state().checkoutErrorCode);
  // Any cancel failure but billing.checkout_completed would not prove a payment; this one is
  // reported under a general code instead of the service's own.
  repository_.onCancel = [] { throw CustomerFailure("billing.cancel_refused"); };
  run(cubit().cancelPendingCheckout(kDeviceId));
  EXPECT_EQ(cubit().state().checkoutErrorCode, QStringLiteral("billing.checkout_cancel_failed"));
  cubit().requireCredentialRecovery();
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::awaitingCredential);
}

}  // namespace
}  // namespace nuvrel::app

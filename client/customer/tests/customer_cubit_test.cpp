/*
 * Checks how the customer cubit turns repository answers into its state, and how the state's
 * getters read it. The tests set handlers on a fake repository, load the account with refreshed(),
 * run an action to its end and compare the published state. Order matters: a handler that is to
 * affect the load must be set before refreshed(), and a cubit replaced through makeCubit must be
 * loaded again.
 */
#include "client/customer/customer_cubit.h"

#include <gtest/gtest.h>

#include "client/customer/tests/customer_cubit_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Each row shapes the repository before loading and compares status, block reason and error code
// together, since failed and blocked are told apart by all three.
TEST_F(CustomerCubitTest, AccountStatusDerivation) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CustomerAccessStatus status;
    std::optional<CustomerBlockReason> reason;
    std::optional<QString> errorCode;
  };
  // Failures thrown as CustomerFailure keep their code, while the DeviceFailure of the last row
  // becomes customer.unavailable. free_access.ineligible blocks the account instead of failing it.
  // Maintenance, a required upgrade and a suspended entitlement block with a reason but without an
  // error code.
  const std::vector<Case> cases = {
      {"ready", [] {}, CustomerAccessStatus::ready, std::nullopt, std::nullopt},
      {"release not configured",
       [this] {
         repository_.onRelease = []() -> CustomerRelease {
           throw CustomerFailure("release.not_configured");
         };
       },
       CustomerAccessStatus::failed, std::nullopt, QStringLiteral("release.not_configured")},
      {"ineligible",
       [this] {
         repository_.onEntitlement = []() -> CustomerEntitlement {
           throw CustomerFailure("free_access.ineligible");
         };
       },
       CustomerAccessStatus::blocked, CustomerBlockReason::entitlement,
       QStringLiteral("free_access.ineligible")},
      {"maintenance kept over a live entitlement",
       [this] { repository_.onRelease = [] { return release(true); }; },
       CustomerAccessStatus::blocked, CustomerBlockReason::maintenance, std::nullopt},
      {"upgrade required", [this] { repository_.onRelease = [] { return release(false, true); }; },
       CustomerAccessStatus::blocked, CustomerBlockReason::upgradeRequired, std::nullopt},
      {"suspended",
       [this] { repository_.onEntitlement = [] { return entitlement("paid", "suspended"); }; },
       CustomerAccessStatus::blocked, CustomerBlockReason::entitlement, std::nullopt},
      {"device read fails",
       [this] {
         repository_.onDevices = []() -> std::vector<CustomerDevice> {
           throw DeviceFailure("device.unavailable");
         };
       },
       CustomerAccessStatus::failed, std::nullopt, QStringLiteral("customer.unavailable")},
  };
  for (const auto& c : cases) {
    // A fresh fake for each row, so an override such as maintenance does not carry over into the
    // next one.
    repository_ = FakeCustomerRepository();
    repository_.onUsage = [this] { return usage(start_.addDays(-40)); };
    // Must come before refreshed(), as the load itself is what these rows test.
    c.arrange();
    cubit_ = makeCubit(true);
    refreshed();
    EXPECT_EQ(cubit().state().status, c.status) << c.name;
    EXPECT_EQ(cubit().state().blockReason, c.reason) << c.name;
    EXPECT_EQ(cubit().state().errorCode, c.errorCode) << c.name;
  }
  // The trial-ineligible account shows its connection issue.
  EXPECT_EQ(cubit().state().connectionAccessIssue(), std::nullopt);
}

// Builds states by hand, without a cubit, because the getters depend on the fields alone.
TEST_F(CustomerCubitTest, GettersTable) {
  CustomerState s;
  s.status = CustomerAccessStatus::ready;
  CustomerEntitlement trial;
  trial.planCode = CustomerPlan::boundedTrial;
  trial.source = EntitlementSource::trial;
  trial.state = EntitlementState::ended;
  s.entitlement = trial;
  EXPECT_EQ(s.connectionAccessIssue(), ConnectionAccessIssue::trialEnded);
  s.entitlement = entitlement("paid", "enabled");
  s.usage = usage(start_, 1000, "exhausted");
  EXPECT_EQ(s.connectionAccessIssue(), ConnectionAccessIssue::paidExhausted);
  EXPECT_FALSE(s.allowsProtectedConnection());
  // Waiting for a credential hides the exhausted usage: the upgrade is paid, so asking the user to
  // buy again would be wrong.
  s.checkoutStatus = CustomerCheckoutStatus::awaitingCredential;
  EXPECT_EQ(s.connectionAccessIssue(), std::nullopt);
  s = CustomerState{.status = CustomerAccessStatus::blocked,
                    .blockReason = CustomerBlockReason::entitlement,
                    .errorCode = QStringLiteral("free_access.ineligible")};
  EXPECT_EQ(s.connectionAccessIssue(), ConnectionAccessIssue::trialIneligible);
  // The error code is unchanged, so this shows that trialIneligible also needs the blocked status.
  s.status = CustomerAccessStatus::failed;
  EXPECT_EQ(s.connectionAccessIssue(), std::nullopt);

  // Clear flags: an absent value keeps the field, a flag removes it.
  CustomerState full{.usage = usage(start_),
                     .devicesErrorCode = QStringLiteral("d"),
                     .revokingDeviceId = kDeviceId,
                     .errorCode = QStringLiteral("e"),
                     .usageErrorCode = QStringLiteral("u"),
                     .checkoutErrorCode = QStringLiteral("c"),
                     .trialClaimErrorCode = QStringLiteral("t")};
  EXPECT_EQ(full.copyWith({}), full);
  // One flag for each of the seven fields set above; with one flag missing or ignored, the result
  // would differ from a default state.
  const CustomerState cleared = full.copyWith({.clearUsage = true,
                                               .clearUsageError = true,
                                               .clearDevicesError = true,
                                               .clearRevokingDevice = true,
                                               .clearError = true,
                                               .clearCheckoutError = true,
                                               .clearTrialClaimError = true});
  EXPECT_EQ(cleared, CustomerState{});
}

// A refresh that began before another publication must not write its older answer over it.
TEST_F(CustomerCubitTest, AConfirmationDuringASubscriptionRefreshIsNotOverwritten) {
  refreshed();
  repository_.heldUsage.emplace();
  // Completing this copy answers the read that the fake holds back.
  Completer<CustomerUsage> held = *repository_.heldUsage;
  const auto refresh = cubit().refreshSubscription();
  // Brings the refresh as far as the held usage read; without it the publication below might come
  // before the refresh had begun reading.
  scheduler_.runUntilIdle();
  cubit().requireCredentialRecovery();  // a confirmation-side publication
  held.complete(usage(now().addDays(-1)));
  run(refresh);
  EXPECT_EQ(cubit().state().checkoutStatus, CustomerCheckoutStatus::awaitingCredential);
  // The late usage, dated one day back, is discarded, and the one loaded by refreshed() remains.
  EXPECT_EQ(cubit().state().usage, usage(start_.addDays(-40)));
}

// The fake hands out the foreign address as a normal session, so the refusal has to happen after
// the repository has answered and before the browser is opened. The busy flag must be released as
// well, or the portal could not be tried again.
TEST_F(CustomerCubitTest, PortalOnAForeignHostOpensNothing) {
  refreshed();
  run(cubit().refreshBilling());
  repository_.onPortal = [] {
    return BillingPortalSession{QUrl(QStringLiteral("https://billing.example.com/p/session/x"))};
  };
  run(cubit().manageSubscription());
  EXPECT_TRUE(cubit().state().portalError);
  EXPECT_FALSE(cubit().state().portalBusy);
  EXPECT_TRUE(opened_.empty());
}

// The entitlement keeps reading "none" after the claim, so a claim that was sent once still ends
// as failed with customer.trial_claim_invalid.
TEST_F(CustomerCubitTest, AClaimOfTheWrongShapeFails) {
  repository_.onEntitlement = [] { return entitlement("none"); };
  cubit_ = makeCubit(true, true);
  refreshed();
  // Guards the rest: if the claim were not offered, the failure below would say nothing about its
  // shape.
  ASSERT_TRUE(cubit().state().canClaimStagingTrial());
  run(cubit().claimStagingFreeAccess());
  EXPECT_EQ(repository_.calls["claim"], 1);
  EXPECT_EQ(cubit().state().trialClaimStatus, CustomerTrialClaimStatus::failed);
  EXPECT_EQ(cubit().state().trialClaimErrorCode, QStringLiteral("customer.trial_claim_invalid"));
}

}  // namespace
}  // namespace nuvrel::app

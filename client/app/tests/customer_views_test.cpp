/*
 * Checks the mappings from the customer holder's state to the view states of the screens and to
 * the input of the access gate. Both tests start from paidState() and change single fields. A
 * mapping returns a snapshot, so it has to be called again after the state changes.
 */
#include "client/app/customer_views.h"

#include <gtest/gtest.h>

#include <QTimeZone>

namespace nuvrel::app {
namespace {

// The numbers fit together, 5 used + 95 remaining = 100 allowed, with the warning at 80. Of the
// two devices one is revoked, so a plain device count and an active count give different results.
CustomerState paidState() {
  CustomerState state;
  state.status = CustomerAccessStatus::ready;
  CustomerEntitlement entitlement;
  entitlement.planCode = CustomerPlan::personalMonthlyHkd;
  entitlement.source = EntitlementSource::paid;
  entitlement.state = EntitlementState::enabled;
  state.entitlement = entitlement;
  CustomerUsage usage;
  usage.usedBytes = 5;
  usage.remainingBytes = 95;
  usage.limitBytes = 100;
  usage.warningAtBytes = 80;
  state.usage = usage;
  CustomerDevice mac;
  mac.deviceId = QStringLiteral("mac");
  CustomerDevice revoked;
  revoked.deviceId = QStringLiteral("old");
  revoked.revokedAt = QDateTime::fromSecsSinceEpoch(1, QTimeZone::utc());
  state.devices = {mac, revoked};
  return state;
}

TEST(CustomerViewsTest, TheScreensSeeTheUsageEntitlementAndPlanOfTheHolder) {
  CustomerState state = paidState();
  const view::CustomerState customer = CustomerView::map(state);
  EXPECT_EQ(customer.status, view::CustomerAccessStatus::ready);
  ASSERT_TRUE(customer.usage);
  EXPECT_EQ(customer.usage->limitBytes, 100);
  EXPECT_FALSE(customer.paidEntitlementEnded);

  const view::AccountState account = AccountView::map(state);
  ASSERT_TRUE(account.usage && account.entitlement);
  EXPECT_EQ(account.usage->warningAtBytes, 80);
  EXPECT_EQ(account.entitlement->source, view::EntitlementSource::paid);

  // Whether a checkout is pending is not taken from the customer state; the caller passes it in.
  const view::SubscriptionState subscription = SubscriptionView::map(state, true);
  ASSERT_TRUE(subscription.entitlement);
  EXPECT_EQ(subscription.entitlement->planCode, wireText(CustomerPlan::personalMonthlyHkd));
  EXPECT_TRUE(subscription.hasPendingCheckout);

  const view::DeviceListState devices = DeviceListView::map(state, QStringLiteral("mac"));
  // Revoked devices stay in the list and keep their position, so the screen has to ask isRevoked()
  // for each one.
  ASSERT_EQ(devices.devices.size(), 2U);
  EXPECT_TRUE(devices.devices[1].isRevoked());
  EXPECT_EQ(devices.thisDeviceId, QStringLiteral("mac"));

  // The source is still paid; changing the state to ended is enough to turn paidEntitlementEnded
  // on.
  state.entitlement->state = EntitlementState::ended;
  EXPECT_TRUE(CustomerView::map(state).paidEntitlementEnded);
}

TEST(CustomerViewsTest, TheGateSeesTheCheckoutPhaseActiveDevicesAndUsageProgress) {
  struct Case {
    CustomerCheckoutStatus status;
    bool inBackground;
    CheckoutPhase phase;
  };
  // One status can give two phases: confirming splits by whether the checkout runs in the
  // background. Pending has no phase of its own and becomes other.
  for (const Case& c :
       {Case{CustomerCheckoutStatus::confirming, false, CheckoutPhase::confirmingForeground},
        Case{CustomerCheckoutStatus::confirming, true, CheckoutPhase::confirmingBackground},
        Case{CustomerCheckoutStatus::pending, false, CheckoutPhase::other},
        Case{CustomerCheckoutStatus::awaitingCredential, false,
             CheckoutPhase::awaitingCredential}}) {
    CustomerState state = paidState();
    state.checkoutStatus = c.status;
    state.checkoutInBackground = c.inBackground;
    EXPECT_EQ(gateCustomer(state).access.checkout, c.phase);
  }

  CustomerState state = paidState();
  GateCustomer gate = gateCustomer(state);
  // Two devices are listed but one has a revocation time, so one counts as active.
  EXPECT_EQ(gate.activeDevices, 1);
  EXPECT_TRUE(gate.usagePresent);
  EXPECT_TRUE(gate.access.entitlementPaid);
  EXPECT_EQ(gate.access.usageLimitBytes, 100);
  EXPECT_FALSE(gate.access.minimumVersion);

  // Without usage the limit reads as 0, so usagePresent has to be checked before that number is
  // taken as a real limit. The error code shows up separately as usageErrorOrRefreshing.
  state.usage.reset();
  state.usageErrorCode = QStringLiteral("customer.unavailable");
  CustomerRelease release;
  release.minimumSupportedVersion = QStringLiteral("1.0.100");
  state.release = release;
  gate = gateCustomer(state);
  EXPECT_FALSE(gate.usagePresent);
  EXPECT_TRUE(gate.usageErrorOrRefreshing);
  EXPECT_EQ(gate.access.usageLimitBytes, 0);
  // The minimum version was empty in the first gate and appears only once the state carries a
  // release.
  EXPECT_EQ(gate.access.minimumVersion, QStringLiteral("1.0.100"));
}

}  // namespace
}  // namespace nuvrel::app

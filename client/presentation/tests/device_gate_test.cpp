/*
 * Drives the gate that decides when connections may be used, from sign-in through device setup to
 * a paid upgrade. The fixture replaces each collaborator with a lambda that reads a field or
 * records a name, so a test sets fields, triggers the gate, drains the scheduler and compares the
 * recorded order. Steps can be left pending to change the account or checkout in between, which
 * shows that the gate reads state again after waiting. A derived fixture adds the paid checkout
 * cases, with and without a native runtime.
 */
#include "client/presentation/root/device_gate.h"

#include <gtest/gtest.h>

#include "testing/screens/fake_holders.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using SignOut = view::SecureSignOutStatus;
using Startup = view::StartupSafetyStatus;

// The holders behind the gate: plain states, and every operation recorded and completed by
// hand or at once.
class DeviceGateTest : public test::ManualTimeTest {
 protected:
  // The baseline passes the gate's checks: signed in, customer ready, protected connections
  // allowed and a device id present. Each test then spoils one condition.
  DeviceGateTest() {
    customer_.access.status = view::CustomerAccessStatus::ready;
    customer_.allowsProtectedConnection = true;
    device_.deviceId = QStringLiteral("device-1");
  }

  // The getters return the fields as they are at the time of the call, so assigning a field is
  // enough for the gate to see it on its next read. Notifying the gate is a separate step that the
  // tests do themselves.
  DeviceGateCollaborators collaborators(bool runtime = true) {
    DeviceGateCollaborators c;
    c.account = [this] { return account_; };
    c.signOutStatus = [this] { return signOut_; };
    c.startupStatus = [this] { return startup_; };
    c.customer = [this] { return customer_; };
    c.device = [this] { return device_; };
    c.refreshCustomer = [this] { return calls_.add("refresh"); };
    c.refreshBilling = [this] { return calls_.add("billing"); };
    c.recoverTrialUpgradeAfterRestart = [this] { return calls_.add("trialRecovery"); };
    c.invalidateBillingAccount = [this] { calls_.add("invalidateBilling"); };
    // Returns a ready result even when other steps are held back; reconciled_ picks the outcome.
    // disconnectAndConfirm below works the same way with stopConfirmed_.
    c.reconcileProtectedConnection = [this](const QString&) {
      calls_.add("reconcile");
      return Future<bool>::ready(reconciled_);
    };
    c.requireCredentialRecovery = [this] { calls_.add("requireCredentialRecovery"); };
    c.checkPaymentConfirmation = [this](const QString& deviceId) {
      checkedDeviceId_ = deviceId;
      return calls_.add("checkPayment");
    };
    c.requireTunnelRecovery = [this] { calls_.add("requireTunnelRecovery"); };
    c.nativeRuntimeInUse = runtime;
    c.restoreLocalProvision = [this] { return calls_.add("restoreProvision"); };
    c.bootstrapDevice = [this] { return calls_.add("deviceBootstrap"); };
    c.reconcileGuestNodeSelection = [this] { return calls_.add("reconcileGuest"); };
    c.loadRoutingCatalog = [this] { return calls_.add("catalog"); };
    c.routingCatalogLoaded = [this] { return catalogLoaded_; };
    c.holdConnectionsUntilAuthorized = [this] { calls_.add("hold"); };
    c.blockConnectionsForSecureSignOut = [this] { calls_.add("block"); };
    c.allowConnectionsAfterAuthentication = [this] { calls_.add("allow"); };
    // Without a runtime the callback stays empty, so the gate must test it before calling, and
    // "restoreTunnel" is absent from those runs.
    if (runtime) c.restoreExistingConnection = [this] { return calls_.add("restoreTunnel"); };
    c.shouldResumeAfterProfileMutation = [] { return true; };
    c.disconnectAndConfirm = [this] {
      calls_.add("disconnect");
      return Future<bool>::ready(stopConfirmed_);
    };
    c.resumeAfterConfirmedProfileMutation = [this](bool resume) {
      resumed_ = resume;
      return calls_.add("resume");
    };
    // Keeps the callback the gate registers, so that a test can trigger a resume itself and see
    // when the gate withdraws it.
    c.setAuthorizedResumeRecovery = [this](std::function<Future<void>()> recovery) {
      resumeRecovery_ = std::move(recovery);
    };
    return c;
  }

  // Replaces any earlier gate and runs the start until nothing is queued. With automatic
  // completion that covers the whole bootstrap; otherwise it halts at the first pending step.
  void startGate(bool runtime = true) {
    gate_ = std::make_unique<DeviceGate>(collaborators(runtime));
    gate_->start();
    scheduler_.runUntilIdle();
  }

  int count(const char* name) const { return calls_.count(name); }

  std::optional<GateAccount> account_ = GateAccount{QStringLiteral("a"), QStringLiteral("a@x")};
  SignOut signOut_ = SignOut::idle;
  Startup startup_ = Startup::ready;
  GateCustomer customer_;
  GateDevice device_;
  app::testing::PendingCalls calls_;
  std::function<Future<void>()> resumeRecovery_;
  bool reconciled_ = true;
  bool stopConfirmed_ = true;
  bool catalogLoaded_ = false;
  // Empty means the resume step was never reached, which differs from being reached with false.
  std::optional<bool> resumed_;
  std::optional<QString> checkedDeviceId_;
  std::unique_ptr<DeviceGate> gate_;
};

// Connections are held before the tunnel is restored, and no account step follows. The resume hook
// is registered even when signed out, and dispose() has to clear it so that no callback into the
// gate is left behind.
TEST_F(DeviceGateTest, SignedOutAtStartHoldsAndRecoversTheTunnelOnly) {
  account_.reset();
  startGate();
  EXPECT_EQ(calls_.names, (std::vector<std::string>{"hold", "restoreTunnel"}));
  EXPECT_FALSE(gate_->accountBootstrapPending());
  EXPECT_TRUE(resumeRecovery_ != nullptr);
  gate_->dispose();
  EXPECT_TRUE(resumeRecovery_ == nullptr);
}

TEST_F(DeviceGateTest, ASignedInBootstrapRunsEveryStepAndAllows) {
  startGate();
  // The second hold belongs to the bootstrap itself; the first pair also occurs when signed out.
  // "allow" comes after the catalog, so connections stay held until the account, device and
  // routing steps are done, and the tunnel is restored once more after that.
  EXPECT_EQ(calls_.names,
            (std::vector<std::string>{"hold", "restoreTunnel", "hold", "refresh", "billing",
                                      "trialRecovery", "restoreProvision", "deviceBootstrap",
                                      "reconcileGuest", "catalog", "allow", "restoreTunnel"}));
  EXPECT_FALSE(gate_->accountBootstrapPending());
}

TEST_F(DeviceGateTest, ConcurrentBootstrapsShareOneRunAndOneMoreFollows) {
  calls_.autoComplete = false;
  startGate(false);
  ASSERT_TRUE(gate_->isBootstrapping());
  // Requests made during a run are merged into one follow-up, so both callers get the same future.
  // Three requests therefore cause two runs and two refreshes.
  const Future<void> second = gate_->bootstrap();
  const Future<void> third = gate_->bootstrap();
  EXPECT_EQ(second, third);
  // Set before the pending step is released, so that the steps after it finish without further
  // help.
  calls_.autoComplete = true;
  calls_.completeAll();
  scheduler_.runUntilIdle();
  calls_.completeAll();
  scheduler_.runUntilIdle();
  EXPECT_EQ(count("refresh"), 2);
  EXPECT_FALSE(gate_->isBootstrapping());
}

TEST_F(DeviceGateTest, SigningOutDuringTheDeviceBootstrapStopsBeforeTheCatalog) {
  startGate(false);
  calls_.names.clear();
  calls_.autoComplete = false;
  (void)gate_->bootstrap();
  scheduler_.runUntilIdle();
  for (int i = 0; i < 3; ++i) {  // refresh, billing, provision
    calls_.completeAll();
    scheduler_.runUntilIdle();
  }
  ASSERT_EQ(calls_.names.back(), "deviceBootstrap");
  // Only the field changes and accountChanged() is not called, so the gate has to look at the
  // account again when the device bootstrap returns. Otherwise it would go on to load the catalog
  // and allow connections for a signed-out user.
  account_.reset();
  calls_.completeAll();
  scheduler_.runUntilIdle();
  EXPECT_EQ(count("catalog"), 0);
  EXPECT_EQ(count("allow"), 0);
}

TEST_F(DeviceGateTest, ADirectSwitchInvalidatesBillingAndRaisesTheBarrier) {
  startGate(false);
  calls_.names.clear();
  const std::optional<GateAccount> a = account_;
  account_ = GateAccount{QStringLiteral("b"), QStringLiteral("b@x")};
  // Going straight from one account to another must drop the old billing data and block
  // connections, since no sign-out came between them.
  gate_->accountChanged(a, account_);
  scheduler_.runUntilIdle();
  EXPECT_EQ(count("invalidateBilling"), 1);
  EXPECT_EQ(calls_.names.at(1), "block");

  // The same change made through a signed-out state needs neither step: each notification has an
  // empty side, so neither is a direct switch.
  calls_.names.clear();
  const std::optional<GateAccount> b = account_;
  account_.reset();
  gate_->accountChanged(b, account_);
  account_ = GateAccount{QStringLiteral("c"), QStringLiteral("c@x")};
  gate_->accountChanged(std::nullopt, account_);
  scheduler_.runUntilIdle();
  EXPECT_EQ(count("invalidateBilling"), 0);
  EXPECT_EQ(count("block"), 0);
}

TEST_F(DeviceGateTest, AnUnavailableCustomerStopsBeforeTheDeviceBootstrap) {
  for (const auto& change : std::vector<std::function<void(GateCustomer&)>>{
           [](GateCustomer& c) { c.access.status = view::CustomerAccessStatus::blocked; },
           [](GateCustomer& c) {
             c.usagePresent = true;
             c.usageExhausted = true;
           }}) {
    // Resets the customer so that each change is tested alone; leftovers from the blocked case
    // would hide the exhausted one. In both cases the stored provision is still restored, and only
    // the device bootstrap is withheld.
    customer_ = GateCustomer{};
    customer_.access.status = view::CustomerAccessStatus::ready;
    customer_.allowsProtectedConnection = true;
    change(customer_);
    calls_.names.clear();
    startGate(false);
    EXPECT_EQ(count("restoreProvision"), 1);
    EXPECT_EQ(count("deviceBootstrap"), 0);
  }
}

TEST_F(DeviceGateTest, AnExpiredOfflineLeaseBlocksAndBootstrapsAgain) {
  startGate(false);
  calls_.names.clear();
  // The gate compares two snapshots, so the old one must show a usable provision for the expiry to
  // count as a loss. Blocking comes first, before the new bootstrap starts its refresh.
  GateDevice before = device_;
  before.hasUsableProvision = true;
  device_.offlineFailureCode = QStringLiteral("device.offline_lease_expired");
  gate_->deviceChanged(before, device_);
  scheduler_.runUntilIdle();
  EXPECT_EQ(calls_.names.at(0), "block");
  EXPECT_EQ(count("refresh"), 1);
}

TEST_F(DeviceGateTest, FewerDevicesAtTheLimitBootstrapAgainAndSoDoesAResume) {
  startGate(false);
  calls_.names.clear();
  device_.deviceLimitReached = true;
  GateCustomer before = customer_;
  // Dropping from 3 devices to 2 while the limit is flagged suggests a free place, so the
  // bootstrap is tried again. The names are not cleared afterwards, so the resume brings the total
  // to 2.
  before.activeDevices = 3;
  customer_.activeDevices = 2;
  gate_->customerChanged(before, customer_);
  scheduler_.runUntilIdle();
  EXPECT_EQ(count("refresh"), 1);
  run(resumeRecovery_());
  EXPECT_EQ(count("refresh"), 2);
}

// A signed-in gate whose bootstrap has run, with a paid checkout in `checkout` and a usable
// provision when `usable`.
class VerifiedUpgradeTest : public DeviceGateTest {
 protected:
  // The order matters: the gate first bootstraps, then the recorded names are cleared, and only
  // then are the checkout and provision set. The calls compared later therefore belong to the
  // upgrade alone. The provision carries the current device id, so it counts as belonging to this
  // device.
  void startPaid(bool runtime, CheckoutPhase checkout, bool usable) {
    customer_.access.entitlementPaid = true;
    startGate(runtime);
    calls_.names.clear();
    customer_.access.checkout = checkout;
    customer_.checkoutErrorCode = QStringLiteral("billing.payment_confirmed");
    device_.hasUsableProvision = usable;
    device_.provisionDeviceId = device_.deviceId;
  }
};

TEST_F(VerifiedUpgradeTest, WithARuntimeAConfirmedCheckoutAllowsOnceTheDeviceAndCatalogAreReady) {
  struct Case {
    bool usable;
    bool catalogLoaded;
    std::vector<std::string> calls;
  };
  // Only missing pieces are fetched: an unloaded catalog is loaded before allowing, a loaded one
  // is skipped. In the last row the recorded device bootstrap does not change device_, so the
  // provision is still unusable afterwards and the sequence ends there.
  for (const Case& row : std::vector<Case>{
           {true, false, {"catalog", "allow"}},
           {true, true, {"allow"}},
           // The device bootstrap left no usable provision: nothing is allowed.
           {false, false, {"deviceBootstrap"}},
       }) {
    startPaid(true, CheckoutPhase::confirmed, row.usable);
    catalogLoaded_ = row.catalogLoaded;
    GateCustomer before = customer_;
    // The move from confirming to confirmed is what starts the continuation; the test never calls
    // continueVerifiedUpgrade() directly.
    before.access.checkout = CheckoutPhase::confirmingForeground;
    gate_->customerChanged(before, customer_);
    scheduler_.runUntilIdle();
    EXPECT_EQ(calls_.names, row.calls) << row.usable << row.catalogLoaded;
    EXPECT_FALSE(gate_->isContinuingUpgrade());
  }
}

TEST_F(VerifiedUpgradeTest, WithoutARuntimeTheTunnelStopsAndEveryGapHoldsForTheCredential) {
  struct Case {
    const char* name;
    CheckoutPhase checkout;
    bool usable;
    bool stopConfirmed;
    bool reconciled;
    std::vector<std::string> calls;
    // Whether the wish to resume survives the run. It is used up once the resume step is reached,
    // and kept when the sequence ends early so that a later attempt can still restore the
    // connection.
    bool resumeKept;
  };
  for (const Case& row : std::vector<Case>{
           // Same device id and no new bootstrap: a checkout confirmed only now needs no
           // reconciliation.
           {"awaiting",
            CheckoutPhase::awaitingCredential,
            true,
            true,
            true,
            {"disconnect", "checkPayment", "allow", "resume"},
            false},
           {"confirmed",
            CheckoutPhase::confirmed,
            true,
            true,
            true,
            {"disconnect", "reconcile", "allow", "resume"},
            false},
           {"stop unconfirmed",
            CheckoutPhase::confirmed,
            true,
            false,
            true,
            {"disconnect", "requireTunnelRecovery"},
            true},
           {"no provision",
            CheckoutPhase::confirmed,
            false,
            true,
            true,
            {"disconnect", "deviceBootstrap", "requireCredentialRecovery"},
            true},
           {"not reconciled",
            CheckoutPhase::confirmed,
            true,
            true,
            false,
            {"disconnect", "reconcile", "requireCredentialRecovery"},
            true},
       }) {
    startPaid(false, row.checkout, row.usable);
    stopConfirmed_ = row.stopConfirmed;
    reconciled_ = row.reconciled;
    resumed_.reset();
    // Holds the payment check open, so that the checkout can turn confirmed before its answer
    // arrives, as the gate reads it afterwards.
    calls_.autoComplete = false;
    const Future<void> continuing = gate_->continueVerifiedUpgrade();
    scheduler_.runUntilIdle();
    // The payment check confirms the checkout; every other step completes as it is asked.
    customer_.access.checkout = CheckoutPhase::confirmed;
    calls_.autoComplete = true;
    calls_.completeAll();
    run(continuing);
    EXPECT_EQ(calls_.names, row.calls) << row.name;
    EXPECT_EQ(gate_->resumeAfterUpgrade(), row.resumeKept) << row.name;
    // Accepts an empty value for rows that end early and true for rows that resume; only an
    // explicit false fails.
    EXPECT_NE(resumed_, std::optional(false)) << row.name;
  }
  // Just the awaiting row asks for the payment check, and the id it recorded is not reset by the
  // later rows.
  EXPECT_EQ(checkedDeviceId_, QStringLiteral("device-1"));
}

TEST_F(VerifiedUpgradeTest, OneContinuationRunsAtATimeAndASignOutStopsIt) {
  startPaid(false, CheckoutPhase::awaitingCredential, true);
  calls_.autoComplete = false;
  const Future<void> first = gate_->continueVerifiedUpgrade();
  scheduler_.runUntilIdle();
  ASSERT_EQ(calls_.names, (std::vector<std::string>{"disconnect", "checkPayment"}));
  // A second request while one is running gets the same future, so the tunnel is not stopped
  // twice.
  EXPECT_EQ(gate_->continueVerifiedUpgrade(), first);
  EXPECT_EQ(count("disconnect"), 1);
  EXPECT_TRUE(gate_->resumeAfterUpgrade());

  const std::optional<GateAccount> signedIn = account_;
  account_.reset();
  gate_->accountChanged(signedIn, account_);
  EXPECT_FALSE(gate_->resumeAfterUpgrade());
  // Makes the checkout look successful, so that the sign-out is the only reason left to stop. The
  // names are cleared first, and an empty list then proves that the released payment check leads
  // to no allow or resume.
  customer_.access.checkout = CheckoutPhase::confirmed;
  calls_.names.clear();
  calls_.completeAll();
  run(first);
  EXPECT_TRUE(calls_.names.empty());
  EXPECT_FALSE(gate_->isContinuingUpgrade());
  // Signed out there is no scope to continue under.
  EXPECT_TRUE(gate_->continueVerifiedUpgrade().isReady());
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Takes the tunnel control cubit through connecting, stopping and the conditions that hold a
 * connect back. The fixture's fake tunnel and platform count calls and can be held open mid-call,
 * which lets a test place a second action inside a running one. Most tests call ready first,
 * because a new cubit holds connections until they are authorized. After each action they compare
 * the visible state with the calls that reached the fakes, and some also read the traced outcomes.
 */
#include "client/connection/tunnel_control_cubit.h"

#include <gtest/gtest.h>

#include "client/connection/tests/tunnel_control_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST_F(TunnelControlTest, ConnectsAndDisconnects) {
  ready();
  connect();
  EXPECT_EQ(state().status, TunnelStatus::connected);
  EXPECT_FALSE(state().isBusy);
  EXPECT_EQ(state().installedNodeId, kNodeA);
  EXPECT_EQ(state().connectionDuration, 0s);
  // The whole list is compared, so a second prepare would fail here as well as a wrong mode.
  EXPECT_EQ(prepared, std::vector<TunnelRoutingMode>{TunnelRoutingMode::ai});
  // The duration follows the manual clock, so 3 s of scheduler time must show as exactly 3 s.
  scheduler_.advance(3s);
  EXPECT_EQ(state().connectionDuration, 3s);
  run(cubit_->disconnect());
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  // A stop by the user clears the installed node as well as the status and the duration.
  EXPECT_EQ(state().installedNodeId, std::nullopt);
  EXPECT_EQ(state().connectionDuration, std::nullopt);
  EXPECT_EQ(tunnel_.stops, 1);
  // The platform is told that the stop was manual, besides the tunnel being stopped.
  EXPECT_EQ(platform_.manualStops, 1);
  EXPECT_EQ(traceOutcomes("connect"), std::vector<std::string>{"succeeded"});
  EXPECT_EQ(traceOutcomes("disconnect"), std::vector<std::string>{"succeeded"});
  // Every change is observed as the application status.
  bool observedConnected = false;
  // Searches the whole log, because the cubit writes other events around the status change.
  for (const auto& event : events()) {
    if (field(event, "stage") == "appStatus" && field(event, "status") == "connected") {
      observedConnected = true;
    }
  }
  EXPECT_TRUE(observedConnected);
}

TEST_F(TunnelControlTest, GuardsEndAConnectWithoutChange) {
  // Held until authorized: superseded.
  connect();
  // ready has not run yet, so the attempt ends before it reaches the tunnel.
  EXPECT_EQ(tunnel_.starts, 0);
  // Authorized but without access: the connect now fails with a message instead of being
  // superseded.
  ready(false);
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("signedDeviceAccessUnavailable"));
  build(true);
  ready();
  // A closed gate stops a connect that has passed the access check, with its own message.
  gate = false;
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("reviewWebsiteChoices"));
  gate = true;
  connect();
  connect();  // while connected
  EXPECT_EQ(tunnel_.starts, 1);
  cubit_->close();
  // A closed cubit still completes the future, so a caller waiting on it doesn't hang.
  run(cubit_->connect());
  EXPECT_EQ(tunnel_.starts, 1);
  // Six connects leave five outcomes: the one made while connected is not traced. The log outlives
  // the rebuilt cubit, so both cubits' attempts are in the list.
  EXPECT_EQ(traceOutcomes("connect"), (std::vector<std::string>{"superseded", "failed", "failed",
                                                                "succeeded", "superseded"}));
}

TEST_F(TunnelControlTest, BarriersSupersedeAndCountRaises) {
  ready();
  // Keeps the start open so that the barrier is raised in the middle of it.
  tunnel_.startHold.emplace();
  auto running = cubit_->connect();
  scheduler_.runUntilIdle();
  EXPECT_EQ(state().status, TunnelStatus::connecting);
  cubit_->holdConnectionsUntilAuthorized();
  // The start succeeds after the barrier went up. Its result must not turn the state to connected,
  // and the tunnel that came up has to be paused.
  tunnel_.startHold->complete();
  run(running);
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_GE(tunnel_.pauses, 1);
  EXPECT_EQ(traceOutcomes("connect").back(), "superseded");

  const auto before = cubit_->connectGeneration();
  cubit_->blockConnectionsForSecureSignOut();
  cubit_->blockConnectionsForSecureSignOut();
  // Raising a barrier that is already up doesn't count: two calls move the generation by one.
  EXPECT_EQ(cubit_->connectGeneration(), before + 1);

  // Allowed while a safety stop is pending: the sign-out barrier stays until it ends.
  connect();
  // Still the one start from the held connect above.
  EXPECT_EQ(tunnel_.starts, 1);
  tunnel_.stopHold.emplace();
  tunnel_.active = true;
  auto confirm = cubit_->disconnectAndConfirm();
  scheduler_.runUntilIdle();
  // Permission arrives while the stop is pending. It is not lost: the connect just below is
  // refused, but the one after the stop is confirmed goes through without a second permission.
  cubit_->allowConnectionsAfterAuthentication();
  connect();
  EXPECT_EQ(tunnel_.starts, 1);
  // The hold is released, then removed, so later stops on the fake complete by themselves.
  tunnel_.stopHold->complete();
  tunnel_.stopHold.reset();
  tunnel_.active = false;
  run(confirm);
  connect();
  EXPECT_EQ(tunnel_.starts, 2);
}

TEST_F(TunnelControlTest, ExtensionGate) {
  struct Case {
    SystemExtensionStatus status;
    bool connect;  // connect() rather than connectIfExtensionReady()
    int starts;
    int installs;
    std::optional<QString> extensionMessage;
  };
  using S = SystemExtensionStatus;
  // A missing or denied extension is installed only by connect, which then starts the tunnel;
  // connectIfExtensionReady never installs. While approval is awaited neither starts, and both
  // show the approval message. The last three statuses end without a start and without that
  // message.
  const std::vector<Case> cases = {
      {S::enabled, true, 1, 0, std::nullopt},
      {S::enabled, false, 1, 0, std::nullopt},
      {S::notInstalled, true, 1, 1, std::nullopt},
      {S::notInstalled, false, 0, 0, std::nullopt},
      {S::denied, true, 1, 1, std::nullopt},
      {S::awaitingApproval, true, 0, 0, QStringLiteral("approveExtension")},
      {S::awaitingApproval, false, 0, 0, QStringLiteral("approveExtension")},
      {S::rebootRequired, true, 0, 0, std::nullopt},
      {S::policyBlocked, false, 0, 0, std::nullopt},
      {S::unavailable, true, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.status).toStdString() + (c.connect ? " connect" : " ifReady"));
    tunnel_.reset();
    // Set before the cubit is built and made ready, so its first read sees this row's status. The
    // counters are cleared by hand because the platform fake is shared by all rows.
    platform_.extension = c.status;
    platform_.installs = 0;
    connectCancellations = 0;
    build(true);
    ready();
    run(c.connect ? cubit_->connect() : cubit_->connectIfExtensionReady());
    EXPECT_EQ(tunnel_.starts, c.starts);
    EXPECT_EQ(platform_.installs, c.installs);
    // Rows that start a tunnel make no claim about the extension message.
    if (c.starts == 0) {
      EXPECT_EQ(state().extensionMessageKey, c.extensionMessage);
    }
    // Only connect cancels the update recovery.
    EXPECT_EQ(connectCancellations, c.connect ? 1 : 0);
  }
}

TEST_F(TunnelControlTest, PendingIntentResumesOnRefreshOnlyWhenCurrentAndApproved) {
  platform_.extension = SystemExtensionStatus::awaitingApproval;
  ready();
  connect();
  // A connect that meets an unapproved extension is kept as an intent, to be resumed by a later
  // refresh.
  ASSERT_TRUE(cubit_->pendingExtensionConnectIntent().has_value());
  platform_.extension = SystemExtensionStatus::enabled;
  // Approval arrives with the gate closed: the intent is taken up again but goes through the same
  // checks as a fresh connect, so it ends with the gate's message.
  gate = false;
  run(cubit_->refreshExtensionStatus());
  scheduler_.runUntilIdle();
  EXPECT_EQ(tunnel_.starts, 0);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("reviewWebsiteChoices"));

  // The cubit has to see the waiting status again, or the next connect would start at once instead
  // of leaving an intent.
  platform_.extension = SystemExtensionStatus::awaitingApproval;
  run(cubit_->refreshExtensionStatus());
  gate = true;
  connect();
  // Raising and then lifting the barrier leaves connecting allowed, so the missing start below can
  // only be due to the stale intent.
  cubit_->holdConnectionsUntilAuthorized();  // no longer current
  cubit_->allowConnectionsAfterAuthentication();
  platform_.extension = SystemExtensionStatus::enabled;
  run(cubit_->refreshExtensionStatus());
  scheduler_.runUntilIdle();
  EXPECT_EQ(tunnel_.starts, 0);

  // The same steps with nothing in between: here the intent does resume, which shows that the two
  // cases above failed for their own reasons.
  platform_.extension = SystemExtensionStatus::awaitingApproval;
  run(cubit_->refreshExtensionStatus());
  connect();
  platform_.extension = SystemExtensionStatus::enabled;
  run(cubit_->refreshExtensionStatus());
  scheduler_.runUntilIdle();
  EXPECT_EQ(tunnel_.starts, 1);
  EXPECT_EQ(state().status, TunnelStatus::connected);
}

TEST_F(TunnelControlTest, InstallingExtensionIsPolledEverySecond) {
  platform_.extension = SystemExtensionStatus::enabled;
  platform_.installingReads.assign(5, SystemExtensionStatus::installing);
  run(cubit_->refreshExtensionStatus(true));
  // Five reads answer installing and the sixth enabled, which ends the polling.
  EXPECT_EQ(platform_.extensionReads, 6);
  EXPECT_EQ(state().extensionStatus, SystemExtensionStatus::enabled);
}

TEST_F(TunnelControlTest, DisconnectAndConfirmAndResume) {
  ready();
  // Both statuses of the operating system count as stopped; only the connected one further down
  // leaves the stop unconfirmed.
  for (const char* os : {"disconnected", "failed"}) {
    platform_.osStatus = QString::fromLatin1(os);
    EXPECT_TRUE(run(cubit_->disconnectAndConfirm())) << os;
  }
  platform_.osStatus = QStringLiteral("connected");
  EXPECT_FALSE(run(cubit_->disconnectAndConfirm()));
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("confirmTunnelStoppedFailed"));

  platform_.osStatus = QStringLiteral("disconnected");
  tunnel_.stopHold.emplace();
  auto pending = cubit_->disconnectAndConfirm();
  scheduler_.runUntilIdle();
  // The stop has not been confirmed yet, but the answer is already that a resume is wanted.
  EXPECT_TRUE(cubit_->shouldResumeAfterProfileMutation());
  const auto started = scheduler_.now();
  run(cubit_->resumeAfterConfirmedProfileMutation(true));
  // With the earlier stop still held, the resume gives up after exactly 10 s and shows an error
  // instead of starting over it.
  EXPECT_EQ(scheduler_.now() - started, 10s);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("tunnelPreviousFinishing"));
  tunnel_.stopHold->complete();
  tunnel_.stopHold.reset();
  EXPECT_TRUE(run(pending));
  // Once the stop has ended, the same call connects, so the earlier timeout leaves nothing behind
  // that blocks it.
  run(cubit_->resumeAfterConfirmedProfileMutation(true));
  EXPECT_EQ(state().status, TunnelStatus::connected);
}

// A secure sign-out's stop right after other stops began (a disconnect's, a pause a
// bootstrap's hold started): it confirms once those have settled, not while they still run.
TEST_F(TunnelControlTest, AConfirmedStopWaitsForTheStopsAlreadyRunning) {
  ready();
  connect();
  platform_.osStatus = QStringLiteral("disconnected");
  // Set before the barrier is raised, so the safety stop which that triggers is the one held open.
  tunnel_.stopHold.emplace();
  cubit_->blockConnectionsForSecureSignOut();
  scheduler_.runUntilIdle();
  ASSERT_EQ(tunnel_.pauses, 1) << "the block's safety stop runs";
  // The completer is moved out before the hold is cleared. The first stop still depends on it,
  // while a stop begun by the confirmation runs without a hold, so only the earlier one can keep
  // the confirmation waiting.
  Completer<void> earlier = std::move(*tunnel_.stopHold);
  tunnel_.stopHold.reset();
  auto confirm = cubit_->disconnectAndConfirm();
  scheduler_.runUntilIdle();
  EXPECT_FALSE(confirm.isReady()) << "the earlier stop still runs";
  earlier.complete();
  EXPECT_TRUE(run(confirm));
  EXPECT_FALSE(state().errorMessageKey.has_value());
}

// A sign-out confirmed while the user's disconnect still waits for the host: the confirmation
// waits for that stop to end instead of failing at once, and only a stop still running after
// the wait leaves the tunnel unconfirmed.
TEST_F(TunnelControlTest, DisconnectAndConfirmWaitsForAUserStopStillRunning) {
  ready();
  platform_.osStatus = QStringLiteral("disconnected");
  connect();
  // A hold of its own for the user's full stop, apart from stopHold, which the other tests use.
  tunnel_.fullStopHold.emplace();
  auto disconnecting = cubit_->disconnect(true);
  scheduler_.runUntilIdle();
  auto confirm = cubit_->disconnectAndConfirm();
  // Shorter than kPendingStopWait, so the confirmation must still be waiting, neither failed nor
  // done.
  scheduler_.advance(3s);
  EXPECT_FALSE(confirm.isReady());
  tunnel_.fullStopHold->complete();
  tunnel_.fullStopHold.reset();
  // The fake reports the end of the tunnel separately from completing the stop call.
  tunnel_.emitChange(TunnelStatus::disconnected);
  EXPECT_TRUE(run(confirm));
  run(disconnecting);
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().errorMessageKey, std::nullopt);

  connect();
  tunnel_.fullStopHold.emplace();
  auto stuck = cubit_->disconnect(true);
  scheduler_.runUntilIdle();
  const auto started = scheduler_.now();
  EXPECT_FALSE(run(cubit_->disconnectAndConfirm()));
  // Exactly the allowed wait: giving up sooner would fail sign-outs that only needed time.
  EXPECT_EQ(scheduler_.now() - started, TunnelControlCubit::kPendingStopWait);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("confirmTunnelStoppedFailed"));
  // Released at the end so that the user's disconnect, still open, can finish within the test.
  tunnel_.fullStopHold->complete();
  tunnel_.fullStopHold.reset();
  run(stuck);
}

TEST_F(TunnelControlTest, AccessLossPausesAndClearsTheInstalledNode) {
  std::function<void(std::optional<bool>)> push;
  // Keeps the callback for later and delivers true at once, so access is already resolved when the
  // call returns.
  cubit_->monitorAccessAvailability([&push](auto onValue) {
    push = onValue;
    onValue(true);
    return Subscription();
  });
  // A cubit takes one access feed; a second call throws instead of replacing the first.
  EXPECT_THROW(cubit_->monitorAccessAvailability([](auto) { return Subscription(); }), StateError);
  cubit_->allowConnectionsAfterAuthentication();
  run(cubit_->refreshExtensionStatus());
  connect();
  // An empty value means that access is not known at the moment. The tunnel stays up; only a
  // definite false below takes it down.
  push(std::nullopt);
  EXPECT_FALSE(state().accessResolved);
  EXPECT_EQ(state().status, TunnelStatus::connected);
  push(false);
  scheduler_.runUntilIdle();
  // Lost access pauses the tunnel once, and the node is cleared so that a new connect needs access
  // again.
  EXPECT_EQ(tunnel_.pauses, 1);
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().installedNodeId, std::nullopt);
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("signedDeviceAccessUnavailable"));
}

TEST_F(TunnelControlTest, StoredModeIsReadBeforeConnectAndManualChoiceWins) {
  // Seeded before the cubit is built, so the stored mode is there for its first read.
  store_.seed(QString::fromLatin1(NativeRoutingPreferences::kModeKey), QStringLiteral("full"));
  build(true);
  ready();
  EXPECT_EQ(state().routingMode, TunnelRoutingMode::full);
  run(cubit_->selectRoutingMode(TunnelRoutingMode::ai));
  // The choice is written to the store at once, without waiting for a connect.
  EXPECT_EQ(std::get<QString>(store_.entries().at(NativeRoutingPreferences::kModeKey)),
            QStringLiteral("ai"));
  connect();
  EXPECT_EQ(prepared.back(), TunnelRoutingMode::ai);
  run(cubit_->selectRoutingMode(TunnelRoutingMode::full));  // ignored while connected
  EXPECT_EQ(state().routingMode, TunnelRoutingMode::ai);
}

TEST_F(TunnelControlTest, WithoutARuntime) {
  // Without a native runtime there is nothing to adopt, so the restore must not ask, yet
  // connecting still works.
  build(false);
  EXPECT_FALSE(state().hasNativeRuntime);
  ready();
  run(cubit_->restoreExistingConnection());
  EXPECT_EQ(adoptions, 0);
  connect();
  EXPECT_EQ(state().status, TunnelStatus::connected);
  // Assigned directly instead of through emitChange, so the cubit isn't notified and can learn of
  // it only by reading the tunnel's status on wake.
  tunnel_.status_ = TunnelStatus::reconnecting;
  run(cubit_->handleSystemEvent(TunnelSystemEvent::wake,
                                [](TunnelSystemEvent) { return Future<void>::ready(); }));
  EXPECT_EQ(state().status, TunnelStatus::reconnecting);
}

}  // namespace
}  // namespace nuvrel::app

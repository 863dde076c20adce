// The native connection methods of the authentication channel, from the call to the reply.
#include <gtest/gtest.h>

#include "host/native_runtime/tests/lock_holding_child.h"
#include "host/native_runtime/tests/native_operation_fixture.h"
#include "host/native_runtime/tests/native_task_channel.h"
#include "host/secure_storage/native_connection_metadata_store.h"

namespace nuvrel::host::testing {
namespace {

using namespace std::chrono_literals;

// Calls the native connection methods through the channel and compares each reply as text: a
// boolean as "true" or "false", a failure as its code, a bar and its message. The base fixture has
// already installed and connected a tunnel and emptied the event log, so tests about starting take
// that tunnel down first. Calls within a test share the journal, the scripted provider and the
// virtual clock, so a reply depends on the state left by the calls before it.
constexpr const char* kStopUnavailable =
    "connection.stop_unavailable|The tunnel stop could not be confirmed.";
constexpr const char* kUnavailable =
    "connection.native_unavailable|The connection operation could not be completed.";
constexpr const char* kConflict = "vpn.conflict|Stop the other Nuvrel app before connecting.";

class NativeConnectionTasksTest : public NativeOperationTest {
 protected:
  Future<Value> invoke(const std::string& method, ValueMap more = {}) {
    return channel.invoke(method, NativeTaskChannel::withIntent(intent, std::move(more)));
  }
  Future<Value> invokeSwitch() { return channel.invoke("stopNativeSwitch", switching.toValue()); }
  std::string outcome(const Future<Value>& reply) {
    // Driving the reply through run() moves virtual time forward, so an operation that waits for a
    // timeout ends here without real waiting.
    return NativeTaskChannel::outcome([this](const Future<Value>& f) { return run(f); }, reply);
  }

  // The callable builds the dependencies from the fixture's current members, and the channel sits
  // in the derived class, so the gate, clock and provider it uses are built before it and outlive
  // it.
  NativeTaskChannel channel{*auth, [this] { return dependencies(); }, vpn.service(), bundle,
                            scheduler};
};

TEST_F(NativeConnectionTasksTest, ConnectionFailuresGetTheReplyOfTheirRow) {
  stopDirectly();
  // A set value overrides the probe of the lock file; the reset below returns to the real probe,
  // or the later starts would meet this conflict too.
  environmentLockHeld = true;
  EXPECT_EQ(outcome(invoke("startNativeConnection")), kConflict);
  environmentLockHeld.reset();

  vpn.setFailedStartShowsDisconnecting(false);
  ScriptedProviderBehavior failing;
  failing.start = ScriptedProviderBehavior::Start::kFail;
  vpn.setBehavior(failing);
  EXPECT_EQ(outcome(invoke("startNativeConnection")), "connection.native_start_failed|");

  vpn.ignoreStarts(true);
  EXPECT_EQ(outcome(invoke("startNativeConnection")), "connection.native_start_pending|");
  vpn.ignoreStarts(false);

  vpn.setBehavior(holding());
  const Future<Value> overtaken = invoke("startNativeConnection");
  // Half a second of virtual time lets the start reach the held provider. The stop is then written
  // straight into the journal, and the waiting start has to notice it there and answer as
  // cancelled.
  runFor(500ms);
  requestStop();
  EXPECT_EQ(outcome(overtaken), "connection.cancelled|");
  vpn.completeHeldStarts();
  settle();

  vpn.failLoads(VpnError(VpnErrorCode::kConfigurationReadWriteFailed, QStringLiteral("secret")));
  EXPECT_EQ(outcome(invoke("repairStoppingNativeConnection")), kUnavailable)
      << "a failure's own text stays in the host";
  vpn.failLoads(std::nullopt);

  // A broken install document: the operation's reply, not the channel's storage error.
  putFile(NativeConnectionMetadataStore::kInstallKey, "{");
  EXPECT_EQ(outcome(invoke("installNativeConnection", {{"configJSON", config}})), kUnavailable);
}

TEST_F(NativeConnectionTasksTest, StopFailuresGetTheStopReply) {
  // The load failure stays set for the whole test, so it meets the four methods in the loop and
  // the switch stop after it.
  vpn.failLoads(VpnError(VpnErrorCode::kConfigurationReadWriteFailed));
  // Recovery first: once the stop is recorded it no longer gets as far as the load.
  for (const char* method : {"enableNativeRecovery", "pauseNativeConnection",
                             "stopNativeConnection", "retireNativeConnection"}) {
    EXPECT_EQ(outcome(invoke(method)), kStopUnavailable) << method;
  }
  // With no switch recorded the method answers false, as BooleansAreRepliedUnchanged shows, so a
  // record is needed to get as far as the failure.
  recordSwitch();
  EXPECT_EQ(outcome(invokeSwitch()),
            "connection.stop_unavailable|The source tunnel stop could not be confirmed.");
}

TEST_F(NativeConnectionTasksTest, BooleansAreRepliedUnchanged) {
  EXPECT_EQ(outcome(invoke("retireNativeConnection")), "false") << "nothing to retire";
  EXPECT_EQ(outcome(invokeSwitch()), "false") << "no switch recorded";
  EXPECT_EQ(outcome(invoke("enableNativeRecovery")), "true");
  EXPECT_EQ(outcome(invoke("stopNativeConnection")), "true");
  // From here the order matters: with the stop recorded, the stopping repair has work and the
  // ordinary repair has none, and the retirement that answered false at the top now answers true.
  EXPECT_EQ(outcome(invoke("repairStoppingNativeConnection")), "true");
  EXPECT_EQ(outcome(invoke("repairNativeConnection")), "false");
  EXPECT_EQ(outcome(invoke("retireNativeConnection")), "true");
  EXPECT_EQ(channel.recoveryCancels, 3) << "stop and both retirements";
}

TEST_F(NativeConnectionTasksTest, TheReplyComesOnceTheOperationHasEnded) {
  restartWith(lingering());
  const Future<Value> paused = invoke("pauseNativeConnection");
  runFor(5s);
  // The cancel is counted while the reply is still pending, so it does not wait for the
  // disconnect.
  EXPECT_EQ(channel.recoveryCancels, 1);
  EXPECT_FALSE(paused.isReady()) << "still waiting for the disconnect";
  vpn.completeHeldStops();
  EXPECT_EQ(outcome(paused), "true");
}

TEST_F(NativeConnectionTasksTest, AStopRefusedByTheGateAnswersFalseAtOnceAfterTheCancel) {
  // The channel's dependencies point to this same gate, so holding its lease makes the operation
  // find it taken.
  const std::optional<NativeTunnelMutationGate::Lease> held = gate.tryAcquire();
  const auto began = scheduler.now();
  EXPECT_EQ(outcome(invoke("stopNativeConnection")), "false");
  EXPECT_EQ(elapsedSeconds(began), 0.0);
  EXPECT_EQ(channel.recoveryCancels, 1) << "the update recovery was cancelled all the same";
  EXPECT_FALSE(journal().readNativeInstallRecord()->isStopRequested());
  gate.release(*held);
}

TEST_F(NativeConnectionTasksTest, OnlyATextAttemptIdReachesTheStart) {
  struct Case {
    Value attempt;
    bool passed;
  };
  for (const Case& c :
       {Case{Value(7), false}, Case{Value("5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f"), true}}) {
    // The second round would otherwise find the tunnel of the first still running. Clearing the
    // events afterwards leaves exactly one start to count per round.
    stopDirectly();
    vpn.clearEvents();
    EXPECT_EQ(outcome(invoke("startNativeConnection", {{"diagnosticAttemptId", c.attempt}})),
              "true");
    const std::vector<VpnEvent> started = vpn.events(VpnEvent::Kind::kStart);
    ASSERT_EQ(started.size(), 1U);
    // The number 7 is dropped without failing the start, while the text id arrives in the start
    // options.
    EXPECT_EQ(started.front().options->contains("diagnosticAttemptId"), c.passed);
  }
}

TEST_F(NativeConnectionTasksTest, AStartLeaseOfAnotherProcessConflicts) {
  stopDirectly();
  { AppleTunnelStartLease create(leasePath); }
  // The scope above creates the lease file and lets go of it, so the child process can take the
  // lock and keep it during the call.
  LockHoldingChild child(leasePath);
  EXPECT_EQ(outcome(invoke("startNativeConnection")), kConflict);
  EXPECT_EQ(starts(), 0U);
}

}  // namespace
}  // namespace nuvrel::host::testing

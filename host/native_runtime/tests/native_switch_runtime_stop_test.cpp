// NativeSwitchRuntime: the frame every later operation runs in, stop and the switch-source stop.
#include <gtest/gtest.h>

#include "host/native_runtime/tests/native_operation_fixture.h"
#include "host/secure_storage/native_switch_journal.h"

namespace nuvrel::host::testing {
namespace {

using namespace std::chrono_literals;

// Each test here runs once per operation in the list below and checks what they have in common:
// validation, the gate, cancellation and giving the lease back.
class NativeFrameTest : public NativeOperationTest, public ::testing::WithParamInterface<Op> {
 protected:
  // Brings the install to where the operation answers true, and answers it once, so that
  // a repeat answers true again.
  void SetUp() override {
    NativeOperationTest::SetUp();
    // Some operations answer true only after another one: a switch stop needs a recorded switch,
    // retiring and the stopping repair need a stop, and the plain repair needs a pause.
    switch (GetParam()) {
      case Op::kSwitchStop:
        recordSwitch();
        break;
      case Op::kRetire:
      case Op::kRepairStopping:
        ASSERT_TRUE(perform(Op::kStop));
        break;
      case Op::kRepair:
        ASSERT_TRUE(perform(Op::kPause));
        break;
      default:
        break;
    }
    ASSERT_TRUE(perform(GetParam()));
    // The preparation produced events of its own; without this the tests that expect no events
    // would fail.
    vpn.clearEvents();
  }
  // Takes the lease and hands it straight back, so that the test can go on performing operations
  // afterwards.
  void expectGateFree() {
    const std::optional<NativeTunnelMutationGate::Lease> lease = gate.tryAcquire();
    EXPECT_TRUE(lease) << "the lease was given back";
    if (lease) gate.release(*lease);
  }
};

TEST_P(NativeFrameTest, AnInvalidIntentThrowsAndTouchesNothing) {
  const auto before = snapshot();
  // Both intents are spoiled because the parameter decides which of them the operation works on.
  intent.operationId = QStringLiteral("not-an-id");
  switching.sourceOperationId = QStringLiteral("not-an-id");
  EXPECT_AUTH_FAILURE(perform(GetParam()), kInvalid);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(vpn.events().empty());
  expectGateFree();
}

TEST_P(NativeFrameTest, ACancelledRuntimeOrAHeldGateAnswersFalseAndTouchesNothing) {
  const auto before = snapshot();
  {
    const std::optional<NativeTunnelMutationGate::Lease> held = gate.tryAcquire();
    EXPECT_FALSE(perform(GetParam())) << "gate held";
    // Released before the cancellation, so that the second false has the cancellation as its only
    // cause.
    gate.release(*held);
  }
  cancellation.cancel();
  EXPECT_FALSE(perform(GetParam())) << "cancelled";
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(vpn.events().empty());
}

// Goes through three ways out, a true answer, a false one and an exception, and looks at the gate
// after each. A leaked lease would make every later operation answer false.
TEST_P(NativeFrameTest, TheLeaseIsGivenBackOnEveryWayOut) {
  EXPECT_TRUE(perform(GetParam()));
  expectGateFree();

  const StoredNativeInstallIntent own = intent;
  // As with the invalid intent, both are changed so that the operation meets one that does not
  // match the journal, whichever it reads.
  intent.configurationRevision = 9;
  switching.requestId = requestId('Q');
  EXPECT_FALSE(perform(GetParam())) << "another intent";
  expectGateFree();

  intent = own;
  switching = switchIntent();
  // Makes loading the profiles fail, which leaves the operation through an exception instead of an
  // answer.
  vpn.failLoads(VpnError(VpnErrorCode::kConfigurationReadWriteFailed));
  EXPECT_THROW(perform(GetParam()), VpnError);
  vpn.failLoads(std::nullopt);
  expectGateFree();
}

TEST_P(NativeFrameTest, ARuntimeCancelledByTheEndAnswersFalse) {
  // The repeat reads the journal as often as the next run will; that run is cancelled at its
  // last read, when nothing is left for the body to check.
  const int before = journalStore->reads;
  ASSERT_TRUE(perform(GetParam()));
  const int reads = journalStore->reads - before;
  // With no reads at all the hook below would not fire and the cancellation would not be tested.
  ASSERT_GT(reads, 0);
  int seen = 0;
  journalStore->onRead = [&] {
    // If the repeat made four reads, the fourth read of this run cancels. The body has then passed
    // its checks, and only a look at the cancellation after it can turn the answer into false.
    if (++seen == reads) cancellation.cancel();
  };
  EXPECT_FALSE(perform(GetParam()));
  // The hook refers to local variables of this test and must not outlive them.
  journalStore->onRead = nullptr;
  // Equal counts prove that the cancellation fell on the last read and not somewhere earlier.
  EXPECT_EQ(seen, reads);
  expectGateFree();
}

INSTANTIATE_TEST_SUITE_P(Operations, NativeFrameTest,
                         ::testing::Values(Op::kStop, Op::kSwitchStop, Op::kPause, Op::kRecovery,
                                           Op::kRetire, Op::kRepair, Op::kRepairStopping),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

using NativeStopTest = NativeOperationTest;

TEST_F(NativeStopTest, AStopIsRecordedAndConfirmed) {
  EXPECT_TRUE(perform(Op::kStop));
  EXPECT_EQ(ownStatus(), VpnStatus::kDisconnected);
  // On demand has to be off as well, or the system could bring the tunnel up again after the stop.
  EXPECT_FALSE(ownProfile().onDemandEnabled);
  EXPECT_TRUE(journal().readNativeInstallRecord()->isStopRequested());
  EXPECT_EQ(stops(), 1U);
}

TEST_F(NativeStopTest, ASecondStopWhileTheFirstWaitsAnswersFalseAtOnce) {
  // The tunnel will stay in disconnecting after a stop, which keeps the first stop waiting.
  restartWith(lingering());
  const Future<bool> first = begin(Op::kStop);
  runFor(1s);
  ASSERT_FALSE(first.isReady());
  ASSERT_EQ(ownStatus(), VpnStatus::kDisconnecting);
  const auto began = scheduler.now();
  EXPECT_FALSE(perform(Op::kStop));
  // The second stop neither queues behind the first nor waits for the tunnel; no scheduler time
  // passes.
  EXPECT_EQ(elapsedSeconds(began), 0.0);
  vpn.completeHeldStops();
  EXPECT_TRUE(run(first));
}

TEST_F(NativeStopTest, AStopAlreadyRecordedIsNotWrittenAgainAndStillConfirms) {
  requestStop();
  const int writes = journalStore->writes;
  EXPECT_TRUE(perform(Op::kStop));
  // The stop request was already in the journal, so the repeat confirms the tunnel's state without
  // another write.
  EXPECT_EQ(journalStore->writes, writes);
  EXPECT_EQ(ownStatus(), VpnStatus::kDisconnected);
}

TEST_F(NativeStopTest, AProfileTheUserRemovedIsStoppedButOneOfTheOtherEnvironmentIsNot) {
  // With no profile left there is nothing that could run, so the stop counts as done and is still
  // recorded.
  removeOwnProfile();
  EXPECT_TRUE(perform(Op::kStop));
  EXPECT_TRUE(journal().readNativeInstallRecord()->isStopRequested());

  saveForeignProfile();
  EXPECT_FALSE(perform(Op::kStop));
}

TEST_F(NativeStopTest, OnlyTheOneProfileOfTheOperationIsStopped) {
  // The copy carries the same operation id, so the profile to stop is ambiguous and neither is
  // touched.
  const auto copy = saveProfile(ownProfile());
  EXPECT_FALSE(perform(Op::kStop)) << "two profiles of the operation";
  EXPECT_FALSE(perform(Op::kSwitchStop)) << "no switch recorded";
  // Removes the first reason for refusal, so that the next false can only come from the duplicate.
  recordSwitch();
  EXPECT_FALSE(perform(Op::kSwitchStop)) << "two profiles of the source";
  vpn.userRemoveProfile(copy->profileId(), [](std::optional<VpnError>) {});
  settle();

  // Now a single profile is left, but it names another operation, so it must be left running.
  run(userEdit(ownManager()->profileId(), [](VpnProfileConfiguration& profile) {
    profile.protocol->providerConfiguration->set(kNativeOperationIdKey, kOtherOperation);
  }));
  EXPECT_FALSE(perform(Op::kStop)) << "another operation's profile";
  EXPECT_FALSE(perform(Op::kSwitchStop)) << "another operation's profile";
  EXPECT_EQ(stops(), 0U);
  EXPECT_EQ(ownStatus(), VpnStatus::kConnected);
}

TEST_F(NativeStopTest, ADisconnectedTunnelHasItsRulesClearedAndConfirms) {
  stopDirectly();
  run(userEdit(ownManager()->profileId(), [](VpnProfileConfiguration& profile) {
    profile.onDemandRules = {
        {VpnOnDemandRule::Action::kDisconnect, VpnOnDemandRule::InterfaceType::kWiFi}};
  }));
  vpn.clearEvents();
  EXPECT_TRUE(perform(Op::kStop));
  EXPECT_TRUE(ownProfile().onDemandRules.empty());
  // The tunnel was down already, so clearing the rules is all that is needed and no stop is sent.
  EXPECT_EQ(stops(), 0U);
}

TEST_F(NativeStopTest, AStopNotDoneWithinThirtySecondsIsNotConfirmed) {
  restartWith(lingering());
  ASSERT_TRUE(perform(Op::kRecovery));
  const auto began = scheduler.now();
  EXPECT_FALSE(perform(Op::kStop));
  EXPECT_NEAR(elapsedSeconds(began), 30.0, 0.11);
  // The profile was changed before the wait, so on demand stays off even though the stop could not
  // be confirmed.
  EXPECT_FALSE(ownProfile().onDemandEnabled);
  EXPECT_TRUE(ownProfile().onDemandRules.empty());
  vpn.completeHeldStops();
}

TEST_F(NativeStopTest, AJournalReplacedDuringTheWaitAnswersFalse) {
  restartWith(lingering());
  const Future<bool> stopping = begin(Op::kStop);
  runFor(1s);
  ASSERT_FALSE(stopping.isReady());
  // Another operation's record takes the place of the awaited one, and the wait ends in false
  // while the tunnel is still disconnecting.
  journal().writeInstallRecord(record(installIntent(kOtherOperation, 1)));
  EXPECT_FALSE(run(stopping));
  vpn.completeHeldStops();
}

using NativeSwitchStopTest = NativeOperationTest;

TEST_F(NativeSwitchStopTest, TheSourceIsStoppedAndTheSwitchMarked) {
  recordSwitch();
  EXPECT_TRUE(perform(Op::kSwitchStop));
  EXPECT_EQ(ownStatus(), VpnStatus::kDisconnected);
  EXPECT_TRUE(journal().readNativeSwitchRecord()->stopped);
  // The two stops are recorded separately: a switch marks its own record and leaves the install
  // without a stop request.
  EXPECT_FALSE(journal().readNativeInstallRecord()->isStopRequested());
}

TEST_F(NativeSwitchStopTest, ASwitchOfAnEarlierSessionAnswersFalseBeforeTheGate) {
  recordSwitch();
  signInAs(QStringLiteral("user-2"));
  const std::optional<NativeTunnelMutationGate::Lease> held = gate.tryAcquire();
  // Asked once with the gate held and once with it free, so the held gate is not what explains the
  // refusal.
  EXPECT_FALSE(perform(Op::kSwitchStop));
  gate.release(*held);
  EXPECT_FALSE(perform(Op::kSwitchStop));
  EXPECT_TRUE(vpn.events().empty()) << "no profile was even loaded";
  EXPECT_FALSE(journal().readNativeSwitchRecord()->stopped);
}

TEST_F(NativeSwitchStopTest, ASwitchCancelledDuringTheStopIsMarkedStoppedAndAnswersFalse) {
  recordSwitch();
  restartWith(lingering());
  const Future<bool> stopping = begin(Op::kSwitchStop);
  runFor(1s);
  ASSERT_FALSE(stopping.isReady());
  // Withdraws the switch while its stop is waiting for the tunnel, before the held stop is
  // completed.
  ASSERT_TRUE(NativeSwitchJournal(*auth).cancelNativeSwitchIntent(switching));
  vpn.completeHeldStops();
  EXPECT_FALSE(run(stopping));
  EXPECT_EQ(ownStatus(), VpnStatus::kDisconnected);
  const std::optional<StoredNativeSwitchRecord> stored = journal().readNativeSwitchRecord();
  ASSERT_TRUE(stored);
  // The tunnel really did stop, so that is recorded beside the cancellation although the caller
  // gets false.
  EXPECT_TRUE(stored->stopped);
  EXPECT_TRUE(stored->isCancelled());
}

}  // namespace
}  // namespace nuvrel::host::testing

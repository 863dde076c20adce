// NativeSwitchRuntime: start, its confirmation and the failure resolution.
#include <gtest/gtest.h>

#include <ostream>

#include "host/native_runtime/native_tunnel_waits.h"
#include "host/native_runtime/tests/lock_holding_child.h"
#include "host/native_runtime/tests/native_runtime_harness.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_material.h"

namespace nuvrel::host::testing {
namespace {

using namespace std::chrono_literals;

// Every letter is lower case on purpose: the same id in upper case is one of the malformed ones in
// AMalformedAttemptIdIsLeftOut.
constexpr const char* kAttempt = "5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f";

// What a start can end in, folded from its return value and two exception types into one
// comparable value. The order is that of kNames below, which is indexed by the enumerator, so a
// new value needs its name at the same position.
enum class Outcome { kTrue, kFalse, kConflict, kFailed, kPending, kCancelled };

// Lets a failed expectation print a word instead of a number; kPending has the value 4 and so
// prints "pending".
std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  static const char* const kNames[] = {"true",   "false",   "conflict",
                                       "failed", "pending", "cancelled"};
  return out << kNames[static_cast<int>(outcome)];
}

ScriptedProviderBehavior starting(ScriptedProviderBehavior::Start start) {
  ScriptedProviderBehavior behavior;
  behavior.start = start;
  return behavior;
}

// Every test begins with a finished install and an empty event list, so starts() counts from zero.
// It counts direct starts of the profile too, not just those of the runtime.
class NativeStartTest : public NativeRuntimeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run(runtime()->install(intent, config)));
    vpn.clearEvents();
  }
  // Returns the start while it is still under way, so that a test can advance the scheduler and
  // change something before the confirmation arrives.
  Future<bool> startLater(std::optional<Value> attempt = Value(kAttempt)) {
    return runtime()->start(intent, std::move(attempt));
  }
  // Runs the start to its end and folds the result. A configuration error has to be of kind
  // kConflict; another kind is reported as a test failure, and exceptions of other types pass
  // through to the caller.
  Outcome outcomeOf(const Future<bool>& started) {
    try {
      return run(started) ? Outcome::kTrue : Outcome::kFalse;
    } catch (const NativeTunnelConfigurationError& error) {
      EXPECT_EQ(error.kind(), NativeTunnelConfigurationError::Kind::kConflict);
      return Outcome::kConflict;
    } catch (const NativeTunnelStartFailure& failure) {
      switch (failure.kind()) {
        case NativeTunnelStartFailure::Kind::kFailed:
          return Outcome::kFailed;
        case NativeTunnelStartFailure::Kind::kPending:
          return Outcome::kPending;
        case NativeTunnelStartFailure::Kind::kCancelled:
          break;
      }
      // Reached by the kCancelled case through its break, which also gives the function a result
      // after the switch.
      return Outcome::kCancelled;
    }
  }
  Outcome start(std::optional<Value> attempt = Value(kAttempt)) {
    return outcomeOf(startLater(std::move(attempt)));
  }
  // Starts a profile directly, as the other edition or the user would.
  void startDirectly(const std::shared_ptr<VpnManager>& manager) {
    // Goes straight to the connection, past the checks and the confirmation wait of the runtime.
    manager->connection()->startTunnel();
    settle();
  }
  // Rewrites the install record while a start waits for its confirmation.
  void changeRecord(const std::function<void(StoredNativeInstallRecord&)>& change) {
    // Reads, edits and writes back the whole record, so it needs an install to be present. The
    // fields that the change leaves alone keep their values.
    StoredNativeInstallRecord record = *journal().readNativeInstallRecord();
    change(record);
    journal().writeInstallRecord(record);
  }

  std::string config = routingFixture("sing_box_ai.json");
  // Tests edit this before they call start, and startLater passes its value at that moment. SetUp
  // has already installed the unedited intent, so an edit makes the two differ.
  StoredNativeInstallIntent intent = installIntent(kOperation, 3, "ai");
};

TEST_F(NativeStartTest, ATunnelThatComesUpIsConfirmed) {
  EXPECT_EQ(start(), Outcome::kTrue);
  EXPECT_EQ(ownStatus(), VpnStatus::kConnected);
  const auto started = vpn.events(VpnEvent::Kind::kStart);
  ASSERT_EQ(started.size(), 1U);
  const ValueMap& options = started.front().options.value();
  // Exactly the attempt id and the material go to the provider; an additional option would fail
  // here.
  EXPECT_EQ(options.size(), 2U);
  EXPECT_EQ(options.at("diagnosticAttemptId").asString(), kAttempt);
  const Value& transfer = options.at("nuvrelNativeMaterialTransfer");
  ASSERT_TRUE(transfer.isBytes());
  // The installed configuration travels as bytes inside the start options, together with its
  // operation and generation, and must decode to what was installed.
  EXPECT_EQ(PacketTunnelMaterial::fromTransfer(transfer.asBytes()),
            (PacketTunnelMaterial{1, intent.operationId, intent.generation, config}));
  EXPECT_TRUE(gate.tryAcquire()) << "the gate lease was given back";
  // Taking the start lease on the same path is the check itself: an exception from this
  // constructor would fail the test.
  AppleTunnelStartLease free(leasePath);
}

// An id that is missing, not a string or in upper case does not stop the tunnel from starting;
// just the option is dropped.
TEST_F(NativeStartTest, AMalformedAttemptIdIsLeftOut) {
  for (const std::optional<Value>& attempt :
       {std::optional<Value>(), std::optional(Value(7)),
        std::optional(Value("5F0C4A5E-0A3B-4C1D-8E2F-1A2B3C4D5E6F"))}) {
    vpn.clearEvents();
    EXPECT_EQ(start(attempt), Outcome::kTrue);
    const auto started = vpn.events(VpnEvent::Kind::kStart);
    ASSERT_EQ(started.size(), 1U);
    EXPECT_FALSE(started.front().options->contains("diagnosticAttemptId"));
    // Without this stop the next round would find the tunnel up, send no start, and leave no event
    // to inspect.
    ownManager()->connection()->stopTunnel();
    settle();
  }
}

TEST_F(NativeStartTest, ATunnelAlreadyUpOrComingUpIsNotStartedAgain) {
  EXPECT_EQ(start(), Outcome::kTrue);
  EXPECT_EQ(start(), Outcome::kTrue);
  // The second call answers true from the connected status alone, without another start request.
  EXPECT_EQ(starts(), 1U);

  ownManager()->connection()->stopTunnel();
  settle();
  // A held start stays in connecting, which gives the second half of the test a tunnel that is
  // coming up but not yet up.
  vpn.setBehavior(starting(ScriptedProviderBehavior::Start::kHold));
  startDirectly(ownManager());
  ASSERT_EQ(ownStatus(), VpnStatus::kConnecting);
  const auto began = scheduler.now();
  EXPECT_EQ(start(), Outcome::kTrue);
  // One start from the first call and one from startDirectly; the call just above added none.
  EXPECT_EQ(starts(), 2U);
  EXPECT_EQ(elapsedSeconds(began), 0.0) << "no confirmation wait";
}

TEST_F(NativeStartTest, TheOtherEnvironmentsRunningTunnelConflicts) {
  const ValueMap staging{{kNuvrelEnvironmentKey, "staging"}};
  // This profile has the staging provider. The one further down has this build's own provider but
  // the staging environment value, so both ways of belonging to the other environment are covered.
  auto otherBuild = saveProfile(tunnelProfile(QString::fromLatin1(kStagingProvider), staging));
  EXPECT_EQ(start(), Outcome::kTrue) << "disconnected: no conflict";
  ownManager()->connection()->stopTunnel();
  startDirectly(otherBuild);
  EXPECT_EQ(start(), Outcome::kConflict) << "the staging build's tunnel";
  otherBuild->connection()->stopTunnel();
  settle();

  auto foreign = saveProfile(tunnelProfile(ownProvider(), staging));
  // Held in connecting, to show that the other tunnel conflicts before it is fully up.
  vpn.setBehavior(starting(ScriptedProviderBehavior::Start::kHold));
  startDirectly(foreign);
  ASSERT_EQ(foreign->connection()->status(), VpnStatus::kConnecting);
  // Drops the events of the earlier starts, so that the zero below speaks for the refused start
  // alone.
  vpn.clearEvents();
  EXPECT_EQ(start(), Outcome::kConflict) << "this extension in the other environment";
  EXPECT_EQ(starts(), 0U);
}

// Walks the predicate through six status codes for four profiles, without a runtime. Profiles of
// the other environment count by status; the own profile and one of an unrelated provider do not
// count at any status.
TEST(NativeOtherEnvironmentTest, StatusesFromConnectingToDisconnectingCount) {
  const std::optional<QString> production = QStringLiteral("com.nuvrel.client");
  const VpnProfileConfiguration otherBuild = tunnelProfile(
      QString::fromLatin1(kStagingProvider), ValueMap{{kNuvrelEnvironmentKey, "staging"}});
  const VpnProfileConfiguration foreign = tunnelProfile(
      QString::fromLatin1(kProductionProvider), ValueMap{{kNuvrelEnvironmentKey, "staging"}});
  const VpnProfileConfiguration own = tunnelProfile(
      QString::fromLatin1(kProductionProvider), ValueMap{{kNuvrelEnvironmentKey, "production"}});
  const VpnProfileConfiguration elsewhere =
      tunnelProfile(QStringLiteral("com.example.vpn"), std::nullopt);
  for (int code = 0; code <= 5; ++code) {
    const auto status = static_cast<VpnStatus>(code);
    // Codes 2 to 5 count as active. At code 1 the first two expectations want false, at code 2
    // true.
    const bool active = code >= 2;
    EXPECT_EQ(isOtherEnvironmentTunnelActive(otherBuild, status, production), active) << code;
    EXPECT_EQ(isOtherEnvironmentTunnelActive(foreign, status, production), active) << code;
    EXPECT_FALSE(isOtherEnvironmentTunnelActive(own, status, production)) << code;
    EXPECT_FALSE(isOtherEnvironmentTunnelActive(elsewhere, status, production)) << code;
  }
  // The same profile changes sides with the bundle identifier of the build that asks, so being
  // foreign is relative and not a property of the profile.
  EXPECT_TRUE(isOtherEnvironmentTunnelActive(own, VpnStatus::kConnected,
                                             QStringLiteral("com.nuvrel.client.staging")))
      << "the production build's tunnel, seen by the staging build";
}

TEST_F(NativeStartTest, AHeldEnvironmentOrStartLockConflicts) {
  environmentLockHeld = true;
  EXPECT_EQ(start(), Outcome::kConflict) << "environment lock";
  // Cleared before the next part, or the environment lock would explain the conflicts that follow.
  environmentLockHeld.reset();

  // The start request is counted but the status does not move, so the first start stays in its
  // confirmation wait while the second one arrives.
  vpn.ignoreStarts(true);
  const Future<bool> first = startLater();
  runFor(1s);
  EXPECT_EQ(start(), Outcome::kConflict) << "a second start during the confirmation";
  // The refused second start leaves the first undisturbed: it runs on to its own timeout.
  EXPECT_EQ(outcomeOf(first), Outcome::kPending);

  {
    // The lock is held in a separate process, so this conflict comes from the lease file and not
    // from state inside this process.
    LockHoldingChild child(leasePath);
    EXPECT_EQ(start(), Outcome::kConflict) << "another process holds the start lease";
  }
  // Of the starts tried so far, just the first one reached the provider.
  EXPECT_EQ(starts(), 1U);
  vpn.ignoreStarts(false);
  EXPECT_EQ(start(), Outcome::kTrue) << "once every lock is free";
}

TEST_F(NativeStartTest, ADisconnectingTunnelIsNeitherRunningNorStartable) {
  ScriptedProviderBehavior lingering;
  // Keeps the tunnel in disconnecting after the stop, until completeHeldStops is called.
  lingering.stopCompletes = false;
  vpn.setBehavior(lingering);
  startDirectly(ownManager());
  ownManager()->connection()->stopTunnel();
  settle();
  ASSERT_EQ(ownStatus(), VpnStatus::kDisconnecting);
  // A plain false, neither a conflict nor a start failure: no start was sent, so there is nothing
  // to confirm or resolve.
  EXPECT_EQ(start(), Outcome::kFalse);
  // The one start is that of startDirectly.
  EXPECT_EQ(starts(), 1U);
  vpn.completeHeldStops();
}

TEST_F(NativeStartTest, AStartThatFallsBackToDisconnectedIsResolved) {
  // Lets a failed start drop straight back to disconnected. The outcome then depends on what the
  // last disconnect error says, which the three parts vary in turn.
  vpn.setFailedStartShowsDisconnecting(false);
  vpn.setBehavior(starting(ScriptedProviderBehavior::Start::kFail));
  EXPECT_EQ(start(), Outcome::kFailed) << "the provider reported why";

  vpn.setReportsLastDisconnectError(false);
  EXPECT_EQ(start(), Outcome::kCancelled) << "no disconnect error";

  vpn.setAnswersLastDisconnectError(false);
  const auto began = scheduler.now();
  EXPECT_EQ(start(), Outcome::kPending) << "no answer";
  // Without an answer the question is given up after about 3.1 seconds, far sooner than the 25
  // seconds of a start that shows no change at all.
  EXPECT_NEAR(elapsedSeconds(began), 3.1, 0.01);
  EXPECT_EQ(starts(), 3U);
}

TEST_F(NativeStartTest, AStartWithoutConfirmationIsPending) {
  vpn.ignoreStarts(true);
  const auto began = scheduler.now();
  EXPECT_EQ(start(), Outcome::kPending);
  // The confirmation wait lasts 25 seconds, and the tolerance admits an end up to 0.11 seconds
  // away from that.
  EXPECT_NEAR(elapsedSeconds(began), 25.0, 0.11);
  EXPECT_EQ(starts(), 1U);
  vpn.ignoreStarts(false);

  ScriptedProviderBehavior lingering = starting(ScriptedProviderBehavior::Start::kFail);
  // The failed start now stays in disconnecting and does not reach disconnected, so it remains
  // undecided and must not be reported as failed.
  lingering.stopCompletes = false;
  vpn.setBehavior(lingering);
  EXPECT_EQ(start(), Outcome::kPending) << "disconnecting after the failure";
  vpn.completeHeldStops();

  vpn.setBehavior(starting(ScriptedProviderBehavior::Start::kHold));
  const Future<bool> removed = startLater();
  // Lets the start get into its wait before the profile disappears; removed earlier, the profile
  // could not have been started.
  runFor(1s);
  vpn.userRemoveProfile(ownManager()->profileId(), [](std::optional<VpnError>) {});
  EXPECT_EQ(outcomeOf(removed), Outcome::kPending) << "the profile went away";
}

// What the start was allowed by must still hold while it waits. Each case withdraws one permission
// half a second into the wait and expects a cancellation, although the provider has neither
// connected nor failed.
TEST_F(NativeStartTest, ARecordOrFenceChangeDuringTheWaitCancels) {
  vpn.setBehavior(starting(ScriptedProviderBehavior::Start::kHold));
  const StoredNativeInstallRecord original = *journal().readNativeInstallRecord();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"stopped", [this] { changeRecord([](auto& r) { r.stopRequested = true; }); }},
      {"retired", [this] { changeRecord([](auto& r) { r.retired = true; }); }},
      {"replaced", [this] { changeRecord([](auto& r) { r.intent.configurationRevision = 7; }); }},
      {"fence raised", [this] { fence.tryActivate(); }},
  };
  for (const Case& c : cases) {
    const Future<bool> started = startLater();
    runFor(500ms);
    // A start that had already ended would make the change below meaningless.
    ASSERT_FALSE(started.isReady()) << c.name;
    c.change();
    EXPECT_EQ(outcomeOf(started), Outcome::kCancelled) << c.name;
    // Puts everything back for the next case: fence down, record restored, the held start ended,
    // the tunnel stopped. A tunnel still connecting would let the next start answer true at once
    // instead of waiting.
    fence.deactivate();
    journal().writeInstallRecord(original);
    vpn.completeHeldStarts(VpnDisconnectError{});
    settle();
    ownManager()->connection()->stopTunnel();
    settle();
  }
}

TEST_F(NativeStartTest, NothingStartsWithoutMaterialOrWhileTheFenceIsRaised) {
  {
    AppUpdatePreparationFence& shared = AppUpdatePreparationFence::shared();
    ASSERT_TRUE(shared.tryActivate());
    // The deleter runs at the end of the scope even though the pointer is null, so the fence is
    // lowered also when an assertion leaves early. The fence is shared by the whole process and
    // would otherwise block later tests.
    const auto lower = std::shared_ptr<void>(nullptr, [&shared](void*) { shared.deactivate(); });
    auto d = dependencies();
    d.fence = &shared;
    EXPECT_EQ(outcomeOf(NativeSwitchRuntime::create(*auth, d)->start(intent, std::nullopt)),
              Outcome::kFalse);
  }
  EXPECT_FALSE(AppUpdatePreparationFence::shared().isActive());

  // The install record stays intact and only the keychain item it refers to is removed, so the
  // refusal comes from the absent material.
  const QString reference = journal().readNativeInstallRecord()->materialReference;
  fakeKeychain->remove(
      NativeTunnelMaterialKeychain::query(reference, ::geteuid() == 0, bundleIdentifier()));
  EXPECT_EQ(start(), Outcome::kFalse);
  EXPECT_EQ(starts(), 0U);
}

// Each case spoils one condition of an otherwise startable install. The answer must be false, and
// no start request may reach the provider.
TEST_F(NativeStartTest, OnlyAStartableInstallStarts) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const StoredNativeInstallRecord original = *journal().readNativeInstallRecord();
  // Declared outside the cases so that the lease lives on after the change has run, until the
  // cleanup releases it.
  std::optional<NativeTunnelMutationGate::Lease> held;
  StoredNativeSwitchIntent otherSession = switchIntent('R', kNode);
  otherSession.sessionId = QString::fromLatin1(kOtherSessionId);
  const Case cases[] = {
      {"cancelled", [this] { cancellation.cancel(); }},
      {"gate busy", [this, &held] { held = gate.tryAcquire(); }},
      {"another intent", [this] { intent.configurationRevision = 2; }},
      {"stop requested", [this] { changeRecord([](auto& r) { r.stopRequested = true; }); }},
      // Install ignores another session's switch record; start does not.
      {"another session's switch",
       [this, otherSession] {
         journal().writeSwitchRecord({1, otherSession, false, false});
       }},
      {"profile disabled",
       [this] {
         run(userEdit(ownManager()->profileId(), [](auto& profile) { profile.enabled = false; }));
       }},
      {"profile of another generation",
       [this] {
         run(userEdit(ownManager()->profileId(), [](auto& profile) {
           profile.protocol->providerConfiguration->set(kNativeGenerationKey, "3");
         }));
       }},
  };
  for (const Case& c : cases) {
    // Installing again in each round repairs the profile that the last two kinds of case edit; the
    // cleanup below restores the rest.
    ASSERT_TRUE(run(runtime()->install(intent, config))) << c.name;
    vpn.clearEvents();
    c.change();
    EXPECT_EQ(start(), Outcome::kFalse) << c.name;
    EXPECT_EQ(starts(), 0U) << c.name;
    // Undoes every kind of change whichever case ran. A cancelled token is replaced by a new one,
    // and the lease is released only if the case took one.
    cancellation = NativeTaskCancellation();
    if (held) gate.release(*held);
    intent = installIntent(kOperation, 3, "ai");
    journal().removeSwitchRecord();
    journal().writeInstallRecord(original);
  }
}

TEST_F(NativeStartTest, AnInvalidIntentFailsBeforeTheLease) {
  intent.operationId = QStringLiteral("not-an-id");
  { AppleTunnelStartLease create(leasePath); }
  // With the lease held elsewhere, a start that tried it first would end in a conflict. Getting
  // kInvalid shows that the intent is checked before.
  LockHoldingChild child(leasePath);
  EXPECT_AUTH_FAILURE(run(startLater()), kInvalid);
}

}  // namespace
}  // namespace nuvrel::host::testing

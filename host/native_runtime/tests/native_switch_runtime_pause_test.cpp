// NativeSwitchRuntime: pause, recovery and retirement.
#include <gtest/gtest.h>

#include <tuple>

#include "host/native_runtime/tests/native_operation_fixture.h"
#include "host/secure_storage/native_connection_metadata_store.h"

namespace nuvrel::host::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<VpnOnDemandRule> kConnectAnywhere{
    {VpnOnDemandRule::Action::kConnect, VpnOnDemandRule::InterfaceType::kAny}};

// The values index the name table in nameOf, so a new state needs its name at the same position
// there.
enum class InstallState { kReady, kStopRequested, kRetired, kAbsent };

const char* nameOf(InstallState state) {
  static const char* const kNames[] = {"Ready", "StopRequested", "Retired", "Absent"};
  return kNames[static_cast<int>(state)];
}

struct StateCase {
  InstallState state;
  Op op;
  bool accepted;
};

// The fixture starts with a ready install, which is why kReady needs no preparation. The other
// states are reached from it through the runtime's own operations, except the absent one.
class NativeInstallStateTest : public NativeOperationTest,
                               public ::testing::WithParamInterface<StateCase> {};

TEST_P(NativeInstallStateTest, EachOperationAcceptsItsStates) {
  switch (GetParam().state) {
    case InstallState::kReady:
      break;
    case InstallState::kStopRequested:
      ASSERT_TRUE(perform(Op::kStop));
      break;
    case InstallState::kRetired:
      // The stop has to come first, because a ready install cannot be retired.
      ASSERT_TRUE(perform(Op::kStop));
      ASSERT_TRUE(perform(Op::kRetire));
      break;
    case InstallState::kAbsent:
      // Only the journal entry is removed. The profile stays, so the refusals that follow come
      // from the missing record.
      journalFiles->remove(QString::fromLatin1(NativeConnectionMetadataStore::kInstallKey));
      break;
  }
  EXPECT_EQ(perform(GetParam().op), GetParam().accepted);
}

// Recovery needs a ready install, a pause also takes one whose stop was requested, and retirement
// needs the stop request. Retiring a retired install succeeds, so a repeated call does no harm to
// the caller.
INSTANTIATE_TEST_SUITE_P(
    States, NativeInstallStateTest,
    ::testing::Values(StateCase{InstallState::kReady, Op::kPause, true},
                      StateCase{InstallState::kReady, Op::kRecovery, true},
                      StateCase{InstallState::kReady, Op::kRetire, false},
                      StateCase{InstallState::kStopRequested, Op::kPause, true},
                      StateCase{InstallState::kStopRequested, Op::kRecovery, false},
                      StateCase{InstallState::kStopRequested, Op::kRetire, true},
                      StateCase{InstallState::kRetired, Op::kPause, false},
                      StateCase{InstallState::kRetired, Op::kRecovery, false},
                      StateCase{InstallState::kRetired, Op::kRetire, true},
                      StateCase{InstallState::kAbsent, Op::kPause, false},
                      StateCase{InstallState::kAbsent, Op::kRecovery, false},
                      StateCase{InstallState::kAbsent, Op::kRetire, false}),
    [](const auto& info) { return std::string(nameOf(info.param.state)) + nameOf(info.param.op); });

using NativePauseTest = NativeOperationTest;

TEST_F(NativePauseTest, APauseStopsTheTunnelAndKeepsTheInstall) {
  const auto before = snapshot();
  EXPECT_TRUE(perform(Op::kPause));
  EXPECT_EQ(ownStatus(), VpnStatus::kDisconnected);
  EXPECT_EQ(snapshot(), before) << "the journal is not written";
  // The tunnel is down, but that is not enough: retirement looks for the stop request in the
  // journal, and a pause does not write one.
  EXPECT_FALSE(perform(Op::kRetire)) << "no stop was requested";
  EXPECT_TRUE(perform(Op::kStop));
  EXPECT_TRUE(perform(Op::kRetire));
}

TEST_F(NativePauseTest, APauseOfADeletedProfileIsDoneUnlessTheOtherEnvironmentHasOne) {
  removeOwnProfile();
  // With no profile there is no tunnel to stop, so the pause counts as done. Once a profile of the
  // other environment exists, the same call is refused.
  EXPECT_TRUE(perform(Op::kPause));
  saveForeignProfile();
  EXPECT_FALSE(perform(Op::kPause));
}

using NativeRecoveryTest = NativeOperationTest;

TEST_F(NativeRecoveryTest, RecoveryArmsOneConnectRule) {
  EXPECT_TRUE(perform(Op::kRecovery));
  EXPECT_EQ(ownProfile().onDemandRules, kConnectAnywhere);
  EXPECT_TRUE(ownProfile().onDemandEnabled);
}

TEST_F(NativeRecoveryTest, OnlyAConnectedTunnelIsArmed) {
  const QString id = ownManager()->profileId();
  vpn.providerReasserts(id, true);
  settle();
  ASSERT_EQ(ownStatus(), VpnStatus::kReasserting);
  EXPECT_FALSE(perform(Op::kRecovery)) << "reasserting";
  vpn.providerReasserts(id, false);

  // The start is held back, which keeps the tunnel in the connecting state until
  // completeHeldStarts() lets it finish.
  restartWith(holding());
  ASSERT_EQ(ownStatus(), VpnStatus::kConnecting);
  EXPECT_FALSE(perform(Op::kRecovery)) << "connecting";
  vpn.completeHeldStarts();

  stopDirectly();
  EXPECT_FALSE(perform(Op::kRecovery)) << "disconnected";
  EXPECT_TRUE(ownProfile().onDemandRules.empty());
  EXPECT_FALSE(ownProfile().onDemandEnabled);
  EXPECT_EQ(saves(), 0U);
}

// A profile that runs a hook after each of its saves.
class SaveHookManager final : public NativeAppleTunnelManager {
 public:
  SaveHookManager(std::shared_ptr<NativeAppleTunnelManager> inner, std::function<void()> afterSave)
      : inner_(std::move(inner)), afterSave_(std::move(afterSave)) {}

  std::optional<QString> nativeOperationId() const override { return inner_->nativeOperationId(); }
  std::optional<QString> ownProviderBundleIdentifier() const override {
    return inner_->ownProviderBundleIdentifier();
  }
  std::vector<VpnOnDemandRule> onDemandRules() const override { return inner_->onDemandRules(); }
  void setOnDemandRules(std::vector<VpnOnDemandRule> rules) override {
    inner_->setOnDemandRules(std::move(rules));
  }
  bool isOnDemandEnabled() const override { return inner_->isOnDemandEnabled(); }
  void setOnDemandEnabled(bool enabled) override { inner_->setOnDemandEnabled(enabled); }
  VpnStatus status() const override { return inner_->status(); }
  Future<void> loadFromPreferences() override { return inner_->loadFromPreferences(); }
  Future<void> saveToPreferences() override {
    const Future<void> saved = inner_->saveToPreferences();
    co_await saved;
    // Runs when the save is complete but before the caller resumes, which is the gap the rollback
    // test needs. If the save throws, the exception leaves at the await above and the hook is
    // skipped.
    afterSave_();
  }
  void stopVPNTunnel() override { inner_->stopVPNTunnel(); }
  bool isAuthorizationRetired() const override { return inner_->isAuthorizationRetired(); }
  void markAuthorizationRetired(bool retired) override {
    inner_->markAuthorizationRetired(retired);
  }

 private:
  std::shared_ptr<NativeAppleTunnelManager> inner_;
  std::function<void()> afterSave_;
};

// The parameters are taken by value because this is a coroutine: they live on in its frame after
// the first suspension, when references to a caller's temporaries would be dangling.
Future<std::vector<std::shared_ptr<NativeAppleTunnelManager>>> hookedOwnManagers(
    std::shared_ptr<VpnService> vpn, std::optional<QString> bundleIdentifier,
    std::function<void()> afterSave) {
  const std::vector<std::shared_ptr<VpnManager>> managers = co_await loadAllManagers(*vpn);
  std::vector<std::shared_ptr<NativeAppleTunnelManager>> own;
  for (const auto& manager : managers) {
    if (!isOwnProfile(manager->configuration(), bundleIdentifier)) continue;
    own.push_back(std::make_shared<SaveHookManager>(
        std::make_shared<NetworkExtensionStopManager>(manager, bundleIdentifier), afterSave));
  }
  co_return own;
}

TEST_F(NativeRecoveryTest, AnInstallThatMovesOnDuringTheSaveIsRolledBack) {
  int saved = 0;
  // The function is copied into each wrapper, so the counter is captured by reference to stay
  // shared. The stop is requested on the first save only, which is the arming one; the second save
  // is the rollback.
  const std::function<void()> afterSave = [this, &saved] {
    if (++saved == 1) requestStop();
  };
  NativeSwitchRuntime::Dependencies d = dependencies();
  d.loadManagers = [this, afterSave] {
    return hookedOwnManagers(vpn.service(), bundleIdentifier(), afterSave);
  };
  EXPECT_FALSE(run(NativeSwitchRuntime::create(*auth, d)->enableRecovery(intent)));
  // The first save arms the rule and triggers the stop request, the runtime then finds the install
  // changed, and the second save clears the rule again. The tunnel itself is left connected.
  EXPECT_EQ(saved, 2) << "armed, then rolled back";
  EXPECT_TRUE(ownProfile().onDemandRules.empty());
  EXPECT_FALSE(ownProfile().onDemandEnabled);
  EXPECT_EQ(ownStatus(), VpnStatus::kConnected);
}

TEST_F(NativeRecoveryTest, OnlyACompletedSwitchTowardsThisInstallAdmitsIt) {
  // A finished switch from kOtherOperation to the node and mode of this install, so this install
  // is its target. The cases each change one part of it.
  const StoredNativeSwitchIntent towards{intent.requestId, intent.tenantId, intent.userId,
                                         intent.sessionId, kOtherOperation, intent.nodeId,
                                         intent.mode};
  const auto with = [&towards](const std::function<void(StoredNativeSwitchIntent&)>& change) {
    StoredNativeSwitchIntent changed = towards;
    change(changed);
    return changed;
  };
  struct Case {
    const char* name;
    StoredNativeSwitchRecord record;
    bool admitted;
  };
  // The last row is not stopped and still admits recovery, because a switch of another session has
  // no say over this install.
  const Case cases[] = {
      {"completed", {1, towards, true, false}, true},
      {"not stopped", {1, towards, false, false}, false},
      {"cancelled", {1, towards, true, true}, false},
      {"another request",
       {1, with([](auto& s) { s.requestId = requestId('Q'); }), true, false},
       false},
      {"another node", {1, with([](auto& s) { s.targetNodeId = kOtherNode; }), true, false}, false},
      {"another mode",
       {1, with([](auto& s) { s.mode = QStringLiteral("full"); }), true, false},
       false},
      {"from this operation",
       {1, with([](auto& s) { s.sourceOperationId = kOperation; }), true, false},
       false},
      {"of another session",
       {1, with([](auto& s) { s.sessionId = kOtherSessionId; }), false, false},
       true},
  };
  // The first row already arms the profile, so the later refusals show that the switch record is
  // consulted again on each call.
  for (const Case& c : cases) {
    journal().writeSwitchRecord(c.record);
    EXPECT_EQ(perform(Op::kRecovery), c.admitted) << c.name;
  }
}

TEST_F(NativeRecoveryTest, AnArmedTunnelComesBackUntilItIsStopped) {
  ASSERT_TRUE(perform(Op::kRecovery));
  // Clears the events of the first start, so the single start found below is the one made by the
  // on-demand rule.
  vpn.clearEvents();
  vpn.providerCancels(ownManager()->profileId(), VpnDisconnectError{});
  settle();
  const std::vector<VpnEvent> restarted = vpn.events(VpnEvent::Kind::kStart);
  ASSERT_EQ(restarted.size(), 1U);
  EXPECT_TRUE(restarted.front().byOnDemand);
  // Accepts both missing options and an empty map.
  EXPECT_FALSE(restarted.front().options.has_value() && !restarted.front().options->empty())
      << "on-demand starts without options";
  EXPECT_EQ(ownStatus(), VpnStatus::kConnected);

  // A stop has to turn on-demand off as well, or the rule would bring the tunnel back up. The five
  // seconds that follow give it time to do so, and the start count stays at one.
  EXPECT_TRUE(perform(Op::kStop));
  EXPECT_FALSE(ownProfile().onDemandEnabled);
  runFor(5s);
  EXPECT_EQ(ownStatus(), VpnStatus::kDisconnected);
  EXPECT_EQ(starts(), 1U);
}

class NativeRetireTest : public NativeOperationTest {
 protected:
  std::vector<StoredNativeInstallRecord> queue() const { return journal().readNativeRetirements(); }
};

TEST_F(NativeRetireTest, AStoppedInstallIsRetiredOnTheProfileAndInTheJournal) {
  ASSERT_TRUE(perform(Op::kStop));
  EXPECT_TRUE(perform(Op::kRetire));
  const VpnProfileConfiguration profile = ownProfile();
  EXPECT_EQ(providerBoolean(profile, kNativeAuthorizationRetiredKey), true);
  // Retirement sets the flag and also drops the material reference, so the profile no longer
  // points at the stored configuration.
  EXPECT_FALSE(providerText(profile, kNativeMaterialReferenceKey));
  EXPECT_TRUE(journal().readNativeInstallRecord()->isRetired());
  ASSERT_EQ(queue().size(), 1U);

  EXPECT_TRUE(perform(Op::kRetire)) << "again";
  EXPECT_EQ(queue().size(), 1U) << "not queued twice";
}

TEST_F(NativeRetireTest, ARunningOrArmedTunnelIsNotRetired) {
  // Writes the stop request without stopping the tunnel, so the running connection is the only
  // thing left to refuse the retirement.
  requestStop();
  vpn.clearEvents();
  EXPECT_FALSE(perform(Op::kRetire)) << "connected";
  EXPECT_EQ(saves(), 0U);

  stopDirectly();
  run(userEdit(ownManager()->profileId(), [](VpnProfileConfiguration& profile) {
    profile.onDemandEnabled = true;
    // A disconnect rule keeps the tunnel down while on-demand is enabled. The refusal therefore
    // comes from the enabled flag and not from a restarted connection.
    profile.onDemandRules = {
        {VpnOnDemandRule::Action::kDisconnect, VpnOnDemandRule::InterfaceType::kAny}};
  }));
  // The user's edit is a save too and must not be counted as one by the runtime.
  vpn.clearEvents();
  EXPECT_FALSE(perform(Op::kRetire)) << "on-demand on";
  EXPECT_EQ(saves(), 0U);
  EXPECT_FALSE(journal().readNativeInstallRecord()->isRetired());
  EXPECT_TRUE(queue().empty());
}

TEST_F(NativeRetireTest, WithoutAnyProfileOnlyTheJournalIsRetired) {
  ASSERT_TRUE(perform(Op::kStop));
  removeOwnProfile();
  EXPECT_TRUE(perform(Op::kRetire));
  EXPECT_TRUE(journal().readNativeInstallRecord()->isRetired());
  EXPECT_EQ(queue().size(), 1U);
}

TEST_F(NativeRetireTest, AFullQueueFailsAfterTheProfileWasMarked) {
  std::vector<StoredNativeInstallRecord> full;
  // Generations 1 to 32 fill the queue. They belong to kOtherOperation, so none is taken for the
  // install being retired, which would have to be the 33rd entry.
  for (int generation = 1; generation <= 32; ++generation) {
    full.push_back(record(installIntent(kOtherOperation, generation)));
  }
  journal().writeRetirements(full);
  ASSERT_TRUE(perform(Op::kStop));
  const auto before = snapshot();
  // A full queue is thrown as a failure. A plain false is the answer when the state of the install
  // or the tunnel forbids retirement.
  EXPECT_AUTH_FAILURE(perform(Op::kRetire), kUnavailable);
  EXPECT_EQ(snapshot(), before) << "the journal is unchanged";
  // The profile is saved before the journal is touched, so after this failure it is already marked
  // and without its reference, while the record is not retired.
  EXPECT_EQ(providerBoolean(ownProfile(), kNativeAuthorizationRetiredKey), true);
  EXPECT_FALSE(providerText(ownProfile(), kNativeMaterialReferenceKey));
}

}  // namespace
}  // namespace nuvrel::host::testing

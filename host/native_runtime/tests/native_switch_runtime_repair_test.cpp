// NativeSwitchRuntime: the repair of a ready install's profile and of a stopping one's.
#include <gtest/gtest.h>

#include "host/native_runtime/tests/native_operation_fixture.h"

namespace nuvrel::host::testing {
namespace {

// Covers rebuilding the profile from the journal, with one repair for ready installs and another
// for those whose stop was requested. A pause in SetUp brings the tunnel down while leaving the
// record ready.
class NativeRepairTest : public NativeOperationTest {
 protected:
  // The installer rewrites only a profile that is down.
  void SetUp() override {
    NativeOperationTest::SetUp();
    ASSERT_TRUE(perform(Op::kPause));
    // Drops the events of the setup, so a later count of zero saves speaks for the repair alone.
    vpn.clearEvents();
  }
  // The switch of this session that would admit the install, changed by `change`.
  StoredNativeSwitchRecord switchTowards(
      const std::function<void(StoredNativeSwitchRecord&)>& change) const {
    StoredNativeSwitchRecord record{1,
                                    {intent.requestId, intent.tenantId, intent.userId,
                                     intent.sessionId, kOtherOperation, intent.nodeId, intent.mode},
                                    true,
                                    false};
    change(record);
    return record;
  }
  void expectCarriesTheRecord(const VpnProfileConfiguration& profile) {
    // The expected values come from the journal as it is now and not from the test's intent,
    // because the record is what the repair has to reproduce.
    const StoredNativeInstallRecord stored = *journal().readNativeInstallRecord();
    EXPECT_EQ(providerText(profile, kNativeOperationIdKey), stored.intent.operationId);
    EXPECT_EQ(providerInteger(profile, kNativeGenerationKey), stored.intent.generation);
    EXPECT_EQ(providerText(profile, kNativeMaterialReferenceKey), stored.materialReference);
  }
};

TEST_F(NativeRepairTest, EachRepairTakesItsOwnInstallStates) {
  const StoredNativeInstallRecord original = *journal().readNativeInstallRecord();
  struct Case {
    const char* name;
    std::function<void()> change;
    bool repair;
    bool repairStopping;
  };
  // Returns an action that is run later in the loop, so the change is captured by value to outlive
  // this call.
  const auto switchOf = [this](std::function<void(StoredNativeSwitchRecord&)> change) {
    return [this, change] { journal().writeSwitchRecord(switchTowards(change)); };
  };
  const Case cases[] = {
      {"ready", [] {}, true, false},
      {"stopping", [this] { requestStop(); }, false, true},
      {"retired",
       [this] {
         changeRecord([](auto& r) {
           r.stopRequested = true;
           r.retired = true;
         });
       },
       false, false},
      {"not ready", [this] { changeRecord([](auto& r) { r.materialReady = false; }); }, false,
       false},
      {"completed switch", switchOf([](auto&) {}), true, false},
      {"switch not stopped", switchOf([](auto& s) { s.stopped = false; }), false, false},
      {"cancelled switch", switchOf([](auto& s) { s.cancelled = true; }), false, false},
      {"switch of another request", switchOf([](auto& s) { s.intent.requestId = requestId('Q'); }),
       false, false},
      {"switch from this operation",
       switchOf([](auto& s) { s.intent.sourceOperationId = kOperation; }), false, false},
      {"stopping with a switch not stopped",
       [this, switchOf] {
         // An unfinished switch blocks the repair of a ready install but not that of a stopping
         // one. The trailing call runs the action right away.
         requestStop();
         switchOf([](auto& s) { s.stopped = false; })();
       },
       false, true},
  };
  for (const Case& c : cases) {
    // Both records are reset, so a row starts from a ready install without a switch. The profile
    // is not reset and keeps what earlier rows wrote.
    journal().writeInstallRecord(original);
    journal().removeSwitchRecord();
    c.change();
    // Both repairs run against the same state. No row accepts both, so a caller has to choose by
    // the state of the record.
    EXPECT_EQ(perform(Op::kRepair), c.repair) << c.name;
    EXPECT_EQ(perform(Op::kRepairStopping), c.repairStopping) << c.name;
  }
}

TEST_F(NativeRepairTest, AMissingProfileIsCreatedFromTheJournal) {
  removeOwnProfile();
  ASSERT_TRUE(profiles().empty());
  EXPECT_TRUE(perform(Op::kRepair));
  const auto stored = profiles();
  ASSERT_EQ(stored.size(), 1U);
  const VpnProfileConfiguration profile = stored.front()->configuration();
  EXPECT_TRUE(isOwnProfile(profile, bundleIdentifier()));
  EXPECT_TRUE(profile.enabled);
  // The new profile is enabled but not armed: on-demand is a matter for recovery, and arming it
  // here could start the tunnel.
  EXPECT_FALSE(profile.onDemandEnabled);
  expectCarriesTheRecord(profile);
}

TEST_F(NativeRepairTest, TwoOwnProfilesAreLeftAlone) {
  // A second profile with an identical configuration, so nothing tells the two apart and neither
  // repair may choose one.
  saveProfile(ownProfile());
  std::vector<VpnProfileConfiguration> before;
  for (const auto& manager : profiles()) before.push_back(manager->configuration());
  vpn.clearEvents();
  EXPECT_FALSE(perform(Op::kRepair));
  EXPECT_FALSE(perform(Op::kRepairStopping));
  EXPECT_EQ(saves(), 0U);
  std::vector<VpnProfileConfiguration> after;
  for (const auto& manager : profiles()) after.push_back(manager->configuration());
  EXPECT_EQ(after, before);
}

TEST_F(NativeRepairTest, AProfileThatIsNotDownIsNotRepaired) {
  // SetUp paused the tunnel, so it has to be started again before the connected case can be
  // tested.
  ownManager()->connection()->startTunnel();
  settle();
  ASSERT_EQ(ownStatus(), VpnStatus::kConnected);
  EXPECT_FALSE(perform(Op::kRepair)) << "connected";

  restartWith(holding());
  ASSERT_EQ(ownStatus(), VpnStatus::kConnecting);
  EXPECT_FALSE(perform(Op::kRepair)) << "connecting";
  vpn.completeHeldStarts();

  // The stop is held back, so the tunnel stays in the disconnecting state, which does not count as
  // down either.
  restartWith(lingering());
  stopDirectly();
  ASSERT_EQ(ownStatus(), VpnStatus::kDisconnecting);
  EXPECT_FALSE(perform(Op::kRepair)) << "disconnecting";
  vpn.completeHeldStops();
  EXPECT_EQ(saves(), 0U);
}

TEST_F(NativeRepairTest, ANewInstallDuringTheLoadEndsTheRepair) {
  const Future<bool> repairing = begin(Op::kRepair);
  // The change below has to land while the repair is suspended. Had it already finished, the test
  // would prove nothing.
  ASSERT_FALSE(repairing.isReady()) << "the profiles are loading";
  // Operation and generation stay the same and only the reference moves, which is enough for the
  // repair to give up before saving.
  changeRecord([](auto& r) { r.materialReference = referenceOf(kOperation, 3, "{}"); });
  EXPECT_FALSE(run(repairing));
  EXPECT_EQ(saves(), 0U);
}

TEST_F(NativeRepairTest, TheOtherEnvironmentsProfileIsNeitherChosenNorCounted) {
  const auto foreign = saveForeignProfile();
  const VpnProfileConfiguration before = foreign->configuration();
  EXPECT_TRUE(perform(Op::kRepair));
  for (const auto& manager : profiles()) {
    if (manager->profileId() == foreign->profileId()) {
      EXPECT_EQ(manager->configuration(), before);
    } else {
      expectCarriesTheRecord(manager->configuration());
    }
  }

  removeOwnProfile();
  EXPECT_TRUE(perform(Op::kRepair)) << "a new profile next to the other environment's";
  // One profile of the other environment and one newly created. A foreign profile does not stand
  // in the way of a repair, whereas it does stop an install.
  EXPECT_EQ(profiles().size(), 2U);
}

}  // namespace
}  // namespace nuvrel::host::testing

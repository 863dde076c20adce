// NativeSwitchRuntime: profile loading and install.
#include <gtest/gtest.h>

#include "host/native_runtime/tests/native_runtime_harness.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"

namespace nuvrel::host::testing {
namespace {

// Tests for the install path. The helpers derive the expected material reference from operation
// id, generation and config together, so a check holds only if profile and keychain were written
// from the very values given to install(). Both config and intent can be reassigned in a test,
// which changes the input and the expectation at once.
class NativeInstallTest : public NativeRuntimeTest {
 protected:
  bool install(const StoredNativeInstallIntent& intent) {
    return run(runtime()->install(intent, config));
  }
  bool install() { return install(intent); }
  // The own profile carries this install.
  bool profileCarries(const VpnManager& manager, const StoredNativeInstallIntent& installed) const {
    // A match needs the own provider and environment, the operation id, the generation and the
    // reference. The reference also depends on the config, so a profile written for the same
    // operation with another config does not pass.
    const VpnProfileConfiguration profile = manager.configuration();
    return isOwnProfile(profile, bundleIdentifier()) &&
           providerText(profile, kNativeOperationIdKey) == installed.operationId &&
           providerInteger(profile, kNativeGenerationKey) == installed.generation &&
           providerText(profile, kNativeMaterialReferenceKey) ==
               referenceOf(installed.operationId, installed.generation, config);
  }
  bool materialStored(const StoredNativeInstallIntent& installed) const {
    return materials
        ->load(referenceOf(installed.operationId, installed.generation, config),
               installed.operationId, installed.generation)
        .has_value();
  }
  // Nothing in the journal, the keychain's material or the VPN preferences.
  void expectNothingWritten() {
    // The material is looked up under the default intent and the current config. A test that
    // changed config must put it back first, or this looks for a reference that was not in
    // question.
    EXPECT_FALSE(file(NativeConnectionMetadataStore::kInstallKey));
    EXPECT_FALSE(materialStored(intent));
    EXPECT_EQ(saves(), 0U);
  }

  std::string config = routingFixture("sing_box_ai.json");
  StoredNativeInstallIntent intent = installIntent(kOperation, 3, "ai");
};

TEST_F(NativeInstallTest, ACancelledOrRefusedInstallWritesNothing) {
  {
    // The lease is held across the whole call and released only afterwards, so the false result
    // shows that a busy gate ends the install instead of making it wait.
    const auto held = gate.tryAcquire();
    EXPECT_FALSE(install()) << "gate busy";
    gate.release(*held);
  }
  expectNothingWritten();
  // The gate is free again here, which leaves the cancellation as the only reason for the second
  // refusal.
  cancellation.cancel();
  EXPECT_FALSE(install()) << "cancelled";
  expectNothingWritten();
}

TEST_F(NativeInstallTest, WithoutAnOwnProfileOneIsCreated) {
  ASSERT_TRUE(install());
  const auto stored = profiles();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_TRUE(profileCarries(*stored.front(), intent));
  const auto record = journal().readNativeInstallRecord();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->materialReady);
  // The journal keeps a digest of the configuration, so the comparison goes through the same
  // digest function and not through the text.
  EXPECT_EQ(record->configurationDigest,
            NativeConnectionInstallJournal::configurationDigest(config));
  EXPECT_TRUE(materialStored(intent));
  // When the gate is free this call takes the lease and does not return it, so it has to stay the
  // last step of the test.
  EXPECT_FALSE(gate.tryAcquire() == std::nullopt) << "the lease was given back";
}

TEST_F(NativeInstallTest, TheOneOwnProfileIsRewritten) {
  // An older install, operation kOtherOperation with generation 2, owns the profile beforehand.
  // The install under test is kOperation with generation 3, so the operation id, generation and
  // reference must all be replaced.
  const StoredNativeInstallIntent earlier = installIntent(kOtherOperation, 2, "ai");
  auto own = saveProfile(tunnelProfile(ownProvider(), nativeConfiguration(record(earlier))));
  auto elsewhere = saveProfile(tunnelProfile(QStringLiteral("com.example.vpn.tunnel"), ValueMap{}));
  ASSERT_TRUE(install());
  const auto stored = profiles();
  ASSERT_EQ(stored.size(), 2U);
  for (const auto& manager : stored) {
    // Profiles are told apart by id, not by position. A rewrite must keep the id: a profile
    // created in place of the old one would fall into the other branch and fail the comparison
    // there.
    if (manager->profileId() == own->profileId()) {
      EXPECT_TRUE(profileCarries(*manager, intent));
    } else {
      EXPECT_EQ(manager->configuration(), elsewhere->configuration());
    }
  }
}

TEST_F(NativeInstallTest, TwoOwnProfilesStopTheInstallAfterTheJournal) {
  saveProfile(tunnelProfile(ownProvider(), ValueMap{{kNuvrelEnvironmentKey, "production"}}));
  saveProfile(tunnelProfile(ownProvider(), ValueMap{{kNuvrelEnvironmentKey, "production"}}));
  // Taken after the two profiles are in place, so that only saves made by the install itself would
  // change the count.
  const std::size_t before = saves();
  EXPECT_FALSE(install());
  EXPECT_EQ(saves(), before);
  // The profiles are counted only after the journal and the material are written. A false result
  // here therefore leaves a ready record and stored material behind, unlike a busy gate or a
  // cancellation.
  EXPECT_TRUE(journal().readNativeInstallRecord()->materialReady);
  EXPECT_TRUE(materialStored(intent));
}

TEST_F(NativeInstallTest, AProfileOfTheOtherEnvironmentIsNeverTouched) {
  // Three ways not to belong to this environment: another value, no environment key, and no
  // provider configuration at all. They share the own provider, so the profile is neither adopted
  // nor skipped in favour of a new one; the install ends with false.
  for (const std::optional<ValueMap>& configuration :
       {std::optional(ValueMap{{kNuvrelEnvironmentKey, "staging"}}), std::optional(ValueMap{}),
        std::optional<ValueMap>()}) {
    auto foreign = saveProfile(tunnelProfile(ownProvider(), configuration));
    const std::size_t before = saves();
    EXPECT_FALSE(install());
    EXPECT_EQ(saves(), before);
    // Removed before the next round so that the loop meets one foreign profile at a time, and none
    // is left for the final install.
    vpn.userRemoveProfile(foreign->profileId(), [](std::optional<VpnError>) {});
    settle();
  }
  EXPECT_TRUE(install()) << "once the foreign profile is gone";
}

TEST_F(NativeInstallTest, ASwitchOfThisSessionAdmitsOnlyItsInstall) {
  // The switch away from kOperation to kNode; the install of its target is kOtherOperation.
  const StoredNativeInstallIntent target = installIntent(kOtherOperation, 3, "ai");
  struct Case {
    const char* name;
    StoredNativeSwitchIntent change;
    bool stopped;
    // Empty while the outcome of the switch is not recorded. For a switch of this session the
    // admitted row has stopped true and cancelled false.
    std::optional<bool> cancelled;
    bool admitted;
  };
  // Not stopped, which would refuse the install if the session matched. The row is admitted
  // because the session is compared before the state of the switch counts.
  StoredNativeSwitchIntent otherSession = switchIntent('R', kNode);
  otherSession.sessionId = QString::fromLatin1(kOtherSessionId);
  const Case cases[] = {
      {"not stopped", switchIntent('R', kNode), false, std::nullopt, false},
      {"cancelled", switchIntent('R', kNode), true, true, false},
      {"another request", switchIntent('Q', kNode), true, false, false},
      {"another node", switchIntent('R', kOtherNode), true, false, false},
      {"another session's switch is ignored", otherSession, false, std::nullopt, true},
      {"its target", switchIntent('R', kNode), true, false, true},
  };
  // The record is overwritten in each round. The two admitted rows stand last, so the refusals are
  // checked before this test has installed anything.
  for (const Case& c : cases) {
    journal().writeSwitchRecord({1, c.change, c.stopped, c.cancelled});
    EXPECT_EQ(install(target), c.admitted) << c.name;
  }
  // Stopped and not cancelled, like the admitted row. Only the operation differs: the switch leads
  // away from kOperation, so an install under that same id cannot be its target.
  StoredNativeSwitchIntent sameSource = switchIntent('R', kNode);
  journal().writeSwitchRecord({1, sameSource, true, false});
  EXPECT_FALSE(install(installIntent(kOperation, 3, "ai"))) << "the switch's own source";
  StoredNativeSwitchIntent otherMode = switchIntent('R', kNode);
  // The target intent has mode "ai", so a switch to "full" on the same node and request does not
  // admit it.
  otherMode.mode = QStringLiteral("full");
  journal().writeSwitchRecord({1, otherMode, true, false});
  EXPECT_FALSE(install(target)) << "another mode";
}

TEST_F(NativeInstallTest, ARecordChangedDuringTheProfileLoadStopsTheInstall) {
  struct Case {
    const char* name;
    std::function<void(StoredNativeInstallRecord&)> change;
  };
  const Case cases[] = {
      {"another intent", [](StoredNativeInstallRecord& r) { r.intent.configurationRevision = 2; }},
      {"a new reference",
       [this](StoredNativeInstallRecord& r) {
         // Same operation and generation, but a reference derived from the config "{}". It differs
         // from the one this install wrote, which shows that the reference is compared as well as
         // the intent.
         r.materialReference = referenceOf(intent.operationId, intent.generation, "{}");
       }},
      {"stop requested", [](StoredNativeInstallRecord& r) { r.stopRequested = true; }},
  };
  for (const Case& c : cases) {
    // Started without run(), so the coroutine stops at its first suspension and the test can
    // change the journal before the install goes on.
    const Future<bool> installed = runtime()->install(intent, config);
    // Suspended in the profile load, with the journal written.
    StoredNativeInstallRecord changed = *journal().readNativeInstallRecord();
    const StoredNativeInstallRecord original = changed;
    c.change(changed);
    journal().writeInstallRecord(changed);
    EXPECT_FALSE(run(installed)) << c.name;
    EXPECT_EQ(saves(), 0U) << c.name;
    // Puts the record back, so that the stop request or changed intent of one round does not
    // decide the next.
    journal().writeInstallRecord(original);
  }
}

TEST_F(NativeInstallTest, ARejectedConfigurationFailsBeforeAnyWrite) {
  config = "{}";
  // A config that breaks the routing contract leaves as an exception, not as false, which is kept
  // for installs that were refused by state.
  EXPECT_THROW(install(), TunnelRoutingContractError);
  config = routingFixture("sing_box_ai.json");
  // The config is valid again but is the "ai" one, while the intent asks for "full". The mismatch
  // is an authentication failure of its own kind.
  EXPECT_AUTH_FAILURE(install(installIntent(kOperation, 3, "full")), kInvalid);
  expectNothingWritten();
}

TEST_F(NativeInstallTest, RepeatingAnInterruptedInstallCompletesIt) {
  // Faults are limited to adds, so reads and other keychain calls still work and the failure falls
  // on storing the material.
  fakeKeychain->failOnlyOperations({KeychainOperation::kAdd});
  fakeKeychain->failCallAt(0);
  EXPECT_THROW(install(), NativeTunnelConfigurationError) << "the material write fails";
  // The record exists although the material does not: the journal is written first, with
  // materialReady false, and is marked ready only once the keychain write succeeded.
  EXPECT_FALSE(journal().readNativeInstallRecord()->materialReady);
  fakeKeychain->clearFaults();

  // The profile save comes last, so this failure leaves a ready record and stored material but no
  // profile.
  vpn.denySaves();
  EXPECT_THROW(install(), VpnError) << "the profile save fails";
  EXPECT_TRUE(journal().readNativeInstallRecord()->materialReady);
  vpn.allowSaves();

  // The same intent is accepted over what both failures left behind, and ends with one profile,
  // not one for each attempt.
  EXPECT_TRUE(install());
  ASSERT_EQ(profiles().size(), 1U);
  EXPECT_TRUE(profileCarries(*profiles().front(), intent));
  EXPECT_TRUE(install()) << "and again: the same profile is rewritten";
  EXPECT_EQ(profiles().size(), 1U);
}

TEST_F(NativeInstallTest, TheDefaultRuntimeUsesTheProcessGate) {
  // Gate and fence are left unset to get the defaults. The tests below compare addresses, since an
  // equal but separate gate would not exclude other users in the process.
  NativeSwitchRuntime::Dependencies defaults;
  defaults.vpn = vpn.service();
  defaults.materials = materials;
  defaults.bundle = bundle;
  defaults.scheduler = &scheduler;
  const auto runtime = NativeSwitchRuntime::create(*auth, defaults);
  EXPECT_EQ(&runtime->gate(), &NativeTunnelMutationGate::shared());
  EXPECT_EQ(runtime->dependencies().fence, &AppUpdatePreparationFence::shared());
  NativeTunnelMutationGate& shared = NativeTunnelMutationGate::shared();
  const auto held = shared.tryAcquire();
  ASSERT_TRUE(held);
  {
    // The shared gate outlives this test. The guard gives the lease back at the end of the scope,
    // even on an exception, and the last install depends on that.
    const NativeTunnelLeaseGuard guard(shared, *held);
    EXPECT_FALSE(run(runtime->install(intent, config)));
  }
  EXPECT_FALSE(file(NativeConnectionMetadataStore::kInstallKey));
  EXPECT_TRUE(run(runtime->install(intent, config)));
}

TEST_F(NativeInstallTest, LoadingTheProfilesOfThisBuild) {
  const auto own = saveProfile(tunnelProfile(ownProvider(), nativeConfiguration(record(intent))));
  saveProfile(tunnelProfile(QString::fromLatin1(kStagingProvider),
                            ValueMap{{kNuvrelEnvironmentKey, "staging"}}));
  const auto runtime = this->runtime();
  const auto loaded = run(runtime->loadManagers());
  ASSERT_EQ(loaded.size(), 1U);
  EXPECT_EQ(loaded.front()->nativeOperationId(), intent.operationId);
  // The loader returns the interface, which has no profile id, so the concrete type is needed to
  // reach the VPN manager behind it.
  EXPECT_EQ(
      std::static_pointer_cast<NetworkExtensionStopManager>(loaded.front())->manager()->profileId(),
      own->profileId());
  EXPECT_TRUE(run(runtime->providerProfileExists()));

  run(userEdit(own->profileId(), [](VpnProfileConfiguration& profile) {
    profile.protocol->providerConfiguration->set(kNuvrelEnvironmentKey, "staging");
  }));
  // The two queries differ on purpose in what they compare: loading wants provider and
  // environment, existence only the provider. After the edit to "staging" the first finds nothing
  // and the second still finds the profile.
  EXPECT_TRUE(run(runtime->loadManagers()).empty());
  EXPECT_TRUE(run(runtime->providerProfileExists())) << "the environment is not consulted";
  vpn.userRemoveProfile(own->profileId(), [](std::optional<VpnError>) {});
  settle();
  EXPECT_FALSE(run(runtime->providerProfileExists())) << "the staging build's profile is not ours";
  vpn.failLoads(VpnError(VpnErrorCode::kConfigurationReadWriteFailed));
  // A failed load is thrown, so a caller can tell it from a load that found no profile of this
  // build.
  EXPECT_THROW(run(runtime->loadManagers()), VpnError);
}

}  // namespace
}  // namespace nuvrel::host::testing

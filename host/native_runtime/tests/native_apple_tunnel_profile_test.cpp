// The profile installer, the stop manager and the stop target on the VPN service stand-in.
#include <gtest/gtest.h>

#include "host/native_runtime/native_apple_tunnel_installer.h"
#include "host/native_runtime/native_apple_tunnel_manager.h"
#include "host/native_runtime/native_apple_tunnel_stop_target.h"
#include "host/native_runtime/tests/native_runtime_harness.h"

namespace nuvrel::host::testing {
namespace {

using namespace std::chrono_literals;

// Builds installers and stop targets over one lease and one replaceable currency check, so a test
// can change a single condition and leave the rest valid.
class NativeAppleTunnelProfileTest : public NativeRuntimeTest {
 protected:
  // The gate belongs to the base class and so exists before lease is initialised. The dereference
  // needs the gate to be free at this point.
  NativeAppleTunnelProfileTest() : lease(*gate.tryAcquire()) {}

  QString reference(const char* operation = kOperation, std::int64_t generation = 3) const {
    return referenceOf(QString::fromLatin1(operation), generation, "{}");
  }
  // The callbacks capture the fixture and read current and save when they are called, so a test
  // sets them before install runs. An empty save falls back to saveToPreferences.
  NativeAppleTunnelInstaller installer(const std::shared_ptr<VpnManager>& manager) {
    return NativeAppleTunnelInstaller({
        .manager = manager,
        .lease = lease,
        .isCurrent = [this] { return current(); },
        .save = [this, manager] { return save ? save(manager) : saveToPreferences(manager); },
        .load = [manager] { return loadFromPreferences(manager); },
        .bundleIdentifier = bundleIdentifier(),
        .cancellation = cancellation,
    });
  }
  bool install(const std::shared_ptr<VpnManager>& manager, const QString& operation,
               std::int64_t generation, const QString& materialReference) {
    // The temporary installer lives until the end of this full expression, so run has to finish
    // the future before it returns.
    return run(installer(manager).install(operation, generation, materialReference));
  }
  bool install(const std::shared_ptr<VpnManager>& manager) {
    return install(manager, QString::fromLatin1(kOperation), 3, reference());
  }
  // A saved own profile of the operation, started when asked.
  std::shared_ptr<VpnManager> ownProfile(const char* operation = kOperation, bool start = false) {
    // The configuration comes from an install record for generation 3, the same generation that
    // the short install overload passes. This counts as one save.
    StoredNativeInstallRecord written = record(installIntent(operation, 3));
    auto manager = saveProfile(tunnelProfile(ownProvider(), nativeConfiguration(written)));
    if (start) {
      manager->connection()->startTunnel();
      settle();
      EXPECT_EQ(manager->connection()->status(), VpnStatus::kConnected);
    }
    return manager;
  }
  // The stop target sees the given VpnManager through a stop manager, so changes made to that
  // manager in a test are visible to it. source is the operation that the profile has to carry.
  std::shared_ptr<NativeAppleTunnelStopTarget> stopTarget(
      const std::shared_ptr<VpnManager>& manager, const char* source = kOperation) {
    return std::make_shared<NativeAppleTunnelStopTarget>(NativeAppleTunnelStopTarget::Fields{
        .lease = lease,
        .manager = std::make_shared<NetworkExtensionStopManager>(manager, bundleIdentifier()),
        .sourceOperationId = QString::fromLatin1(source),
        .extensionBundleID = ownProvider(),
        .isCurrent = [this] { return current(); },
        .cancellation = cancellation,
        .reserves = nullptr,
    });
  }
  // Releasing this lease through the gate makes a later install answer false.
  NativeTunnelMutationGate::Lease lease;
  std::function<bool()> current = [] { return true; };
  std::function<Future<void>(std::shared_ptr<VpnManager>)> save;
};

TEST_F(NativeAppleTunnelProfileTest, InstallWritesTheProfileOfThisBuildAndVerifiesIt) {
  for (const bool staging : {false, true}) {
    // The switch has to come before installer() and ownProvider() are used, because both take the
    // bundle in force at that moment.
    if (staging) useStagingBundle();
    auto manager = vpn.service()->newManager();
    ASSERT_TRUE(install(manager)) << staging;
    const auto stored = profiles();
    // Both passes share one VPN service, so the production profile is still stored when the
    // staging one is added: 1, then 2. The newest is at the back.
    ASSERT_EQ(stored.size(), staging ? 2U : 1U);
    const VpnProfileConfiguration profile = stored.back()->configuration();
    EXPECT_EQ(profile.localizedDescription, staging ? "Nuvrel Staging" : "Nuvrel");
    EXPECT_TRUE(profile.enabled);
    EXPECT_FALSE(profile.onDemandEnabled);
    ASSERT_TRUE(profile.protocol);
    EXPECT_EQ(profile.protocol->providerBundleIdentifier,
              staging ? kStagingProvider : kProductionProvider);
    EXPECT_EQ(profile.protocol->serverAddress, "Nuvrel");
    EXPECT_FALSE(profile.protocol->disconnectOnSleep);
    // The whole map is compared, so an additional key fails as well as a missing one. The
    // generation has to be stored as a 64-bit integer, not as text.
    const ValueMap expected{{kNativeOperationIdKey, kOperation},
                            {kNativeGenerationKey, std::int64_t{3}},
                            {kNativeMaterialReferenceKey, reference().toStdString()},
                            {kNuvrelEnvironmentKey, staging ? "staging" : "production"}};
    EXPECT_EQ(profile.protocol->providerConfiguration, expected);
  }
}

TEST_F(NativeAppleTunnelProfileTest, MalformedArgumentsAnswerFalseWithoutASave) {
  const QString operation = QString::fromLatin1(kOperation);
  struct Case {
    const char* name;
    QString operation;
    std::int64_t generation;
    QString reference;
  };
  // Each row goes to a new manager, so the arguments alone decide. In the first row mid(36) drops
  // the lower-case id from the front of the reference and puts the upper-case one there, so id and
  // reference still agree and only the case is wrong.
  const Case cases[] = {
      {"upper-case id", QString::fromLatin1(kOtherOperation).toUpper(), 3,
       QString::fromLatin1(kOtherOperation).toUpper() + reference().mid(36)},
      {"generation 0", operation, 0, reference(kOperation, 0)},
      {"generation 2^31", operation, 2147483648LL, reference(kOperation, 1)},
      {"63 digits", operation, 3, reference().chopped(1)},
      {"another operation's reference", operation, 3, reference(kOtherOperation)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(install(vpn.service()->newManager(), c.operation, c.generation, c.reference))
        << c.name;
  }
  EXPECT_EQ(saves(), 0U);
  // The highest accepted generation is 2147483647, one below the refused 2^31, here with a
  // reference built for the same number.
  EXPECT_TRUE(install(vpn.service()->newManager(), operation, 2147483647LL,
                      referenceOf(operation, 2147483647LL, "{}")));
}

TEST_F(NativeAppleTunnelProfileTest, ProfilesThatMustNotBeRewritten) {
  auto connected = ownProfile(kOperation, true);
  auto staging = saveProfile(tunnelProfile(QString::fromLatin1(kStagingProvider),
                                           ValueMap{{kNuvrelEnvironmentKey, "staging"}}));
  auto noEnvironment = saveProfile(tunnelProfile(ownProvider(), ValueMap{}));
  // Setting up the three profiles saves too, so the count is taken afterwards and the refusals are
  // measured against it.
  const std::size_t before = saves();
  // This profile holds matching values for the operation; it is the running connection that blocks
  // the rewrite.
  EXPECT_FALSE(install(connected)) << "a running tunnel";
  EXPECT_FALSE(install(staging)) << "the staging profile in a production build";
  EXPECT_FALSE(install(noEnvironment)) << "no environment value";
  EXPECT_EQ(saves(), before);
}

TEST_F(NativeAppleTunnelProfileTest, AProfileWithoutAProviderProtocolIsTakenOver) {
  VpnProfileConfiguration bare;
  bare.localizedDescription = QStringLiteral("Old");
  VpnProfileConfiguration other = bare;
  other.protocol = VpnProviderProtocol{VpnProtocolKind::kOther, QString(),
                                       QStringLiteral("vpn.example"), true, std::nullopt};
  // One profile has no protocol at all and the other a protocol of a different kind. Neither
  // counts as a provider profile lacking its environment value, which would be refused.
  for (const VpnProfileConfiguration& profile : {bare, other}) {
    auto manager = vpn.service()->newManager();
    manager->setConfiguration(profile);
    EXPECT_TRUE(install(manager));
    EXPECT_TRUE(isOwnProfile(manager->configuration(), bundleIdentifier()));
  }
}

TEST_F(NativeAppleTunnelProfileTest, InstallLeavesTheRulesAndTurnsOnDemandOff) {
  VpnProfileConfiguration armed = tunnelProfile(ownProvider(), ValueMap{});
  // Without the environment value the installer would refuse this profile before touching its
  // on-demand settings. The arrow needs the map to exist, hence the empty ValueMap above.
  armed.protocol->providerConfiguration->set(kNuvrelEnvironmentKey, "production");
  armed.onDemandEnabled = true;
  armed.onDemandRules = {
      VpnOnDemandRule{VpnOnDemandRule::Action::kConnect, VpnOnDemandRule::InterfaceType::kWiFi}};
  auto manager = saveProfile(armed);
  ASSERT_TRUE(install(manager));
  const VpnProfileConfiguration stored = profiles().front()->configuration();
  // The rules survive and only the switch goes off, unlike disable on the stop target, which also
  // clears the rules.
  EXPECT_EQ(stored.onDemandRules, armed.onDemandRules);
  EXPECT_FALSE(stored.onDemandEnabled);
}

TEST_F(NativeAppleTunnelProfileTest, AKeyAddedByTheUserBeforeTheReloadFailsTheCheck) {
  // The manager is taken by value so that the coroutine frame keeps it alive across both awaits.
  // The captured fixture pointer lives in the lambda itself, so save must not be replaced while
  // this runs.
  save = [this](std::shared_ptr<VpnManager> manager) -> Future<void> {
    const Future<void> saved = saveToPreferences(manager);
    co_await saved;
    // The edit starts only after the save has completed and ends before the installer loads the
    // profile again, so the reload brings back a key that was never written by the install.
    const Future<void> edited =
        userEdit(manager->profileId(), [](VpnProfileConfiguration& profile) {
          profile.protocol->providerConfiguration->set("userKey", "value");
        });
    co_await edited;
  };
  EXPECT_FALSE(install(vpn.service()->newManager()));
}

TEST_F(NativeAppleTunnelProfileTest, CurrencyIsCheckedAroundEverySuspension) {
  current = [] { return false; };
  EXPECT_FALSE(install(vpn.service()->newManager()));
  EXPECT_EQ(saves(), 0U);

  int calls = 0;
  // The first call gives 1 < 2, true, and the second 2 < 2, false. With one save counted below,
  // the first check comes before the save and the second after it; a completed save alone is not
  // enough for true.
  current = [&calls] { return ++calls < 2; };
  EXPECT_FALSE(install(vpn.service()->newManager())) << "lost after the save";
  EXPECT_EQ(saves(), 1U);

  // An exception from the check passes through install and is not turned into false.
  current = []() -> bool { throw AuthKeychainFailure::unavailable(); };
  EXPECT_AUTH_FAILURE(install(vpn.service()->newManager()), kUnavailable);

  // The check passes again, so the released lease is the only reason left for the refusal.
  current = [] { return true; };
  gate.release(lease);
  EXPECT_FALSE(install(vpn.service()->newManager())) << "lease gone";
}

TEST_F(NativeAppleTunnelProfileTest, StopTargetActsOnlyAfterAVerifiedDisable) {
  auto manager = ownProfile(kOperation, true);
  manager->editConfiguration([](VpnProfileConfiguration& profile) {
    profile.onDemandEnabled = true;
    profile.onDemandRules = {VpnOnDemandRule{}};
  });
  // The armed rules have to be in the stored profile, since disable is checked against what the
  // service holds.
  run(saveToPreferences(manager));
  auto target = stopTarget(manager);
  // Before disable has succeeded the target reports no state and refuses to stop, even though the
  // tunnel is running; no stop event reaches the service.
  EXPECT_EQ(target->stopState(), NativeTunnelStopState::kUnknown);
  EXPECT_FALSE(target->stop());
  EXPECT_TRUE(vpn.events(VpnEvent::Kind::kStop).empty());

  ASSERT_TRUE(run(target->disable()));
  // Disabling only removes the on-demand settings. The tunnel keeps running until stop is called,
  // and its state can now be reported.
  EXPECT_EQ(target->stopState(), NativeTunnelStopState::kRunning);
  const VpnProfileConfiguration stored = profiles().front()->configuration();
  EXPECT_FALSE(stored.onDemandEnabled);
  EXPECT_TRUE(stored.onDemandRules.empty());

  // Clock and poll sleep both run on the test scheduler, so the wait passes without real time.
  const Future<bool> stopped = stopAndWait(
      target, [] { return true; }, 30.0, systemUptimeClock(scheduler),
      [this] { return pollSleep(&scheduler, cancellation); }, cancellation);
  EXPECT_TRUE(run(stopped));
  // However often the wait polls, the service gets a single stop.
  EXPECT_EQ(vpn.events(VpnEvent::Kind::kStop).size(), 1U);
  EXPECT_EQ(manager->connection()->status(), VpnStatus::kDisconnected);
}

TEST_F(NativeAppleTunnelProfileTest, StopTargetRefusesAProfileOfAnotherOperation) {
  auto manager = ownProfile(kOperation, true);
  auto target = stopTarget(manager);
  // The edit comes after the target was built, so the mismatch has to be found when disable runs,
  // not at construction.
  run(userEdit(manager->profileId(), [](VpnProfileConfiguration& profile) {
    profile.protocol->providerConfiguration->set(kNativeOperationIdKey, kOtherOperation);
  }));
  const std::size_t before = saves();
  EXPECT_FALSE(run(target->disable()));
  EXPECT_EQ(saves(), before);
  EXPECT_FALSE(target->stop());
  EXPECT_EQ(target->stopState(), NativeTunnelStopState::kUnknown);
  // A new target on the same manager fails too, so the refusal comes from the profile's operation
  // id and not from the earlier failed disable.
  EXPECT_FALSE(stopTarget(manager, kOperation)->matchesSource());
}

TEST_F(NativeAppleTunnelProfileTest, RetiringTheAuthorizationOnTheStopManager) {
  auto bare = vpn.service()->newManager();
  // The provider protocol is present but its configuration map is not, so marking has to create
  // the map.
  bare->setConfiguration(tunnelProfile(ownProvider(), std::nullopt));
  NetworkExtensionStopManager withoutConfiguration(bare, bundleIdentifier());
  EXPECT_FALSE(withoutConfiguration.isAuthorizationRetired());
  withoutConfiguration.markAuthorizationRetired(true);
  EXPECT_EQ(bare->configuration().protocol->providerConfiguration,
            (ValueMap{{kNativeAuthorizationRetiredKey, true}}));
  EXPECT_TRUE(withoutConfiguration.isAuthorizationRetired());

  auto installed = ownProfile();
  NetworkExtensionStopManager stopManager(installed, bundleIdentifier());
  EXPECT_EQ(stopManager.nativeOperationId(), QString::fromLatin1(kOperation));
  EXPECT_EQ(stopManager.ownProviderBundleIdentifier(), ownProvider());
  stopManager.markAuthorizationRetired(true);
  // Retiring also removes the material reference, so the profile no longer points to it.
  EXPECT_FALSE(providerText(installed->configuration(), kNativeMaterialReferenceKey));
  EXPECT_TRUE(stopManager.isAuthorizationRetired());
  // The one save is from ownProfile. Marking changes the manager's configuration only.
  EXPECT_EQ(saves(), 1U) << "the caller saves";

  auto other = vpn.service()->newManager();
  VpnProfileConfiguration foreign;
  foreign.protocol = VpnProviderProtocol{VpnProtocolKind::kOther, {}, {}, false, std::nullopt};
  other->setConfiguration(foreign);
  // A protocol of another kind is left exactly as it was, without an error.
  NetworkExtensionStopManager(other, bundleIdentifier()).markAuthorizationRetired(true);
  EXPECT_EQ(other->configuration(), foreign);
}

TEST(NativeProfileValuesTest, ProviderValuesAreTyped) {
  // Each value has the wrong type for its reader: text for the integer, a number for the boolean,
  // a number for the text. The readers answer empty and do not convert "3" or 1.
  const VpnProfileConfiguration profile = tunnelProfile(
      QString::fromLatin1(kProductionProvider), ValueMap{{kNativeGenerationKey, "3"},
                                                         {kNativeAuthorizationRetiredKey, 1},
                                                         {kNativeOperationIdKey, 7},
                                                         {kNuvrelEnvironmentKey, "production"}});
  EXPECT_FALSE(providerInteger(profile, kNativeGenerationKey));
  EXPECT_FALSE(providerBoolean(profile, kNativeAuthorizationRetiredKey));
  EXPECT_FALSE(providerText(profile, kNativeOperationIdKey));
  EXPECT_EQ(providerText(profile, kNuvrelEnvironmentKey), QStringLiteral("production"));
  EXPECT_TRUE(isOwnProfile(profile, QStringLiteral("com.nuvrel.client")));
  // The same profile belongs to one bundle only; a production profile is foreign to the staging
  // build.
  EXPECT_FALSE(isOwnProfile(profile, QStringLiteral("com.nuvrel.client.staging")));
  VpnProfileConfiguration other = profile;
  // The bundle identifier and the map are still in the struct; the kind alone makes the readers
  // ignore them.
  other.protocol->kind = VpnProtocolKind::kOther;
  EXPECT_FALSE(providerBundleIdentifierOf(other));
  EXPECT_EQ(providerConfigurationOf(other), nullptr);
}

}  // namespace
}  // namespace nuvrel::host::testing

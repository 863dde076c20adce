#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/executor.h"
#include "base/async/one_shot_reply.h"
#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "host/native_runtime/apple_tunnel_start_lease.h"
#include "host/native_runtime/native_apple_tunnel_manager.h"
#include "host/native_runtime/native_switch_runtime.h"
#include "host/native_runtime/native_task.h"
#include "host/native_runtime/native_tunnel_configuration_store.h"
#include "host/native_runtime/native_tunnel_mutation_gate.h"
#include "host/native_runtime/own_tunnel_provider.h"
#include "host/platform/vpn/testing/vpn_fake_service.h"
#include "host/platform/vpn/vpn_async.h"
#include "host/secure_storage/tests/native_journal_fixture.h"
#include "host/tunnel_platform/app_update_preparation_fence.h"
#include "testing/support/future_testing.h"

// The native runtime on virtual time: the secure storage of NativeJournalTest (signed in), a
// FakeVpnService in a temporary directory, the tunnel material in the fake keychain, a private
// gate and fence, a start lease file and a scriptable environment-lock probe, all driven by a
// ManualScheduler that is the current executor.
namespace nuvrel::host::testing {

inline constexpr const char* kStagingBundleIdentifier = "com.nuvrel.client.staging";
inline constexpr const char* kProductionProvider = "com.nuvrel.client.tunnel";
inline constexpr const char* kStagingProvider = "com.nuvrel.client.staging.tunnel";

// An engine configuration of the routing contract's test fixtures.
inline std::string routingFixture(const char* name) {
  QFile file(QString::fromLocal8Bit(std::getenv("NUVREL_SOURCE_DIR")) +
             QStringLiteral("/host/tunnel_platform/tests/fixtures/") + QString::fromLatin1(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return file.readAll().toStdString();
}

// A VPN profile of the given provider with the given provider configuration, enabled.
inline VpnProfileConfiguration tunnelProfile(const QString& provider,
                                             std::optional<ValueMap> configuration) {
  VpnProfileConfiguration profile;
  profile.localizedDescription = QStringLiteral("Nuvrel");
  profile.enabled = true;
  profile.protocol = VpnProviderProtocol{VpnProtocolKind::kTunnelProvider, provider,
                                         QStringLiteral("Nuvrel"), false, std::move(configuration)};
  return profile;
}

class NativeRuntimeTest : public NativeJournalTest {
 protected:
  NativeRuntimeTest() {
    EXPECT_TRUE(runtimeDir.isValid());
    leasePath = runtimeDir.filePath(QString::fromLatin1(AppleTunnelStartLease::kLockFileName));
    environmentLockPath = runtimeDir.filePath(QStringLiteral("nuvrel-tunnel-environment.lock"));
  }
  ~NativeRuntimeTest() override {
    // Let the service's last hops land before the test's objects go.
    vpn.settle();
  }

  // The staging build: the bundle, the material keychain and the extension's edition change;
  // the session and the journal files stay where they are.
  void useStagingBundle() {
    bundle->set(BundleInfo{QString::fromLatin1(kStagingBundleIdentifier), QStringLiteral("1.0.0"),
                           QStringLiteral("42"), QStringLiteral("/Applications/Nuvrel.app")});
  }
  std::optional<QString> bundleIdentifier() const { return bundle->bundleInfo().identifier; }
  QString ownProvider() const { return tunnelProviderBundleIdentifier(bundleIdentifier()); }
  QString ownEnvironment() const { return nuvrelEnvironmentValue(bundleIdentifier()); }

  NativeSwitchRuntime::Dependencies dependencies() {
    NativeSwitchRuntime::Dependencies d;
    d.vpn = vpn.service();
    d.materials = materials;
    d.bundle = bundle;
    d.scheduler = &scheduler;
    d.gate = &gate;
    d.startLease = [path = leasePath] { return std::make_unique<AppleTunnelStartLease>(path); };
    d.environmentLockHeld = [this] {
      return environmentLockHeld ? *environmentLockHeld
                                 : isEnvironmentLockHeld(environmentLockPath, ::geteuid());
    };
    d.fence = &fence;
    d.cancellation = cancellation;
    return d;
  }
  std::shared_ptr<NativeSwitchRuntime> runtime() {
    return NativeSwitchRuntime::create(*auth, dependencies());
  }

  // Runs the loop, the VPN service's queues and virtual time until `future` is complete. The
  // queues settle before each step of the clock, so virtual time never outruns a provider.
  template <class T>
  T run(const Future<T>& future,
        std::chrono::milliseconds budget = std::chrono::milliseconds(std::chrono::hours(1))) {
    const auto deadline = scheduler.now() + budget;
    for (;;) {
      settle();
      if (future.isReady()) break;
      const std::optional<Scheduler::Clock::time_point> due = scheduler.nextTimerDue();
      if (!due || *due > deadline) {
        nuvrel::test::detail::failPending("future still pending after " +
                                          std::to_string(budget.count()) + " ms of virtual time");
      }
      scheduler.advanceToNextTimer();
    }
    if constexpr (std::is_void_v<T>) {
      future.result();
    } else {
      return future.result();
    }
  }
  // Lets `duration` of virtual time pass, settling before every timer.
  void runFor(std::chrono::milliseconds duration) {
    const auto target = scheduler.now() + duration;
    for (;;) {
      settle();
      const std::optional<Scheduler::Clock::time_point> due = scheduler.nextTimerDue();
      if (!due || *due > target) break;
      scheduler.advanceToNextTimer();
    }
    scheduler.advance(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(target - scheduler.now(), Scheduler::Clock::duration::zero())));
    settle();
  }
  void settle() {
    do {
      vpn.settle();
    } while (scheduler.runUntilIdle() > 0);
  }
  double elapsedSeconds(Scheduler::Clock::time_point since) const {
    return std::chrono::duration<double>(scheduler.now() - since).count();
  }

  // The preferences as the system keeps them.
  std::vector<std::shared_ptr<VpnManager>> profiles() {
    return run(loadAllManagers(*vpn.service()));
  }
  // The first profile of this build and environment.
  std::shared_ptr<VpnManager> ownManager() {
    for (const auto& manager : profiles()) {
      if (isOwnProfile(manager->configuration(), bundleIdentifier())) return manager;
    }
    ADD_FAILURE() << "no own profile";
    return nullptr;
  }
  VpnStatus ownStatus() { return ownManager()->connection()->status(); }
  std::shared_ptr<VpnManager> saveProfile(const VpnProfileConfiguration& profile) {
    auto manager = vpn.service()->newManager();
    manager->setConfiguration(profile);
    run(saveToPreferences(manager));
    return manager;
  }
  // A profile of this build as install writes it for `record`.
  ValueMap nativeConfiguration(const StoredNativeInstallRecord& record) const {
    return ValueMap{{kNativeOperationIdKey, record.intent.operationId.toStdString()},
                    {kNativeGenerationKey, record.intent.generation},
                    {kNativeMaterialReferenceKey, record.materialReference.toStdString()},
                    {kNuvrelEnvironmentKey, ownEnvironment().toStdString()}};
  }
  // An edit of the profile "by the user" in the system settings.
  Future<void> userEdit(const QString& profileId,
                        std::function<void(VpnProfileConfiguration&)> edit) {
    OneShotReply<void> done;
    vpn.userEditProfile(profileId, std::move(edit), [done](std::optional<VpnError> error) {
      if (error) {
        done.fail(*error);
      } else {
        done.deliver();
      }
    });
    return done.future();
  }
  std::size_t saves() const { return vpn.events(VpnEvent::Kind::kSave).size(); }
  std::size_t starts() const { return vpn.events(VpnEvent::Kind::kStart).size(); }

  ManualScheduler scheduler;
  ExecutorScope executorScope{scheduler};
  QTemporaryDir vpnDir;
  FakeVpnService vpn{vpnDir.path()};
  std::shared_ptr<NativeTunnelMaterialKeychain> materialBackend =
      std::make_shared<NativeTunnelMaterialKeychain>(fakeKeychain, bundle);
  std::shared_ptr<NativeTunnelConfigurationStore> materials =
      std::make_shared<NativeTunnelConfigurationStore>(materialBackend);
  NativeTunnelMutationGate gate;
  AppUpdatePreparationFence fence;
  NativeTaskCancellation cancellation;
  QTemporaryDir runtimeDir;
  QString leasePath;
  QString environmentLockPath;
  // Set: the probe answers this; unset: it probes the extension's lock file.
  std::optional<bool> environmentLockHeld;
};

}  // namespace nuvrel::host::testing

#pragma once

#include <QPointer>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "client/app/account_composition.h"
#include "client/app/composition_hooks.h"
#include "client/app/runtime_repositories.h"
#include "client/auth/secure_sign_out_cubit.h"
#include "client/auth/startup_safety_cubit.h"
#include "client/connection/guest_node_catalog_cubit.h"
#include "client/connection/macos_sing_box_tunnel_engine.h"
#include "client/connection/method_channel_macos_tunnel_platform.h"
#include "client/connection/native_connection_preferences.h"
#include "client/connection/product_configuration_attestation.h"
#include "client/connection/routing_catalog_cubit.h"
#include "client/connection/tunnel_control_cubit.h"
#include "client/customer/customer_cubit.h"
#include "client/device/device_cubit.h"
#include "client/diagnostics/connection_check_snapshot_reader.h"
#include "client/diagnostics/connection_events.h"
#include "client/diagnostics/manual_connection_check.h"
#include "client/diagnostics/vpn_path_probe.h"
#include "client/lifecycle/app_lifecycle_platform.h"
#include "client/lifecycle/lifecycle_cubit.h"
#include "client/localization/locale_cubit.h"
#include "client/platform/preferences_store.h"
#include "client/presentation/account/trial_upgrade_card.h"
#include "client/presentation/root/device_gate.h"
#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/scope/product_section.h"
#include "client/presentation/scope/view_scope.h"
#include "client/update/app_update_cubit.h"
#include "client/update/app_update_platform.h"
#include "client/update/app_update_recovery_cubit.h"
#include "embedder/binary_messenger.h"
#include "packages/runtime_environment/runtime_environment.h"
#include "packages/tunnel_application/engine_tunnel_repository.h"

namespace nuvrel::app {

class NuvrelApp;
class ProductStatusBarSurface;

// The time source and event log the composition runs on: the process-wide ones in the
// application, virtual time and a log of their own in tests.
struct AppEnvironment {
  Scheduler* scheduler = nullptr;
  ConnectionEvents* events = nullptr;
  // The build's own environment unless a test points the composition elsewhere.
  std::optional<RuntimeEnvironmentManifest> manifest{};
  // The build's product runtime configuration unless a test gives another.
  std::optional<ProductRuntimeConfiguration> runtimeConfiguration{};
};

// A reference assigned exactly once, read only afterwards.
template <class T>
class LateReference {
 public:
  void assign(T* value) {
    if (value_ != nullptr) throw StateError(QStringLiteral("late reference assigned twice"));
    value_ = value;
  }
  T& get() const {
    if (value_ == nullptr) throw StateError(QStringLiteral("late reference used before set"));
    return *value_;
  }
  bool isAssigned() const noexcept { return value_ != nullptr; }

 private:
  T* value_ = nullptr;
};

// Everything the composition root builds, kept for the life of the process (in tests, for the
// life of the content widget), grouped by the feature that builds it. The groups are declared
// so that each outlives the groups built over it.
struct CompositionContext {
  explicit CompositionContext(BinaryMessenger& messenger, AppEnvironment environment)
      : messenger(messenger),
        scheduler(*environment.scheduler),
        events(*environment.events),
        manifest(environment.manifest.value_or(
            RuntimeEnvironmentManifest::fromCompileTimeWithOverride())),
        runtimeConfiguration(
            environment.runtimeConfiguration.value_or(buildRuntimeConfiguration())) {}

  BinaryMessenger& messenger;
  Scheduler& scheduler;
  ConnectionEvents& events;
  RuntimeEnvironmentManifest manifest;
  ProductRuntimeConfiguration runtimeConfiguration;
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<LocaleCubit> locale;
  // The runtime's and the connect failures' diagnostic lines.
  std::unique_ptr<ThrottledDebugPrint> debugPrint;

  // The runtime repositories and the account side they carry when configured.
  struct Runtime {
    // The account side; absent when the runtime is not configured.
    std::unique_ptr<AccountComposition> accountComposition;
    // Without it, the placeholder's activation holder; `activation` is the one in use.
    std::unique_ptr<UnconfiguredActivation> unconfiguredActivation;
    ActivationCubit* activation = nullptr;
    // Configured or placeholder; always present once the runtime step ran.
    std::unique_ptr<RuntimeRepositories> repositories;
    std::unique_ptr<InstallationServices> installation;
  } runtime;

  // The tunnel engine, the device and the holders that connect.
  struct Connection {
    std::unique_ptr<ConnectFailureReporter> connectFailures;
    std::unique_ptr<MethodChannelMacOsTunnelPlatform> tunnelPlatform;
    ProductConfigurationAttestation attestation;
    LateReference<MacOsSingBoxTunnelEngine> engine;
    std::unique_ptr<MacOsSingBoxTunnelEngine> ownedEngine;
    std::unique_ptr<EngineTunnelRepository> tunnelRepository;
    std::unique_ptr<DeviceCubit> device;
    // Only with a runtime.
    std::unique_ptr<GuestNodeCatalogCubit> guestNodes;
    std::unique_ptr<MethodChannelVpnPathProbe> pathProbe;
    std::unique_ptr<TunnelControlCubit> tunnelControl;
    // Only with a runtime.
    std::unique_ptr<RoutingCatalogCubit> routingCatalog;
  } connection;

  // The application's lifecycle, its updates and the diagnostics beside the composition.
  struct Support {
    std::unique_ptr<MethodChannelAppLifecyclePlatform> lifecyclePlatform;
    std::unique_ptr<LifecycleCubit> lifecycle;
    std::unique_ptr<MethodChannelAppUpdatePlatform> updatePlatform;
    std::unique_ptr<AppUpdateCubit> updates;
    // Only with a runtime: the update recovery over a second update channel client.
    std::unique_ptr<MethodChannelAppUpdatePlatform> recoveryPlatform;
    std::unique_ptr<AppUpdateRecoveryCubit> updateRecovery;
    std::shared_ptr<ConnectionCheckSnapshotReader> snapshotReader;
    std::unique_ptr<ManualConnectionCheck> manualCheck;
    // The diagnostics reads started beside the composition.
    Future<void> metadataRead;
    Future<void> journalRead;
  } support;

  // The signed-in account's holders.
  struct Account {
    std::unique_ptr<CustomerCubit> customer;
    std::unique_ptr<StartupSafetyCubit> startupSafety;
    // Reached by hooks made before it: the restore-session step and the device holder's
    // revoked-installation hook.
    LateReference<SecureSignOutCubit> secureSignOut;
    std::unique_ptr<SecureSignOutCubit> ownedSecureSignOut;
    // The runtime restore started once the account holders exist.
    Future<void> runtimeRestore;
  } account;

  // What the screens see: the holders' views, the scope, the gate, the pages and the root.
  struct Views {
    std::unique_ptr<ProductShellCubit> productShell;
    // What the account page's subscription card reads; the blocking page's trial card too.
    SubscriptionInputs subscriptionInputs;
    // The routing catalog as its management sheet sees it; only with a runtime.
    RoutingCatalogSheetHolder* routingSheet = nullptr;
    // The view adapters of the account and connection holders.
    std::vector<std::shared_ptr<void>> viewHolders;
    ViewScopeHolders holders;
    std::unique_ptr<ViewScope> scope;
    std::unique_ptr<DeviceGate> gate;
    // The page factory chain, each falling back on the one before.
    std::vector<std::unique_ptr<PageFactory>> pages;
    QPointer<NuvrelApp> root;
    QPointer<ProductStatusBarSurface> statusBar;
  } views;
};

}  // namespace nuvrel::app

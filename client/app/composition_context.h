#pragma once

#include <QPointer>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "client/app/account_composition.h"
#include "client/app/composition_hooks.h"
#include "client/auth/secure_sign_out_cubit.h"
#include "client/auth/startup_safety_cubit.h"
#include "client/connection/macos_sing_box_tunnel_engine.h"
#include "client/connection/method_channel_macos_tunnel_platform.h"
#include "client/connection/native_connection_preferences.h"
#include "client/connection/product_configuration_attestation.h"
#include "client/connection/tunnel_control_cubit.h"
#include "client/customer/customer_cubit.h"
#include "client/diagnostics/connection_events.h"
#include "client/lifecycle/app_lifecycle_platform.h"
#include "client/lifecycle/lifecycle_cubit.h"
#include "client/localization/locale_cubit.h"
#include "client/platform/preferences_store.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/scope/product_section.h"
#include "client/presentation/scope/view_scope.h"
#include "client/update/app_update_cubit.h"
#include "client/update/app_update_platform.h"
#include "embedder/binary_messenger.h"
#include "packages/runtime_environment/runtime_environment.h"
#include "packages/tunnel_application/engine_tunnel_repository.h"

namespace nuvrel::app {

class NuvrelApp;

// The time source and event log the composition runs on: the process-wide ones in the
// application, virtual time and a log of their own in tests.
struct AppEnvironment {
  Scheduler* scheduler = nullptr;
  ConnectionEvents* events = nullptr;
  // The build's own environment unless a test points the composition elsewhere.
  std::optional<RuntimeEnvironmentManifest> manifest{};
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
// life of the content widget).
struct CompositionContext {
  explicit CompositionContext(BinaryMessenger& messenger, AppEnvironment environment)
      : messenger(messenger),
        scheduler(*environment.scheduler),
        events(*environment.events),
        manifest(environment.manifest.value_or(RuntimeEnvironmentManifest::fromCompileTime())) {}

  BinaryMessenger& messenger;
  Scheduler& scheduler;
  ConnectionEvents& events;
  RuntimeEnvironmentManifest manifest;
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<LocaleCubit> locale;
  std::unique_ptr<MethodChannelAppLifecyclePlatform> lifecyclePlatform;
  std::unique_ptr<LifecycleCubit> lifecycle;
  std::unique_ptr<MethodChannelAppUpdatePlatform> updatePlatform;
  std::unique_ptr<AppUpdateCubit> updates;
  std::unique_ptr<ThrottledDebugPrint> debugPrint;
  std::unique_ptr<ConnectFailureReporter> connectFailures;
  std::unique_ptr<MethodChannelMacOsTunnelPlatform> tunnelPlatform;
  ProductConfigurationAttestation attestation;
  LateReference<MacOsSingBoxTunnelEngine> engine;
  std::unique_ptr<MacOsSingBoxTunnelEngine> ownedEngine;
  std::unique_ptr<EngineTunnelRepository> tunnelRepository;
  std::unique_ptr<TunnelControlCubit> tunnelControl;
  // The account side; absent when the build names no tenant.
  std::unique_ptr<AccountComposition> account;
  // The installation id the customer repository sends with a trial claim.
  std::unique_ptr<NativeConnectionPreferences> connectionPreferences;
  std::unique_ptr<InstallationServices> installation;
  std::unique_ptr<CustomerCubit> customer;
  std::unique_ptr<StartupSafetyCubit> startupSafety;
  // Reached by hooks made before it: the restore-session step and the device holder's
  // revoked-installation hook.
  LateReference<SecureSignOutCubit> secureSignOut;
  std::unique_ptr<SecureSignOutCubit> ownedSecureSignOut;
  Future<void> runtimeRestore;
  std::unique_ptr<ProductShellCubit> productShell;
  // The view adapters of the account and connection holders.
  std::vector<std::shared_ptr<void>> viewHolders;
  ViewScopeHolders holders;
  std::unique_ptr<ViewScope> scope;
  // The page factory chain, each falling back on the one before.
  std::vector<std::unique_ptr<PageFactory>> pages;
  // The diagnostics reads started beside the composition.
  Future<void> metadataRead;
  Future<void> journalRead;
  QPointer<NuvrelApp> root;
};

}  // namespace nuvrel::app

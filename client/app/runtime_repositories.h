#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "client/app/account_composition.h"
#include "client/app/composition_hooks.h"
#include "client/auth/auth_repository.h"
#include "client/connection/native_connection_bootstrap.h"
#include "client/connection/native_connection_gateway.h"
#include "client/connection/native_connection_preferences.h"
#include "client/connection/native_connection_runtime.h"
#include "client/connection/native_routing_catalog_source.h"
#include "client/connection/native_routing_preferences.h"
#include "client/connection/product_runtime.h"
#include "client/customer/customer_repository.h"
#include "client/device/device_cubit.h"
#include "client/diagnostics/connection_events.h"
#include "client/infrastructure/system_device_http_transport.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "client/platform/preferences_store.h"
#include "embedder/binary_messenger.h"
#include "packages/runtime_environment/runtime_environment.h"
#include "packages/tunnel_domain/tunnel_profile.h"

namespace nuvrel::app {

// The device operations of a secure sign-out.
class SignOutDeviceRepository {
 public:
  virtual ~SignOutDeviceRepository() = default;
  virtual Future<void> clearLocalDevice() = 0;
  // True once nothing of this device is left to give up on the host.
  virtual Future<bool> pollSignOutRevocation() = 0;
  virtual Future<bool> revokeForSignOut(QString idempotencyKey) = 0;
};

// A repository that serves both the device holder and the secure sign-out.
class RuntimeDeviceRepository : public DeviceRepositoryContract, public SignOutDeviceRepository {};

// Restores no account; sign-in is not offered.
class UnconfiguredAuthRepository final : public AuthRepositoryContract {
 public:
  Future<std::optional<AuthenticatedAccount>> restore() override;
  Future<void> logout() override;
};

// Enrolls nothing; a sign-out succeeds only while no provision is stored.
class UnconfiguredDeviceRepository final : public RuntimeDeviceRepository {
 public:
  explicit UnconfiguredDeviceRepository(SecureAuthStore& store) : store_(store) {}
  Future<DeviceProvision> bootstrap() override;
  Future<std::optional<DeviceProvision>> restoreLocalProvision() override;
  Future<void> clearLocalDevice() override;
  Future<bool> pollSignOutRevocation() override;
  Future<bool> revokeForSignOut(QString idempotencyKey) override;

 private:
  SecureAuthStore& store_;
};

class UnconfiguredCustomerRepository final : public CustomerRepositoryContract {
 public:
  Future<CustomerEntitlement> entitlementForAccount() override;
  Future<CustomerUsage> usageForAccount() override;
  Future<std::vector<CustomerDevice>> devicesForAccount() override;
  Future<CredentialState> credentialStateForDevice(QString deviceId) override;
  Future<CredentialState> revokeDevice(QString deviceId) override;
  Future<CustomerCheckoutSession> createCheckoutSession(CheckoutPlan plan) override;
  Future<CustomerRelease> releaseControl() override;
  Future<void> claimStagingFreeAccess() override;
};

// The device as the native connection runtime holds it: enrolment goes through the native
// bootstrap, so the device holder never asks this one to bootstrap or restore.
class NativeDeviceRepository final : public RuntimeDeviceRepository {
 public:
  explicit NativeDeviceRepository(NativeConnectionRuntime& runtime) : runtime_(runtime) {}
  Future<DeviceProvision> bootstrap() override;
  Future<std::optional<DeviceProvision>> restoreLocalProvision() override;
  Future<void> clearLocalDevice() override;
  Future<bool> pollSignOutRevocation() override;
  Future<bool> revokeForSignOut(QString idempotencyKey) override;

 private:
  NativeConnectionRuntime& runtime_;
};

// The connection side of a configured runtime; its members reference one another, so it
// never moves.
struct NativeConnectionParts;

// What the state holders are built over: the native connection runtime and its services, or
// placeholders that restore nothing and fail every account, device and connection operation.
struct RuntimeRepositories {
  // The configured connection side; absent in the placeholder bundle.
  std::shared_ptr<NativeConnectionParts> native;
  NativeConnectionRuntime* runtime = nullptr;
  std::function<void()> networkChange;
  std::function<void()> closeTransports;
  std::function<Future<GuestNodeInventory>()> publicNodes;
  // NativeConnectionBootstrap::load for the device holder; absent without a runtime.
  std::function<Future<SharedEnrollment>()> nativeBootstrap;
  AuthRepositoryContract* auth = nullptr;
  RuntimeDeviceRepository* device = nullptr;
  CustomerRepositoryContract* customer = nullptr;
  std::function<Future<TunnelProfile>()> profileSource;
  std::function<Future<TunnelCredentials>()> credentials;
  std::function<Future<void>()> preparation;
  NativeRoutingPreferences* routingPreferences = nullptr;
  NativeRoutingCatalogSource* catalogSource = nullptr;
  // Used by the secure sign-out and the customer holder.
  SecureAuthStore* secureStore = nullptr;
  std::function<void()> blockForSecureSignOut;
  std::function<void()> allowAfterSecureSignOut;
  // NativeConnectionPreferences::installationId, for the customer repository; configured only.
  std::function<Future<std::optional<QString>>()> installationId;
  // The customer gateway's and the connection gateway's transports in the configured bundle.
  SystemDeviceHttpTransport* customerTransport = nullptr;
  SystemDeviceHttpTransport* connectionTransport = nullptr;
  // The account side (transports, gateways, session owner, sign-in holder) in the
  // configured bundle.
  std::unique_ptr<AccountComposition> account;
  // The placeholder bundle's own repositories and store.
  std::shared_ptr<void> placeholder;

  bool hasRuntime() const noexcept { return runtime != nullptr; }
};

// What the builder reads beyond the configuration.
struct RuntimeRepositoryInputs {
  BinaryMessenger& messenger;
  const RuntimeEnvironmentManifest& manifest;
  PreferencesStore& preferences;
  Scheduler& scheduler;
  ConnectionEvents& events;
  ThrottledDebugPrint& debugPrint;
};

// The configuration the build carries.
ProductRuntimeConfiguration buildRuntimeConfiguration();

// The bundle for `configuration`; a configuration that cannot be used prints one
// "nuvrel.runtime.failure code=..." line and yields the placeholder bundle.
std::unique_ptr<RuntimeRepositories> buildRuntimeRepositories(
    const RuntimeRepositoryInputs& inputs, const ProductRuntimeConfiguration& configuration);

// The placeholder bundle over its own secure store client.
std::unique_ptr<RuntimeRepositories> unconfiguredRuntimeRepositories(BinaryMessenger& messenger);

}  // namespace nuvrel::app

/*
 * Builds the bundle of repositories and callbacks the application's state holders run on, in one
 * of two forms. buildRuntimeRepositories passes the configuration to initializeProductRuntime with
 * two callbacks, one assembling the live bundle and one the placeholder bundle. In the live form
 * the account side is built first and the connection side second, and they reach each other
 * through lambdas that are resolved at call time. The bundle owns both sides; the raw pointers and
 * callbacks it hands out point into them and are good only while those owners live.
 */
#include "client/app/runtime_repositories.h"

#include "client/auth/auth_failure.h"
#include "client/auth/sign_in_gateways.h"
#include "client/connection/method_channel_native_connection_platform.h"
#include "client/customer/customer_failure.h"
#include "client/device/device_failure.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::app {
namespace {

// Used for both the bootstrap and the public node query, so the two name the same platform.
constexpr const char* kPlatform = "macos";
constexpr const char* kDeviceName = "Nuvrel Mac";

StateError notConfigured() {
  return StateError(QStringLiteral("Nuvrel runtime is not configured."), "runtime.config_missing");
}

// Reads the store anew on each call, so the caller gets the tokens stored at that moment. No
// stored session gives an empty result, not a failure. The coroutine keeps only the pointer, so
// the store must outlive the returned future.
Future<std::optional<ConnectionSession>> connectionSession(SecureAuthStore* store) {
  Future<std::optional<AuthSession>> reading = store->readSession();
  const std::optional<AuthSession> session = co_await reading;
  if (!session) co_return std::nullopt;
  co_return ConnectionSession{session->userId(), session->idToken(), session->refreshToken()};
}

// The result is either true or a DeviceFailure, never false: a stored provision throws
// "device.unavailable", so a caller cannot mistake it for a finished sign-out.
Future<bool> noProvisionStored(SecureAuthStore* store) {
  Future<std::optional<DeviceProvision>> reading = store->readProvision();
  const std::optional<DeviceProvision> provision = co_await reading;
  if (provision) throw DeviceFailure("device.unavailable");
  co_return true;
}

// The catalog is loaded first because the stored selection is read against it. Both pointers must
// stay valid until the future completes.
Future<QStringList> routingSelection(NativeRoutingCatalogSource* source,
                                     NativeRoutingPreferences* preferences) {
  Future<RoutingCatalog> loading = source->load();
  RoutingCatalog catalog = co_await loading;
  Future<QStringList> reading = preferences->readForCatalog(std::move(catalog));
  co_return co_await reading;
}

}  // namespace

// The connection side of a configured runtime, in the order its members need one another.
struct NativeConnectionParts {
  // Members are initialised in the order they are declared below, whatever the order of this list,
  // so keep the two alike. The lambdas capture `this` or `account` and look up sessions, tokens
  // and the transport generation when called; moving the object would leave them pointing at the
  // old address.
  NativeConnectionParts(const RuntimeRepositoryInputs& in, const ProductRuntimeConfiguration& c,
                        AccountComposition& account)
      : origin(in.manifest.controlPlaneBaseUrl()),
        development(in.manifest.name() == RuntimeEnvironmentName::development),
        store(MethodChannel(in.messenger, MethodChannelSecureAuthStore::kChannelName)),
        connectionPreferences(in.preferences),
        connectionTransport(in.scheduler),
        routingPreferences(in.preferences),
        gateway(connectionTransport, origin, development, in.scheduler, in.events),
        catalogSource(
            NativeRoutingCatalogSource::resourceAsset(),
            [this] { return gateway.fetchRoutingCatalog(); },
            NativeRoutingCatalogSource::cacheReader(in.preferences),
            NativeRoutingCatalogSource::cacheWriter(in.preferences), in.scheduler),
        bootstrap(
            gateway, connectionPreferences, [this] { return connectionSession(&store); },
            [&account] { return account.repository().validIdToken(); },
            QString::fromLatin1(kPlatform), QString::fromUtf8(build::kVersion),
            QString::fromLatin1(kDeviceName), [this] { return connectionTransport.generation(); },
            in.events),
        platform(in.messenger, in.scheduler, in.events),
        runtime(
            bootstrap, platform, c.dohResolver, [this] { return catalogSource.load(); },
            [this] { return routingSelection(&catalogSource, &routingPreferences); },
            NativeConnectionRuntime::Seams{
                gateway, [this] { return connectionSession(&store); },
                [&account] { return account.repository().validIdToken(); },
                [this] { return connectionPreferences.installationId(); }, in.preferences},
            in.scheduler),
        device(runtime) {}

  QUrl origin;
  bool development;
  MethodChannelSecureAuthStore store;
  NativeConnectionPreferences connectionPreferences;
  // Declared ahead of the gateway, which is constructed over it; the bootstrap also asks it for
  // its current generation through a callback.
  SystemDeviceHttpTransport connectionTransport;
  NativeRoutingPreferences routingPreferences;
  NativeConnectionGateway gateway;
  // Fetches through the gateway and caches in the shared preferences store. The runtime's
  // callbacks load from this same instance, which the bundle also exposes.
  NativeRoutingCatalogSource catalogSource;
  NativeConnectionBootstrap bootstrap;
  MethodChannelNativeConnectionPlatform platform;
  // Takes the bootstrap, platform and gateway declared above, so it has to stay below them; being
  // declared later, it is also destroyed before them.
  NativeConnectionRuntime runtime;
  NativeDeviceRepository device;
};

// Resolves at once with no account, so a restore ends as signed out instead of as an error.
Future<std::optional<AuthenticatedAccount>> UnconfiguredAuthRepository::restore() {
  return Future<std::optional<AuthenticatedAccount>>::ready(std::nullopt);
}

Future<void> UnconfiguredAuthRepository::logout() {
  return Future<void>::failed(AuthFailure("auth.not_configured"));
}

Future<DeviceProvision> UnconfiguredDeviceRepository::bootstrap() {
  return Future<DeviceProvision>::failed(DeviceFailure("device.unavailable"));
}

Future<std::optional<DeviceProvision>> UnconfiguredDeviceRepository::restoreLocalProvision() {
  return Future<std::optional<DeviceProvision>>::ready(std::nullopt);
}

// Unlike the enrolment calls, this one does reach the store, so local device data can be cleared
// even without a runtime.
Future<void> UnconfiguredDeviceRepository::clearLocalDevice() { return store_.clearDevice(); }

Future<bool> UnconfiguredDeviceRepository::pollSignOutRevocation() {
  return noProvisionStored(&store_);
}

// The idempotency key is ignored, since no request is sent; the answer depends only on what the
// store holds, just as for the poll.
Future<bool> UnconfiguredDeviceRepository::revokeForSignOut(QString) {
  return noProvisionStored(&store_);
}

Future<CustomerEntitlement> UnconfiguredCustomerRepository::entitlementForAccount() {
  return Future<CustomerEntitlement>::failed(CustomerFailure("customer.unavailable"));
}

Future<CustomerUsage> UnconfiguredCustomerRepository::usageForAccount() {
  return Future<CustomerUsage>::failed(CustomerFailure("customer.unavailable"));
}

Future<std::vector<CustomerDevice>> UnconfiguredCustomerRepository::devicesForAccount() {
  return Future<std::vector<CustomerDevice>>::failed(CustomerFailure("customer.unavailable"));
}

Future<CredentialState> UnconfiguredCustomerRepository::credentialStateForDevice(QString) {
  return Future<CredentialState>::failed(CustomerFailure("customer.unavailable"));
}

Future<CredentialState> UnconfiguredCustomerRepository::revokeDevice(QString) {
  return Future<CredentialState>::failed(CustomerFailure("customer.unavailable"));
}

Future<CustomerCheckoutSession> UnconfiguredCustomerRepository::createCheckoutSession(
    CheckoutPlan) {
  return Future<CustomerCheckoutSession>::failed(CustomerFailure("customer.unavailable"));
}

// Carries its own code, "release.not_configured", where the other customer operations fail with
// "customer.unavailable".
Future<CustomerRelease> UnconfiguredCustomerRepository::releaseControl() {
  return Future<CustomerRelease>::failed(CustomerFailure("release.not_configured"));
}

Future<void> UnconfiguredCustomerRepository::claimStagingFreeAccess() {
  return Future<void>::failed(CustomerFailure("customer.unavailable"));
}

Future<DeviceProvision> NativeDeviceRepository::bootstrap() {
  return Future<DeviceProvision>::failed(DeviceFailure("device.unavailable"));
}

Future<std::optional<DeviceProvision>> NativeDeviceRepository::restoreLocalProvision() {
  return Future<std::optional<DeviceProvision>>::ready(std::nullopt);
}

// The enrollment is dropped before the ready future is returned, so the work is done by the time
// the caller gets it.
Future<void> NativeDeviceRepository::clearLocalDevice() {
  runtime_.forgetEnrollment();
  return Future<void>::ready();
}

Future<bool> NativeDeviceRepository::pollSignOutRevocation() { return runtime_.retireForSignOut(); }

// Same call as the poll, with the key unused: revoking and polling both ask the runtime to retire
// the device.
Future<bool> NativeDeviceRepository::revokeForSignOut(QString) {
  return runtime_.retireForSignOut();
}

// Both values are strings given by position, resolver first and tenant second; swapping them would
// still compile.
ProductRuntimeConfiguration buildRuntimeConfiguration() {
  return {QString::fromUtf8(build::kDnsOverHttpsResolver),
          QString::fromUtf8(build::kServiceTenantId)};
}

namespace {

// Owns the placeholder bundle's repositories and store.
struct PlaceholderParts {
  // The store has to be declared before the device repository, which keeps a reference to it.
  explicit PlaceholderParts(BinaryMessenger& messenger)
      : store(MethodChannel(messenger, MethodChannelSecureAuthStore::kChannelName)),
        device(store) {}
  MethodChannelSecureAuthStore store;
  UnconfiguredAuthRepository auth;
  UnconfiguredDeviceRepository device;
  UnconfiguredCustomerRepository customer;
};

std::unique_ptr<RuntimeRepositories> configuredRepositories(
    const RuntimeRepositoryInputs& in, const ProductRuntimeConfiguration& configuration) {
  auto bundle = std::make_unique<RuntimeRepositories>();
  // The account is built before the connection side, which reads its session: the
  // installation id reaches the connection preferences through this slot, and the drain is
  // bound once the runtime exists (until then every drain keeps the cleanup pending).
  auto partsSlot = std::make_shared<NativeConnectionParts*>(nullptr);
  // Surrounding whitespace is removed before the check, so " t1 " is checked as "t1". This happens
  // before the account is built with the result.
  const QString tenant = checkedTenantId(configuration.serviceTenantId.trimmed());
  bundle->account = std::make_unique<AccountComposition>(
      in.messenger, in.manifest, tenant, in.preferences, in.scheduler, in.events,
      [partsSlot]() -> Future<std::optional<QString>> {
        // A call that comes before the slot is filled gets an empty id instead of dereferencing
        // null.
        if (*partsSlot == nullptr) return Future<std::optional<QString>>::ready(std::nullopt);
        return (*partsSlot)->connectionPreferences.installationId();
      });
  AccountComposition& account = *bundle->account;
  auto native = std::make_shared<NativeConnectionParts>(in, configuration, account);
  // Taken before `native` is moved into the bundle. The move hands over ownership only; the object
  // stays at its address, so this pointer and those derived from it remain valid.
  NativeConnectionParts* parts = native.get();
  *partsSlot = parts;
  NativeConnectionRuntime* drainTarget = &parts->runtime;
  account.setRetirementDrain([drainTarget](AuthSession session) {
    return drainTarget->drainRetirements(
        ConnectionSession{session.userId(), session.idToken(), session.refreshToken()});
  });
  (void)parts->catalogSource.refresh();

  NativeConnectionRuntime* runtime = &parts->runtime;
  AuthRepository* auth = &account.repository();
  bundle->native = std::move(native);
  bundle->runtime = runtime;
  SystemDeviceHttpTransport* customerTransport = &account.customerTransport();
  // Both transports are told, since the customer side and the connection side each have their own.
  bundle->networkChange = [parts, customerTransport] {
    parts->connectionTransport.networkChanged();
    customerTransport->networkChanged();
  };
  bundle->closeTransports = [parts, customerTransport] {
    parts->connectionTransport.close();
    customerTransport->close();
  };
  bundle->publicNodes = [parts] {
    return parts->gateway.publicNodes(QString::fromLatin1(kPlatform));
  };
  bundle->nativeBootstrap = [runtime] { return runtime->loadEnrollment(); };
  bundle->auth = auth;
  bundle->device = &parts->device;
  bundle->customer = &account.customerRepository();
  bundle->profileSource = [runtime] { return runtime->profile(); };
  bundle->credentials = [runtime] { return runtime->credentials(); };
  // Preparation is fixed to the ai routing mode; the caller has no say in it.
  bundle->preparation = [runtime] { return runtime->prepare(TunnelRoutingMode::ai); };
  bundle->routingPreferences = &parts->routingPreferences;
  bundle->catalogSource = &parts->catalogSource;
  bundle->secureStore = &parts->store;
  // The runtime is invalidated first, then the account side is barred from persisting its session.
  bundle->blockForSecureSignOut = [runtime, auth] {
    runtime->invalidate();
    auth->blockPersistenceForSecureSignOut();
  };
  // Lifts only the persistence block; the runtime's invalidation is not undone here.
  bundle->allowAfterSecureSignOut = [auth] { auth->allowPersistenceAfterSecureSignOut(); };
  bundle->installationId = [parts] { return parts->connectionPreferences.installationId(); };
  bundle->customerTransport = customerTransport;
  bundle->connectionTransport = &parts->connectionTransport;
  return bundle;
}

}  // namespace

std::unique_ptr<RuntimeRepositories> unconfiguredRuntimeRepositories(BinaryMessenger& messenger) {
  auto parts = std::make_shared<PlaceholderParts>(messenger);
  auto bundle = std::make_unique<RuntimeRepositories>();
  bundle->auth = &parts->auth;
  bundle->device = &parts->device;
  bundle->customer = &parts->customer;
  bundle->secureStore = &parts->store;
  // Each call makes a fresh failed future with "runtime.config_missing". The network, transport,
  // public node, native bootstrap and installation id callbacks stay empty in this bundle, so
  // callers must test them before calling.
  bundle->profileSource = [] { return Future<TunnelProfile>::failed(notConfigured()); };
  bundle->credentials = [] { return Future<TunnelCredentials>::failed(notConfigured()); };
  bundle->preparation = [] { return Future<void>::failed(notConfigured()); };
  // Does nothing, but is set on purpose: calling an empty std::function would throw, and a
  // sign-out can run against this bundle too.
  bundle->blockForSecureSignOut = [] {};
  bundle->allowAfterSecureSignOut = [] {};
  // The shared_ptr<void> keeps the deleter of the original type, so the parts are destroyed
  // properly with the bundle, and the pointers set above stay valid until then.
  bundle->placeholder = std::move(parts);
  return bundle;
}

std::unique_ptr<RuntimeRepositories> buildRuntimeRepositories(
    const RuntimeRepositoryInputs& inputs, const ProductRuntimeConfiguration& configuration) {
  using Result = std::unique_ptr<RuntimeRepositories>;
  // Borrows `inputs` by reference, as does the failure callback, so both must run before this
  // function returns.
  const std::function<Result(const ProductRuntimeConfiguration&)> configured =
      [&inputs](const ProductRuntimeConfiguration& checked) {
        return configuredRepositories(inputs, checked);
      };
  const std::function<Result(ProductRuntimeFailure)> failed =
      [&inputs](ProductRuntimeFailure kind) {
        // Prints the failure's code alone, without the configuration values.
        inputs.debugPrint.print(QStringLiteral("nuvrel.runtime.failure code=") + codeOf(kind));
        return unconfiguredRuntimeRepositories(inputs.messenger);
      };
  return initializeProductRuntime<Result>(configuration, configured, failed);
}

}  // namespace nuvrel::app

// The controller's construction, its channel table, the own-profile cache and the status
// reads and events of the tunnel channel.
#include "host/tunnel_platform/tunnel_platform_controller.h"

#include "host/native_runtime/own_tunnel_provider.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"
#include "host/tunnel_platform/tunnel_platform_failures.h"

namespace nuvrel::host {

// Checks each dependency before anything is built, so a missing one surfaces here by name and not
// later as a null call. The two std::function members count as missing when empty.
std::shared_ptr<TunnelPlatformController> TunnelPlatformController::create(
    Dependencies dependencies) {
  const Dependencies& d = dependencies;
  const auto require = [](bool present, const char* name) {
    if (!present) throw ArgumentError(QLatin1String(name), QStringLiteral("is required"));
  };
  require(d.managerLoader != nullptr, "managerLoader");
  require(d.activeTunnelDetector != nullptr, "activeTunnelDetector");
  require(d.vpn != nullptr, "vpn");
  require(d.extensions != nullptr, "extensions");
  require(d.urlOpener != nullptr, "urlOpener");
  require(d.systemLog != nullptr, "systemLog");
  require(d.bundle != nullptr, "bundle");
  require(d.scheduler != nullptr, "scheduler");
  require(d.recovery != nullptr, "recovery");
  require(d.fence != nullptr, "fence");
  require(static_cast<bool>(d.startLease), "startLease");
  require(static_cast<bool>(d.environmentLockHeld), "environmentLockHeld");
  // The constructor is private, so make_shared can't reach it. Ownership by a shared_ptr is
  // required: weak_from_this() guards the asynchronous methods.
  return std::shared_ptr<TunnelPlatformController>(
      new TunnelPlatformController(std::move(dependencies)));
}

TunnelPlatformController::TunnelPlatformController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

TunnelPlatformController::~TunnelPlatformController() = default;

bool TunnelPlatformController::launchRequestsExtensionInstall(const QStringList& arguments) {
  // Only whole-string matches count, so "--install-extension=1" adds nothing.
  const qsizetype count = arguments.count(QLatin1String(kInstallExtensionArgument));
  if (count >= 2) throw TunnelRoutingContractError();
  return count == 1;
}

QString TunnelPlatformController::extensionIdentifier() const {
  return tunnelProviderBundleIdentifier(bundle().identifier);
}

// Dispatches by method name. The probe flag changes here, before the start or stop runs, because
// status reads consult it when the provider's reply arrives, not when they begin.
void TunnelPlatformController::handle(const MethodCall& call, const MethodResult& result) {
  const std::string& method = call.method;
  if (method == "installExtension") {
    submitActivation(InstallReply{result, false});
  } else if (method == "readExtensionStatus") {
    readExtensionStatus(result);
  } else if (method == "openExtensionSettings") {
    openExtensionSettings(result);
  } else if (method == "supportsLocalFullMode") {
    result.success(false);
  } else if (method == "startProbe") {
    allowsProbeAttestation_ = true;
    startProbe(result);
  } else if (method == "startTunnel") {
    startTunnel(call.arguments, result);
  } else if (method == "stop") {
    // From here a provider that reports only probe routing no longer attests as connected, even
    // while the system still shows the tunnel up.
    allowsProbeAttestation_ = false;
    stop(result);
  } else if (method == "applyConfiguration") {
    applyConfiguration(call.arguments, result);
  } else if (method == "readDiagnosticStatus") {
    readDiagnosticStatus(result);
  } else if (method == "readStatus") {
    readStatus(result);
  } else {
    result.notImplemented();
  }
}

bool TunnelPlatformController::isOwnProfile(const VpnManager& manager, const BundleInfo& bundle) {
  const VpnProfileConfiguration configuration = manager.configuration();
  const std::optional<VpnProviderProtocol>& protocol = configuration.protocol;
  if (!protocol || protocol->kind != VpnProtocolKind::kTunnelProvider) return false;
  std::optional<QString> provider;
  // An empty identifier is passed on as absent; likewise an environment entry that is missing or
  // not a string.
  if (!protocol->providerBundleIdentifier.isEmpty()) provider = protocol->providerBundleIdentifier;
  std::optional<QString> environment;
  if (protocol->providerConfiguration) {
    const Value* value = protocol->providerConfiguration->find("nuvrelEnvironment");
    if (value != nullptr && value->isString()) {
      environment = QString::fromStdString(value->asString());
    }
  }
  return isOwnTunnelProvider(provider, environment, bundle.identifier);
}

std::shared_ptr<VpnManager> TunnelPlatformController::ownManager(
    const std::vector<std::shared_ptr<VpnManager>>& managers, const BundleInfo& bundle) {
  std::vector<std::shared_ptr<VpnManager>> own;
  std::vector<std::shared_ptr<VpnManager>> active;
  for (const auto& manager : managers) {
    if (!isOwnProfile(*manager, bundle)) continue;
    own.push_back(manager);
    const VpnStatus status = manager->connection()->status();
    // Connecting, reasserting and disconnecting profiles count as active too, not just connected
    // ones.
    if (status != VpnStatus::kInvalid && status != VpnStatus::kDisconnected) {
      active.push_back(manager);
    }
  }
  // Active profiles are judged first, so idle duplicates don't matter while exactly one is up: one
  // connected and two disconnected yields the connected one, but the same three all disconnected
  // throw.
  if (active.size() > 1) throw TunnelProfileError::duplicateProfiles();
  if (active.size() == 1) return active.front();
  if (own.size() > 1) throw TunnelProfileError::duplicateProfiles();
  return own.empty() ? nullptr : own.front();
}

Future<std::shared_ptr<VpnManager>> TunnelPlatformController::loadOwnManager() {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  // The loader completes on the main thread, where the cache lives.
  const Future<std::vector<std::shared_ptr<VpnManager>>> loading =
      dependencies_.managerLoader->loadAllManagers();
  const std::vector<std::shared_ptr<VpnManager>> managers = co_await loading;
  // The controller may have been destroyed during the load, so this check must precede any use of
  // a member, bundle() included.
  if (weak.expired()) throw OwnerGoneError();
  std::shared_ptr<VpnManager> own = ownManager(managers, bundle());
  // Stored even when null, so a profile that has disappeared also leaves the cache. If ownManager
  // throws on duplicates, this line isn't reached and the earlier cache stays.
  manager_ = own;
  if (own) observeStatus(own);
  co_return own;
}

Future<TunnelPlatformController::OwnProfile> TunnelPlatformController::findOwnManager() {
  // A cached profile is returned without a new load; forgetManager() or a direct loadOwnManager()
  // call is what refreshes it.
  if (manager_) co_return OwnProfile{manager_, nullptr};
  OwnProfile found;
  const Future<std::shared_ptr<VpnManager>> loading = loadOwnManager();
  try {
    found.manager = co_await loading;
  } catch (...) {
    // The failure travels as a value, including the OwnerGoneError of a destroyed controller.
    // Callers therefore test their weak pointer before they look at it. Only locals are touched
    // after the await.
    found.failure = std::current_exception();
  }
  co_return found;
}

Future<std::optional<std::vector<std::shared_ptr<VpnManager>>>>
TunnelPlatformController::loadProfiles() const {
  const Future<std::vector<std::shared_ptr<VpnManager>>> loading =
      dependencies_.managerLoader->loadAllManagers();
  std::optional<std::vector<std::shared_ptr<VpnManager>>> profiles;
  try {
    profiles = co_await loading;
  } catch (...) {
    // An empty optional means the load failed, which callers can tell apart from an empty list,
    // where the load worked and found no profiles.
    profiles.reset();
  }
  co_return profiles;
}

void TunnelPlatformController::observeStatus(const std::shared_ptr<VpnManager>& manager) {
  // Cancels the observer of the profile observed before: there is only ever one.
  statusObserver_.cancel();
  // Weak captures keep the callback from extending the life of the controller or the profile. The
  // status it is handed is ignored, since publishStatus reads the connection itself.
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const std::weak_ptr<VpnManager> observed = manager;
  statusObserver_ = manager->connection()->observeStatus([weak, observed](VpnStatus) {
    const std::shared_ptr<TunnelPlatformController> self = weak.lock();
    const std::shared_ptr<VpnManager> profile = observed.lock();
    if (self && profile) self->publishStatus(profile);
  });
}

// Drops the observer together with the cache, so the next findOwnManager() loads the profiles
// afresh.
void TunnelPlatformController::forgetManager() {
  statusObserver_.cancel();
  manager_.reset();
}

Future<ProviderStatus> TunnelPlatformController::requestProviderStatus(
    const std::shared_ptr<VpnManager>& manager) const {
  return host::requestProviderStatus(manager, dependencies_.scheduler);
}

// Awaits twice, first for the profile and then for the provider's reply, and checks after each
// that the controller still exists before touching its members.
Future<void> TunnelPlatformController::readStatus(MethodResult result) {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const Future<OwnProfile> finding = findOwnManager();
  const OwnProfile own = co_await finding;
  if (weak.expired()) co_return;
  if (own.failure) {
    result.error("tunnel.status_failed", describeFailure(own.failure).toStdString());
    co_return;
  }
  if (!own.manager) {
    // Having no profile is a normal answer, not an error: the caller gets the complete
    // disconnected map.
    result.success(disconnectedStatusMap());
    co_return;
  }
  const Future<ProviderStatus> reading = requestProviderStatus(own.manager);
  const ProviderStatus read = co_await reading;
  if (weak.expired()) co_return;
  result.success(attestedStatusMap(read.status, read.reply, allowsProbeAttestation_));
}

// Reports the system's status alone, without asking the provider. A tunnel that readStatus calls
// "failed" for lack of attestation can thus still read "connected" here.
Future<void> TunnelPlatformController::readDiagnosticStatus(MethodResult result) {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const Future<OwnProfile> finding = findOwnManager();
  const OwnProfile own = co_await finding;
  if (weak.expired()) co_return;
  if (own.failure) {
    result.error("tunnel.status_failed");
    co_return;
  }
  const VpnStatus status =
      own.manager ? own.manager->connection()->status() : VpnStatus::kDisconnected;
  result.success(ValueMap{{"status", vpnStatusName(status)}});
}

// Sends the current state to a new listener. With a cached profile that isn't connected, the event
// goes out before this returns; a connected one waits for the provider's reply.
std::optional<MethodError> TunnelPlatformController::onListen(const Value& /*arguments*/,
                                                              EventSink sink) {
  eventSink_ = std::move(sink);
  if (manager_) {
    publishStatus(manager_);
  } else {
    listen();
  }
  return std::nullopt;
}

// Finds the profile for a listener that arrived with an empty cache. A failed load is published as
// "failed", a missing profile as "disconnected".
Future<void> TunnelPlatformController::listen() {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const Future<OwnProfile> finding = findOwnManager();
  const OwnProfile own = co_await finding;
  if (weak.expired()) co_return;
  if (own.failure) {
    publishFixedStatus(VpnStatus::kInvalid);
  } else if (own.manager) {
    publishStatus(own.manager);
  } else {
    publishFixedStatus(VpnStatus::kDisconnected);
  }
}

std::optional<MethodError> TunnelPlatformController::onCancel(const Value& /*arguments*/) {
  // Outdates a provider read still in flight, so its result isn't delivered to a later listener.
  // The status observer stays in place, because deliverEvent also serves a pending update
  // preparation.
  statusDeliveryGate_.advance();
  eventSink_.reset();
  return std::nullopt;
}

void TunnelPlatformController::publishStatus(const std::shared_ptr<VpnManager>& manager) {
  // Advancing first makes every earlier read stale. If a connected event starts a read and a
  // disconnected event follows, the late reply holds an old token and can't overwrite
  // "disconnected".
  const GenerationCounter::Token token = statusDeliveryGate_.advance();
  const std::shared_ptr<VpnConnection> connection = manager->connection();
  // Only a connected tunnel needs attestation; for other states the system's status is final and
  // goes out at once.
  if (connection->status() != VpnStatus::kConnected) {
    const VpnStatus status = connection->status();
    deliverEvent(status, status);
    return;
  }
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const Future<ProviderStatus> reading = requestProviderStatus(manager);
  reading.then([weak, token](const Future<ProviderStatus>& done) {
    const std::shared_ptr<TunnelPlatformController> self = weak.lock();
    // Failure is tested before result() is taken, and the token last, once the controller is known
    // to exist.
    if (!self || done.hasFailure() || !self->statusDeliveryGate_.isCurrent(token)) return;
    const ProviderStatus& read = done.result();
    // The two values can differ: when the system says connected but the provider gave no usable
    // reply, the event carries status "failed" and osStatus "connected".
    self->deliverEvent(attestedState(read.status, read.reply, self->allowsProbeAttestation_),
                       read.status);
  });
}

void TunnelPlatformController::publishFixedStatus(VpnStatus status) {
  // Without this, a provider read begun earlier could still deliver after the fixed status and
  // replace it.
  statusDeliveryGate_.advance();
  deliverEvent(status, status);
}

void TunnelPlatformController::deliverEvent(VpnStatus status, VpnStatus osStatus) {
  if (eventSink_) {
    eventSink_->success(
        ValueMap{{"status", vpnStatusName(status)}, {"osStatus", vpnStatusName(osStatus)}});
  }
  // Also without a listener: this is how an update preparation learns the tunnel stopped.
  if ((osStatus == VpnStatus::kInvalid || osStatus == VpnStatus::kDisconnected) &&
      pendingUpdatePreparation_) {
    // The member is emptied before the call, so the completion runs once even if it leads back
    // here, and one it stores anew isn't lost.
    std::function<void(bool)> completion = std::exchange(pendingUpdatePreparation_, nullptr);
    completion(true);
  }
}

}  // namespace nuvrel::host

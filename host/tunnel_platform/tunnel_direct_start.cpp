// The direct start and the probe start of the tunnel channel, and their confirmation.
#include "host/diagnostics/diagnostic_values.h"
#include "host/native_runtime/native_switch_runtime.h"
#include "host/native_runtime/native_tunnel_waits.h"
#include "host/native_runtime/own_tunnel_provider.h"
#include "host/platform/vpn/vpn_async.h"
#include "host/secure_storage/bundle_environment.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"
#include "host/tunnel_platform/tunnel_platform_controller.h"
#include "host/tunnel_platform/tunnel_platform_failures.h"

namespace nuvrel::host {
namespace {

// Starts the tunnel channel from a validated configuration or as a probe, and answers the caller
// once the start is confirmed or has failed. Both entry points take a start lease and hand a
// request with a reply function to one shared coroutine. That coroutine rules out conflicting
// tunnels, writes and reloads the own profile, starts it with at most one retry, publishes the
// status and waits for confirmation. Because the controller may be destroyed while a step is
// awaited, a weak pointer is tested after each wait before members are touched again. The update
// fence is tested again between steps for the same reason.
constexpr const char* kOtherAppMessage = "Stop the other Nuvrel app before connecting.";
constexpr const char* kNotConfirmedMessage = "The tunnel did not confirm its start.";
constexpr const char* kPermissionMessage = "The VPN configuration could not be saved.";

MethodError unsafeConfiguration() {
  return channelError("tunnel.unsafe_configuration",
                      "The product routing configuration was rejected.");
}
MethodError otherApp() { return channelError("vpn.conflict", kOtherAppMessage); }
MethodError updatePreparation() {
  return channelError("update.preparation_in_progress", "An app update is being prepared safely.");
}

// A failure of writing, reloading or starting the profile, with the step's default code.
MethodError failureReply(const std::exception_ptr& failure, const char* defaultCode) {
  try {
    std::rethrow_exception(failure);
  } catch (const VpnError& error) {
    if (error.vpnCode() == VpnErrorCode::kConfigurationReadWriteFailed) {
      return channelError("vpn.configuration_permission_unavailable", kPermissionMessage);
    }
  } catch (...) {
  }
  return channelError(defaultCode, describeFailure(failure).toStdString());
}

// Configuration invalid, stale or unreadable: the profile is written again and started once
// more.
bool isRetriedStartError(const VpnError& error) {
  return error.vpnCode() == VpnErrorCode::kConfigurationInvalid ||
         error.vpnCode() == VpnErrorCode::kConfigurationStale ||
         error.vpnCode() == VpnErrorCode::kConfigurationReadWriteFailed;
}

void answer(const MethodResult& result, const std::optional<MethodError>& error) {
  if (error) {
    result.error(error->code, error->message);
  } else {
    result.success();
  }
}

// Verdicts outside these two count as a rejection, so a verdict added to the enumeration stays
// refused until it is listed here.
bool isAcceptedVerdict(TunnelRoutingVerdict verdict) {
  return verdict == TunnelRoutingVerdict::selectedServices ||
         verdict == TunnelRoutingVerdict::allTraffic;
}

}  // namespace

// The text is built on the first call and lives until the program ends, so the returned reference
// stays valid. It has no inbounds and sends everything to the single direct outbound.
const std::string& TunnelPlatformController::directOnlyConfiguration() {
  static const std::string text =
      "{\n"
      "  \"log\": { \"disabled\": true },\n"
      "  \"inbounds\": [],\n"
      "  \"outbounds\": [\n"
      "    { \"type\": \"direct\", \"tag\": \"direct\" }\n"
      "  ],\n"
      "  \"route\": { \"final\": \"direct\" }\n"
      "}";
  return text;
}

// The stored profile carries the direct-only configuration even for a normal start. The caller's
// own configuration travels only in the start options, so it is not written into the profile here.
VpnProviderProtocol TunnelPlatformController::directOnlyProviderProtocol(const BundleInfo& bundle) {
  VpnProviderProtocol protocol;
  protocol.kind = VpnProtocolKind::kTunnelProvider;
  protocol.providerBundleIdentifier = tunnelProviderBundleIdentifier(bundle.identifier);
  protocol.serverAddress = QStringLiteral("nuvrel");
  protocol.disconnectOnSleep = false;
  protocol.providerConfiguration =
      ValueMap{{"configJSON", directOnlyConfiguration()},
               {"engineID", "sing-box"},
               {"nuvrelEnvironment", nuvrelEnvironmentValue(bundle.identifier).toStdString()}};
  return protocol;
}

// Each rejection is answered before the lease is requested. The null tests must come first, since
// an absent argument gives a null pointer.
void TunnelPlatformController::startTunnel(const Value& arguments, const MethodResult& result) {
  const Value* config = arguments.get("configJSON");
  const Value* engine = arguments.get("engineID");
  if (config == nullptr || !config->isString() || engine == nullptr || !engine->isString()) {
    answer(result, unsafeConfiguration());
    return;
  }
  bool accepted = false;
  try {
    accepted =
        isAcceptedVerdict(TunnelRoutingContract::validate(config->asString(), engine->asString()));
  } catch (const Failure&) {
    // A Failure thrown by the validation is treated like a refused verdict; exceptions of other
    // types are not caught here.
    accepted = false;
  }
  if (!accepted) {
    answer(result, unsafeConfiguration());
    return;
  }
  // Cleared only after the configuration was accepted, so a rejected call leaves the flag as it
  // was.
  allowsProbeAttestation_ = false;
  std::optional<Value> attemptId;
  const Value* attempt = arguments.get("diagnosticAttemptId");
  // The identifier is optional: a missing or non-string value is dropped and does not reject the
  // start.
  if (attempt != nullptr && attempt->isString()) attemptId = *attempt;

  std::shared_ptr<AppleTunnelStartLease> lease;
  try {
    lease = dependencies_.startLease();
  } catch (...) {
    answer(result, otherApp());
    return;
  }
  const StartReply reply = [result](std::optional<MethodError> error) { answer(result, error); };
  runDirectStart(DirectStartRequest{true, config->asString(), engine->asString(), attemptId},
                 std::move(lease), reply);
}

// Passes no start options, so the provider has only the direct-only configuration stored in the
// profile to work from.
void TunnelPlatformController::startProbe(const MethodResult& result) {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  // An error clears the probe flag before it is answered; replies are made on the main thread.
  const StartReply reply = [weak, result](std::optional<MethodError> error) {
    if (error) {
      // The flag needs a living controller, but the answer below does not: the caller is still
      // answered through the captured result when the controller is gone.
      if (const auto self = weak.lock()) self->allowsProbeAttestation_ = false;
    }
    answer(result, error);
  };
  std::shared_ptr<AppleTunnelStartLease> lease;
  try {
    lease = dependencies_.startLease();
  } catch (...) {
    reply(otherApp());
    return;
  }
  runDirectStart(DirectStartRequest{false, directOnlyConfiguration(), "sing-box", std::nullopt},
                 std::move(lease), reply);
}

// Returns true when the start may go on. An active tunnel of another environment refuses it at
// once, whatever the own profile's state. Otherwise a held environment lock refuses it only if no
// own profile is active: lock held with an active own tunnel gives true, lock held without one
// gives false.
bool TunnelPlatformController::checkStartConflicts(
    const std::vector<std::shared_ptr<VpnManager>>& profiles) const {
  const BundleInfo info = bundle();
  bool ownActive = false;
  for (const auto& profile : profiles) {
    const VpnStatus status = profile->connection()->status();
    if (isOtherEnvironmentTunnelActive(profile->configuration(), status, info.identifier)) {
      return false;
    }
    if (isOwnProfile(*profile, info) && isActiveStatus(status)) ownActive = true;
  }
  // A running own tunnel holds the environment lock itself.
  return ownActive || !dependencies_.environmentLockHeld();
}

Future<void> TunnelPlatformController::runDirectStart(DirectStartRequest request,
                                                      std::shared_ptr<AppleTunnelStartLease> lease,
                                                      StartReply reply) {
  // The lease lives in this frame: an error reply releases it at once, a started tunnel keeps
  // it until the confirmation has answered.
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const AppUpdatePreparationFence* fence = dependencies_.fence;

  const Future<std::optional<std::vector<std::shared_ptr<VpnManager>>>> loading = loadProfiles();
  const std::optional<std::vector<std::shared_ptr<VpnManager>>> profiles = co_await loading;
  // The controller was destroyed during the wait, so the coroutine ends without replying and
  // without reading a member.
  if (weak.expired()) co_return;
  // Profiles that could not be loaded count as a conflict, because another environment's tunnel
  // cannot be ruled out without them.
  if (!profiles || !checkStartConflicts(*profiles)) {
    reply(otherApp());
    co_return;
  }

  if (fence->isActive()) {
    reply(updatePreparation());
    co_return;
  }
  const Future<OwnProfile> finding = findOwnManager();
  const OwnProfile found = co_await finding;
  if (weak.expired()) co_return;
  // Asked again because an update preparation can begin while the profile is being looked up. This
  // test precedes the lookup failure, so an active fence decides the reply when both apply.
  if (fence->isActive()) {
    reply(updatePreparation());
    co_return;
  }
  if (found.failure) {
    reply(failureReply(found.failure, "tunnel.configure_failed"));
    co_return;
  }
  std::shared_ptr<VpnManager> own = found.manager;
  // Without a stored profile the detector is told that the own tunnel is disconnected.
  const VpnStatus ownStatus = own ? own->connection()->status() : VpnStatus::kDisconnected;
  if (dependencies_.activeTunnelDetector->isOtherTunnelActive(ownStatus)) {
    reply(channelError("vpn.conflict", "Another VPN is active."));
    co_return;
  }

  std::shared_ptr<VpnManager> started;
  // Runs at most twice. If attempt 1 throws kConfigurationStale, retry is set, the profile is
  // looked up again and attempt 2 configures and starts it. The same error in attempt 2 leaves
  // retry false and is answered as a failure.
  for (int attempt = 1; !started; ++attempt) {
    std::shared_ptr<VpnManager> configured;
    std::exception_ptr failure;
    const Future<std::shared_ptr<VpnManager>> configuring = configureOwnProfile(own);
    try {
      configured = co_await configuring;
    } catch (...) {
      // The exception is kept and handled after the handler, so that the expiry test comes first:
      // an OwnerGoneError then ends the coroutine silently instead of being reported as a
      // configuration failure.
      failure = std::current_exception();
    }
    if (weak.expired()) co_return;
    if (failure) {
      reply(failureReply(failure, "tunnel.configure_failed"));
      co_return;
    }
    if (fence->isActive()) {
      reply(updatePreparation());
      co_return;
    }
    bool retry = false;
    try {
      startOwnProfile(configured, request);
      // Assigned only after the start call returned without throwing, so a set pointer means that
      // the start was accepted, not that the tunnel is up.
      started = configured;
    } catch (const VpnError& error) {
      retry = attempt == 1 && isRetriedStartError(error);
      if (!retry) failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      reply(failureReply(failure, "tunnel.start_failed"));
      co_return;
    }
    if (!retry) break;
    // The stored profile is not what the system runs: forget it and write it anew.
    forgetManager();
    const Future<OwnProfile> refinding = findOwnManager();
    const OwnProfile refound = co_await refinding;
    if (weak.expired()) co_return;
    if (refound.failure) {
      reply(failureReply(refound.failure, "tunnel.configure_failed"));
      co_return;
    }
    // May be null when the second lookup finds no profile; configuring then creates a new manager.
    own = refound.manager;
  }

  // Published before the confirmation, so listeners can follow the connection while the caller
  // still waits for the reply.
  publishStatus(started);
  const Future<void> confirming = confirmDirectStart(reply);
  co_await confirming;
  lease.reset();
}

// Edits, saves, then loads all managers again and returns the reloaded own one, not the object
// that was edited. A null argument creates a new manager. Failures leave through the future as
// exceptions, and manager_ changes only after the reload has succeeded.
Future<std::shared_ptr<VpnManager>> TunnelPlatformController::configureOwnProfile(
    std::shared_ptr<VpnManager> own) {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const BundleInfo info = bundle();
  const std::shared_ptr<VpnManager> target = own ? own : dependencies_.vpn->newManager();
  // The on-demand settings stay as they are stored.
  const std::function<void(VpnProfileConfiguration&)> edit =
      [&info](VpnProfileConfiguration& profile) {
        profile.protocol = directOnlyProviderProtocol(info);
        profile.localizedDescription = isStagingBundleIdentifier(info.identifier)
                                           ? QStringLiteral("Nuvrel Staging")
                                           : QStringLiteral("Nuvrel");
        profile.enabled = true;
      };
  target->editConfiguration(edit);
  const Future<void> saving = saveToPreferences(target);
  co_await saving;
  // Thrown instead of returning, because the coroutine must yield a manager and the members below
  // no longer exist.
  if (weak.expired()) throw OwnerGoneError();

  const Future<std::vector<std::shared_ptr<VpnManager>>> reloading =
      dependencies_.managerLoader->loadAllManagers();
  const std::vector<std::shared_ptr<VpnManager>> managers = co_await reloading;
  if (weak.expired()) throw OwnerGoneError();
  const std::shared_ptr<VpnManager> reloaded = ownManager(managers, info);
  // A save without error is not taken as proof: the profile must also appear in the reloaded list.
  if (!reloaded) throw TunnelProfileError::configurationMissing();
  manager_ = reloaded;
  observeStatus(reloaded);
  co_return reloaded;
}

// Throws what the connection throws; the calling loop decides between a retry and a failure reply.
void TunnelPlatformController::startOwnProfile(const std::shared_ptr<VpnManager>& manager,
                                               const DirectStartRequest& request) const {
  const std::shared_ptr<VpnConnection> connection = manager->connection();
  if (!request.passesOptions) {
    connection->startTunnel();
    return;
  }
  connection->startTunnel(copyDiagnosticAttemptId(
      ValueMap{{"configJSON", request.configJSON}, {"engineID", request.engineID}},
      request.diagnosticAttemptId));
}

// Replies exactly once unless the controller is gone. The profiles are loaded afresh, so the
// status is read from what is stored now and not from the manager that was started.
Future<void> TunnelPlatformController::confirmDirectStart(StartReply reply) {
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  const Future<std::optional<std::vector<std::shared_ptr<VpnManager>>>> loading = loadProfiles();
  const std::optional<std::vector<std::shared_ptr<VpnManager>>> profiles = co_await loading;
  if (weak.expired()) co_return;
  if (!profiles) {
    reply(channelError("tunnel.start_failed", kNotConfirmedMessage));
    co_return;
  }
  std::vector<std::shared_ptr<VpnManager>> own;
  for (const auto& profile : *profiles) {
    if (isOwnProfile(*profile, bundle())) own.push_back(profile);
  }
  // Exactly one own profile is needed to know whose status to watch. Zero or two both give the
  // pending code, which differs from the code for profiles that failed to load.
  if (own.size() != 1) {
    reply(channelError(NativeTunnelStartFailure::pending().code(), kNotConfirmedMessage));
    co_return;
  }

  // The functions are named locals and the wait's future is awaited by name: GCC 12 corrupts
  // the heap when lambdas converted to std::function arguments are temporaries of the awaited
  // expression.
  Scheduler* scheduler = dependencies_.scheduler;
  const AppUpdatePreparationFence* fence = dependencies_.fence;
  const std::shared_ptr<VpnManager> profile = own.front();
  const NativeTunnelClock clock = systemUptimeClock(*scheduler);
  // Captures the shared pointer by value, so the profile outlives the wait, and reads the status
  // anew on every call.
  const std::function<NativeTunnelWaitState()> condition = [profile] {
    return nativeTunnelWaitState(profile->connection()->status());
  };
  // Lets the wait notice an update preparation that begins after the start.
  const NativeCurrencyTest isCurrent = [fence] { return !fence->isActive(); };
  const NativeTaskCancellation cancellation;
  const NativeTunnelPause pause = [scheduler, cancellation] {
    return pollSleep(scheduler, cancellation);
  };
  const Future<void> confirmation =
      waitUntil(kStartConfirmationLimit, clock, condition, isCurrent, pause, cancellation);
  std::optional<std::string> code;
  try {
    co_await confirmation;
  } catch (const NativeTunnelStartFailure& failure) {
    // A start failure brings its own code; other exceptions get the general one. The message is
    // the same in both cases, so only the code tells them apart.
    code = failure.code();
  } catch (...) {
    code = "tunnel.start_failed";
  }
  if (weak.expired()) co_return;
  if (code) {
    reply(channelError(*code, kNotConfirmedMessage));
  } else {
    reply(std::nullopt);
  }
}

}  // namespace nuvrel::host

// Activation of the packet-tunnel system extension, its status and its settings.
#include <QUrl>

#include "host/tunnel_platform/tunnel_platform_controller.h"
#include "host/tunnel_platform/tunnel_platform_failures.h"

namespace nuvrel::host {
namespace {

// Requests activation of the system extension, works out its status and opens its settings. One
// activation runs at a time: submitting it fills the gate, the pending reply and the active
// request, and the request callbacks later empty them. Status queries are kept apart in a map from
// request to waiting reply, which the found properties, a failure or a timeout resolves, whichever
// comes first. The outcome of a finished activation lives on in a status override that later
// queries consult.
constexpr const char* kRequestIncomplete = "The system extension request did not complete.";
constexpr const char* kExtensionSettings =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
constexpr const char* kSystemSettings = "x-apple.systempreferences:";

Value statusReply(const QString& status) { return ValueMap{{"status", status.toStdString()}}; }

}  // namespace

SystemExtensionPropertySnapshot SystemExtensionPropertySnapshot::of(
    const SystemExtensionProperties& properties) {
  return SystemExtensionPropertySnapshot{properties.bundleVersion, properties.shortVersion,
                                         properties.enabled, properties.awaitingUserApproval,
                                         properties.uninstalling};
}

// Answers at most once. The result is moved out and cleared before the call, so a second delivery,
// even one made from inside the answer, does nothing.
void ExtensionPropertiesResultDelivery::deliver(const QString& status) {
  if (!result_) return;
  const MethodResult result = std::move(*result_);
  result_.reset();
  result.success(statusReply(status));
}

// The channel and the launch log are independent, so a reply may serve one, both or neither.
void TunnelPlatformController::InstallReply::outcome(TunnelPlatformController& controller,
                                                     const std::string& text) const {
  if (channel) channel->success(text);
  if (toLaunchLog) controller.logLaunchActivationResult(false);
}

void TunnelPlatformController::InstallReply::failure(TunnelPlatformController& controller,
                                                     const std::string& code,
                                                     const std::string& message) const {
  if (channel) channel->error(code, message);
  if (toLaunchLog) controller.logLaunchActivationResult(true);
}

// An outcome of approvalRequired or rebootRequired also writes the requested line; only the
// failure path writes the error line.
void TunnelPlatformController::logLaunchActivationResult(bool failed) const {
  if (failed) {
    dependencies_.systemLog->write(QLatin1String(kInstallFailedLine), SystemLogLevel::kError);
  } else {
    dependencies_.systemLog->write(QLatin1String(kInstallRequestedLine));
  }
}

// There is no channel caller at launch, so the result goes to the system log only.
void TunnelPlatformController::requestExtensionActivationAtLaunch() {
  submitActivation(InstallReply{std::nullopt, true});
}

void TunnelPlatformController::submitActivation(InstallReply reply) {
  // The new caller is refused and the running request keeps its own pending reply.
  if (extensionRequestGate_.activeRequest) {
    reply.failure(*this, "extension.install_in_progress",
                  "A system extension request is already in progress.");
    return;
  }
  const SystemExtensionRequestPtr request =
      dependencies_.extensions->activationRequest(extensionIdentifier());
  // All state is set before the submit at the end, so a callback arriving during that call already
  // recognises the request and finds its reply.
  extensionRequestGate_ = SystemExtensionRequestIdentityGate{request, false};
  pendingInstallResult_ = std::move(reply);
  activeExtensionRequest_ = request;
  // A new attempt makes the outcome of the previous one obsolete.
  extensionStatusOverride_.reset();
  dependencies_.extensions->submit(request, weak_from_this());
}

// The first outcome uses up the reply. After approvalRequired was delivered, a later completed
// finds nothing pending and changes only the stored state.
void TunnelPlatformController::deliverInstallOutcome(const std::string& outcome) {
  if (!pendingInstallResult_) return;
  const InstallReply reply = std::move(*pendingInstallResult_);
  pendingInstallResult_.reset();
  reply.outcome(*this, outcome);
}

// The null test matters because an idle gate holds a null request, which a null argument would
// otherwise match.
bool TunnelPlatformController::isActiveRequest(const SystemExtensionRequestPtr& request) const {
  return request != nullptr && request == extensionRequestGate_.activeRequest;
}

SystemExtensionReplacementAction TunnelPlatformController::actionForReplacing(
    const SystemExtensionRequestPtr& request, const SystemExtensionProperties& existing,
    const SystemExtensionProperties& replacement) {
  // Both versions must match and the installed copy must be enabled and not uninstalling. For
  // example, build 12 of 1.4 over the same enabled build is cancelled, while the same build that
  // is disabled is replaced.
  if (existing.enabled && !existing.uninstalling &&
      existing.bundleVersion == replacement.bundleVersion &&
      existing.shortVersion == replacement.shortVersion) {
    // Remembered because cancelling surfaces as a failed request; requestDidFail uses the entry to
    // report completed instead of an error.
    alreadyCurrentReplacementRequests_.insert(request);
    return SystemExtensionReplacementAction::kCancel;
  }
  return SystemExtensionReplacementAction::kReplace;
}

void TunnelPlatformController::requestNeedsUserApproval(const SystemExtensionRequestPtr& request) {
  if (!isActiveRequest(request)) return;
  // The request stays active; status queries now answer awaitingApproval instead of installing.
  extensionRequestGate_.awaitingApproval = true;
  deliverInstallOutcome("approvalRequired");
}

void TunnelPlatformController::requestDidFinish(const SystemExtensionRequestPtr& request,
                                                SystemExtensionResult result) {
  if (!isActiveRequest(request)) return;
  extensionRequestGate_ = {};
  // Any result other than kCompleted is treated as needing a reboot.
  const bool reboot = result != SystemExtensionResult::kCompleted;
  deliverInstallOutcome(reboot ? "rebootRequired" : "completed");
  if (reboot) {
    // Kept after the request has ended, so that status queries go on reporting the reboot without
    // asking the system.
    extensionStatusOverride_ = QStringLiteral("rebootRequired");
  } else {
    extensionStatusOverride_.reset();
  }
  activeExtensionRequest_.reset();
}

void TunnelPlatformController::requestDidFail(const SystemExtensionRequestPtr& request,
                                              const SystemExtensionError& error) {
  // Both kinds of request fail through this callback. A properties query is recognised by its map
  // entry and answered as unavailable, leaving the activation state untouched.
  if (const auto pending = extensionPropertiesRequests_.find(request);
      pending != extensionPropertiesRequests_.end()) {
    ExtensionPropertiesResultDelivery delivery = std::move(pending->second);
    extensionPropertiesRequests_.erase(pending);
    delivery.deliver(QStringLiteral("unavailable"));
    return;
  }
  if (!isActiveRequest(request)) return;
  extensionRequestGate_ = {};
  const bool alreadyCurrent = alreadyCurrentReplacementRequests_.erase(request) > 0;
  // The domain is compared first, since the same number in another domain has a different meaning.
  const bool cancelled =
      error.domain == QLatin1String(kSystemExtensionErrorDomain) &&
      (error.code == static_cast<int>(SystemExtensionErrorCode::kRequestCanceled) ||
       error.code == static_cast<int>(SystemExtensionErrorCode::kRequestSuperseded));
  if (alreadyCurrent || cancelled) {
    deliverInstallOutcome("completed");
    extensionStatusOverride_.reset();
  } else {
    // Stored even when the reply was already used up by approvalRequired; a later status query is
    // then the way to learn of the failure.
    extensionStatusOverride_ = extensionFailureStatus(error);
    if (pendingInstallResult_) {
      const InstallReply reply = std::move(*pendingInstallResult_);
      pendingInstallResult_.reset();
      reply.failure(*this, extensionFailureCode(error), kRequestIncomplete);
    }
  }
  activeExtensionRequest_.reset();
}

// An unknown request, such as one already answered by the timeout, is ignored.
void TunnelPlatformController::requestFoundProperties(
    const SystemExtensionRequestPtr& request,
    const std::vector<SystemExtensionProperties>& properties) {
  const auto pending = extensionPropertiesRequests_.find(request);
  if (pending == extensionPropertiesRequests_.end()) return;
  ExtensionPropertiesResultDelivery delivery = std::move(pending->second);
  extensionPropertiesRequests_.erase(pending);
  std::vector<SystemExtensionPropertySnapshot> snapshots;
  for (const SystemExtensionProperties& record : properties) {
    snapshots.push_back(SystemExtensionPropertySnapshot::of(record));
  }
  const QString status = extensionStatus(snapshots, shippedExtensionVersions());
  // An extension found enabled in the shipped version overrules an earlier failure and clears it.
  // Otherwise the stored override wins: with denied stored and repairRequired computed, the caller
  // gets denied.
  if (status == QLatin1String("enabled")) {
    extensionStatusOverride_.reset();
    delivery.deliver(status);
  } else {
    delivery.deliver(extensionStatusOverride_.value_or(status));
  }
}

ShippedExtensionVersions TunnelPlatformController::shippedExtensionVersions() const {
  return readShippedExtensionVersions(bundle(), extensionIdentifier());
}

QString TunnelPlatformController::extensionStatus(
    const std::vector<SystemExtensionPropertySnapshot>& properties,
    const ShippedExtensionVersions& shipped) {
  if (properties.empty()) return QStringLiteral("notInstalled");
  for (const auto& record : properties) {
    if (record.isAwaitingUserApproval) return QStringLiteral("awaitingApproval");
  }
  if (!shipped.bundleVersion || shipped.bundleVersion->isEmpty() || !shipped.shortVersion ||
      shipped.shortVersion->isEmpty()) {
    return QStringLiteral("fatalRepairRequired");
  }
  for (const auto& record : properties) {
    if (record.isEnabled && !record.isUninstalling &&
        record.bundleVersion == *shipped.bundleVersion &&
        record.shortVersion == *shipped.shortVersion) {
      return QStringLiteral("enabled");
    }
  }
  return QStringLiteral("repairRequired");
}

QString TunnelPlatformController::extensionFailureStatus(const SystemExtensionError& error) {
  if (error.domain != QLatin1String(kSystemExtensionErrorDomain)) {
    return QStringLiteral("unavailable");
  }
  // Both ends are included: 2 and 9 map to fatalRepairRequired, while 1 and 11 reach the final
  // unavailable.
  if (error.code >= 2 && error.code <= 9) return QStringLiteral("fatalRepairRequired");
  if (error.code == 10) return QStringLiteral("policyBlocked");
  if (error.code == 13) return QStringLiteral("denied");
  return QStringLiteral("unavailable");
}

// Derived from the status text, so the error code and the stored override describe the same
// failure. A status name changed above must be changed here too, or it falls through to
// unavailable.
std::string TunnelPlatformController::extensionFailureCode(const SystemExtensionError& error) {
  const QString status = extensionFailureStatus(error);
  if (status == QLatin1String("denied")) return "extension.denied";
  if (status == QLatin1String("policyBlocked")) return "extension.policy_blocked";
  if (status == QLatin1String("fatalRepairRequired")) return "extension.fatal_repair_required";
  return "extension.unavailable";
}

void TunnelPlatformController::readExtensionStatus(const MethodResult& result) {
  // While an activation runs, the gate answers and no properties query is made.
  if (activeExtensionRequest_) {
    result.success(statusReply(extensionRequestGate_.awaitingApproval
                                   ? QStringLiteral("awaitingApproval")
                                   : QStringLiteral("installing")));
    return;
  }
  // Only the reboot override skips the query. Other overrides still ask the system, because the
  // extension may have become enabled since. An unset override compares unequal.
  if (extensionStatusOverride_ == QStringLiteral("rebootRequired")) {
    result.success(statusReply(*extensionStatusOverride_));
    return;
  }
  const SystemExtensionRequestPtr request =
      dependencies_.extensions->propertiesRequest(extensionIdentifier());
  // Registered before the submit, so an early callback finds the entry.
  extensionPropertiesRequests_.emplace(request, ExtensionPropertiesResultDelivery(result));
  const std::weak_ptr<TunnelPlatformController> weak = weak_from_this();
  // The timer holds the request weakly and does not prolong its life; the map key keeps it alive
  // while an answer is due.
  const std::weak_ptr<const SystemExtensionRequest> timed = request;
  dependencies_.scheduler->delay(kPropertiesTimeout).then([weak, timed](const Future<void>&) {
    const auto self = weak.lock();
    const SystemExtensionRequestPtr late = timed.lock();
    if (!self || !late) return;
    const auto pending = self->extensionPropertiesRequests_.find(late);
    if (pending == self->extensionPropertiesRequests_.end()) return;
    ExtensionPropertiesResultDelivery delivery = std::move(pending->second);
    // Removing the entry makes properties or a failure that arrive later find nothing, so the
    // timeout stays the only answer.
    self->extensionPropertiesRequests_.erase(pending);
    delivery.deliver(QStringLiteral("unavailable"));
  });
  dependencies_.extensions->submit(request, weak_from_this());
}

void TunnelPlatformController::openExtensionSettings(const MethodResult& result) {
  const std::shared_ptr<UrlOpener> opener = dependencies_.urlOpener;
  // Captures the opener and not the controller, so the fallback still works if the controller is
  // gone. The general settings address is tried only after the extension page failed to open, and
  // an error is sent only if both fail.
  opener->open(QUrl(QLatin1String(kExtensionSettings)), [opener, result](bool opened) {
    if (opened) {
      result.success();
      return;
    }
    opener->open(QUrl(QLatin1String(kSystemSettings)), [result](bool fallbackOpened) {
      if (fallbackOpened) {
        result.success();
      } else {
        result.error("extension.settings_unavailable", "System Settings could not be opened.");
      }
    });
  });
}

}  // namespace nuvrel::host

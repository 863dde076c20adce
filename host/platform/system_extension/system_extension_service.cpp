/*
 * Carries out activation and properties requests on in-memory lists of extension copies and
 * reports to a weakly held delegate. submit() defers the work to the main loop, where an
 * activation either waits in awaitingApproval_ with a disabled copy in installed_, or goes
 * straight to completeActivation(). That step puts the shipped copy into installed_, or into
 * afterReboot_ when a restart is needed. script_ is read when a step runs, not when the request is
 * submitted. The lists have no lock, so everything must stay on the main thread.
 */
#include "host/platform/system_extension/system_extension_service.h"

#include <algorithm>

#include "base/async/executor.h"

namespace nuvrel::host {

SystemExtensionError SystemExtensionError::of(SystemExtensionErrorCode code) {
  return SystemExtensionError{QString::fromLatin1(kSystemExtensionErrorDomain),
                              static_cast<int>(code),
                              QStringLiteral("The system extension request failed.")};
}

// alive_ is a token without content: deferred work holds it weakly and sees it expire once the
// service is destroyed.
SystemExtensionService::SystemExtensionService(std::vector<SystemExtensionProperties> shipped)
    : shipped_(std::move(shipped)), alive_(std::make_shared<bool>(true)) {}

SystemExtensionService::~SystemExtensionService() = default;

SystemExtensionRequestPtr SystemExtensionService::activationRequest(const QString& identifier) {
  // The request's constructor is private to this friend class, so std::make_shared could not call
  // it. Both kinds of request draw from one counter, so a serial is not reused between them.
  return SystemExtensionRequestPtr(new SystemExtensionRequest(
      SystemExtensionRequest::Kind::kActivation, identifier, nextSerial_++));
}

SystemExtensionRequestPtr SystemExtensionService::propertiesRequest(const QString& identifier) {
  return SystemExtensionRequestPtr(new SystemExtensionRequest(
      SystemExtensionRequest::Kind::kProperties, identifier, nextSerial_++));
}

void SystemExtensionService::submit(const SystemExtensionRequestPtr& request,
                                    std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  // Callbacks come later from the main loop, as the system's do on the main queue.
  hopToMain([this, alive = std::weak_ptr<bool>(alive_), pending = Pending{request, delegate}] {
    // `this` is captured as a plain pointer, so the token has to be checked before any member is
    // touched.
    if (alive.expired()) return;
    if (pending.request->kind() == SystemExtensionRequest::Kind::kActivation) {
      runActivation(pending);
    } else {
      runProperties(pending);
    }
  });
}

std::vector<SystemExtensionProperties> SystemExtensionService::installed(
    const QString& identifier) const {
  std::vector<SystemExtensionProperties> result;
  for (const auto& copy : installed_) {
    if (copy.bundleIdentifier == identifier) result.push_back(copy);
  }
  return result;
}

std::optional<SystemExtensionProperties> SystemExtensionService::shippedCopy(
    const QString& identifier) const {
  for (const auto& copy : shipped_) {
    if (copy.bundleIdentifier == identifier) return copy;
  }
  return std::nullopt;
}

void SystemExtensionService::setInstalledCopy(SystemExtensionProperties copy) {
  // Removes every copy of the identifier, so an older copy and one waiting for approval both give
  // way to the new one.
  std::erase_if(installed_,
                [&](const auto& c) { return c.bundleIdentifier == copy.bundleIdentifier; });
  installed_.push_back(std::move(copy));
}

void SystemExtensionService::failRequest(const Pending& pending, SystemExtensionErrorCode code) {
  if (auto delegate = pending.delegate.lock()) {
    delegate->requestDidFail(pending.request, SystemExtensionError::of(code));
  }
}

std::optional<SystemExtensionService::Pending> SystemExtensionService::takeAwaitingApproval(
    const QString& identifier) {
  const auto it =
      std::find_if(awaitingApproval_.begin(), awaitingApproval_.end(),
                   [&](const Pending& p) { return p.request->identifier() == identifier; });
  if (it == awaitingApproval_.end()) return std::nullopt;
  // Copied out before the erase, which invalidates the iterator. Once taken, a request cannot be
  // answered a second time from the queue.
  Pending pending = *it;
  awaitingApproval_.erase(it);
  return pending;
}

void SystemExtensionService::dropCopyAwaitingApproval(const QString& identifier) {
  std::erase_if(installed_, [&](const auto& c) {
    return c.bundleIdentifier == identifier && c.awaitingUserApproval;
  });
}

void SystemExtensionService::runActivation(const Pending& pending) {
  auto delegate = pending.delegate.lock();
  // With the delegate gone nobody could decide on a replacement, so the activation ends here and
  // installs nothing.
  if (!delegate) return;
  const std::optional<SystemExtensionProperties> shipped =
      shippedCopy(pending.request->identifier());
  if (!shipped) {
    failRequest(pending, SystemExtensionErrorCode::kExtensionNotFound);
    return;
  }
  // A newer request for the same extension supersedes one still waiting for the user.
  while (std::optional<Pending> superseded = takeAwaitingApproval(pending.request->identifier())) {
    // Only the request leaves the queue; its disabled copy stays in installed_, so the loop below
    // asks about that copy as well.
    failRequest(*superseded, SystemExtensionErrorCode::kRequestSuperseded);
  }
  SystemExtensionProperties replacement = *shipped;
  // installed() returns a new vector, so the loop is unaffected if a callback changes installed_.
  // The first kCancel ends the request before a copy is changed.
  for (const SystemExtensionProperties& existing : installed(pending.request->identifier())) {
    if (delegate->actionForReplacing(pending.request, existing, replacement) ==
        SystemExtensionReplacementAction::kCancel) {
      failRequest(pending, SystemExtensionErrorCode::kRequestCanceled);
      return;
    }
  }
  if (script_.approval == SystemExtensionScript::Approval::kRequired) {
    replacement.enabled = false;
    replacement.awaitingUserApproval = true;
    // An older copy keeps running beside the one that waits for the user.
    dropCopyAwaitingApproval(replacement.bundleIdentifier);
    // Appended, not swapped in: with 41 running and 42 shipped, the list now holds 41 enabled and
    // 42 disabled.
    installed_.push_back(replacement);
    awaitingApproval_.push_back(pending);
    // Called last, when the copy and the queued request are both recorded.
    delegate->requestNeedsUserApproval(pending.request);
    return;
  }
  completeActivation(pending);
}

void SystemExtensionService::completeActivation(const Pending& pending) {
  switch (script_.activation) {
    case SystemExtensionScript::Answer::kNever:
      return;
    case SystemExtensionScript::Answer::kFail:
      failRequest(pending, script_.activationError);
      return;
    case SystemExtensionScript::Answer::kAnswer:
      break;
  }
  // Dereferenced unchecked: runActivation() has already found a shipped copy for this identifier,
  // and nothing here changes shipped_ afterwards. The copy starts afresh from the shipped one, not
  // from the one that waited.
  SystemExtensionProperties copy = *shippedCopy(pending.request->identifier());
  copy.awaitingUserApproval = false;
  copy.enabled = true;
  if (script_.rebootRequired) {
    // The old copy (if any) keeps running until the machine restarts.
    afterReboot_.push_back(copy);
    // Until the restart installed() goes on reporting the older copy alone, or nothing after a
    // first activation.
    dropCopyAwaitingApproval(copy.bundleIdentifier);
  } else {
    setInstalledCopy(copy);
  }
  // The lists are already updated, so an approved activation takes effect even if its delegate has
  // gone.
  if (auto delegate = pending.delegate.lock()) {
    delegate->requestDidFinish(
        pending.request, script_.rebootRequired ? SystemExtensionResult::kWillCompleteAfterReboot
                                                : SystemExtensionResult::kCompleted);
  }
}

void SystemExtensionService::runProperties(const Pending& pending) {
  auto delegate = pending.delegate.lock();
  if (!delegate) return;
  switch (script_.properties) {
    case SystemExtensionScript::Answer::kNever:
      return;
    case SystemExtensionScript::Answer::kFail:
      failRequest(pending, SystemExtensionErrorCode::kUnknown);
      return;
    case SystemExtensionScript::Answer::kAnswer:
      // May carry no copies, or two for one identifier while an upgrade waits for approval.
      delegate->requestFoundProperties(pending.request, installed(pending.request->identifier()));
      return;
  }
}

}  // namespace nuvrel::host

/*
 * Answers policy verification calls in three layers: reply computes the answer as a plain value,
 * handle passes that value to the channel's result object, and attach installs handle on a
 * channel. Decoding and verification both happen inside reply, whose catch-all folds their
 * exceptions into one error.
 */
#include "host/policy/policy_verification_controller.h"

#include "host/policy/policy_verification_failure.h"

namespace nuvrel::host {
namespace {

// Takes code and message from a failure object that is never thrown, so the texts are defined in
// one place.
MethodReply untrusted() {
  const PolicyVerificationFailure failure;
  return MethodReply::error({failure.code(), failure.message().toStdString(), Value()});
}

}  // namespace

MethodReply PolicyVerificationController::reply(const MethodCall& call) const {
  // An unknown method is turned away before its arguments are looked at, and is no verification
  // error.
  if (call.method != "verifyPolicyUpdate") return MethodReply::notImplemented();
  try {
    const StrictMap arguments = policyVerificationDecoder().map(call.arguments);
    arguments.exactKeys({"candidate", "previous", "activePublicationVersion"});
    const std::int64_t active = arguments.integer("activePublicationVersion");
    std::optional<PolicyMetadataPayload> previous;
    // The key must be there even without an earlier policy; null then leaves the optional empty.
    if (!arguments.isNull("previous")) {
      previous = PolicyMetadataPayload::fromChannel(arguments.value("previous"));
    }
    const PolicyMetadataPayload candidate =
        PolicyMetadataPayload::fromChannel(arguments.value("candidate"));
    return MethodReply::success(service_.verify(previous, candidate, active).channelValue());
  } catch (...) {
    return untrusted();
  }
}

void PolicyVerificationController::handle(const MethodCall& call,
                                          const MethodResult& result) const {
  const MethodReply answer = reply(call);
  if (const auto* value = std::get_if<Value>(&answer.outcome)) {
    result.success(*value);
  } else if (const auto* error = std::get_if<MethodError>(&answer.outcome)) {
    result.error(error->code, error->message);
  } else {
    result.notImplemented();
  }
}

MethodChannel PolicyVerificationController::attach(BinaryMessenger& messenger) const {
  MethodChannel channel(messenger, kChannelName);
  channel.setMethodCallHandler(
      [this](const MethodCall& call, MethodResult result) { handle(call, result); });
  return channel;
}

}  // namespace nuvrel::host

#pragma once

#include "embedder/binary_messenger.h"
#include "embedder/method_channel.h"
#include "embedder/method_codec.h"
#include "host/policy/policy_verification_service.h"

namespace nuvrel::host {

// Answers `com.nuvrel.client/policy-verification`: one method, every failure reported as the
// single error "policy.untrusted".
class PolicyVerificationController {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/policy-verification";

  explicit PolicyVerificationController(PolicyVerificationService service)
      : service_(std::move(service)) {}

  // Answers exactly once, before it returns; the verification runs on the calling thread.
  void handle(const MethodCall& call, const MethodResult& result) const;
  MethodReply reply(const MethodCall& call) const;

  // A channel on the messenger whose handler forwards to this controller, which must outlive
  // the handler (the host keeps both for the life of the process).
  MethodChannel attach(BinaryMessenger& messenger) const;

 private:
  PolicyVerificationService service_;
};

}  // namespace nuvrel::host

#pragma once

#include <memory>

#include "embedder/binary_messenger.h"
#include "embedder/method_channel.h"
#include "host/secure_storage/policy_activation_state.h"

namespace nuvrel::host {

// Serves the policy activation state on "com.nuvrel.client/policy-storage": readState,
// writeState (the document's bytes) and acknowledgeReceipt (the publication version). Every
// failure of a known method is the one error "policy.storage_unavailable"; unknown methods are
// not implemented.
class PolicyKeychainController {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/policy-storage";
  static constexpr const char* kErrorCode = "policy.storage_unavailable";
  static constexpr const char* kErrorMessage = "Secure policy storage failed.";

  explicit PolicyKeychainController(std::shared_ptr<const PolicyKeychainService> service)
      : service_(std::move(service)) {}

  void handle(const MethodCall& call, const MethodResult& result) const;
  // Sets this controller as the channel's handler on the host side of the messenger; the
  // controller must outlive the registration.
  void registerOn(BinaryMessenger& messenger) const;

 private:
  Value dispatch(const MethodCall& call) const;

  std::shared_ptr<const PolicyKeychainService> service_;
};

}  // namespace nuvrel::host

#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/value.h"
#include "host/PolicyNativeBridge/policy_native_bridge.h"
#include "host/policy/policy_metadata_payload.h"
#include "host/policy/policy_verification_result.h"

namespace nuvrel::host {

// Verifies a policy update: argument and size rules, the trusted root, the embedded verifier
// and the host's re-check. Immutable after construction.
class PolicyVerificationService {
 public:
  using BootstrapRootProvider = std::function<Bytes()>;
  using Verifier = std::function<PolicyVerificationResult(
      const Bytes& root, const std::optional<PolicyMetadataPayload>& previous,
      const PolicyMetadataPayload& candidate, std::int64_t activePublicationVersion)>;

  PolicyVerificationService(BootstrapRootProvider bootstrapRootProvider, Verifier verifier)
      : bootstrapRootProvider_(std::move(bootstrapRootProvider)), verifier_(std::move(verifier)) {}

  // The shipped root resource and the verifier's shared library, loaded once here; when it
  // cannot be loaded every verification fails.
  static PolicyVerificationService standard();

  // Throws PolicyVerificationFailure whatever the cause.
  PolicyVerificationResult verify(const std::optional<PolicyMetadataPayload>& previous,
                                  const PolicyMetadataPayload& candidate,
                                  std::int64_t activePublicationVersion) const;

  // The root document shipped with the application (resource "Policy/root.json").
  static Bytes resourceBootstrapRoot();
  static PolicyVerificationResult verifyWithBridge(
      const PolicyNativeBridge& bridge, const Bytes& root,
      const std::optional<PolicyMetadataPayload>& previous, const PolicyMetadataPayload& candidate,
      std::int64_t activePublicationVersion);

 private:
  BootstrapRootProvider bootstrapRootProvider_;
  Verifier verifier_;
};

}  // namespace nuvrel::host

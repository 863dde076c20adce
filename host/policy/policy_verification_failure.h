#pragma once

#include "base/decoding.h"
#include "base/failure.h"

namespace nuvrel::host {

// The one failure the policy-verification channel reports; the cause stays inside the host.
class PolicyVerificationFailure : public Failure {
 public:
  PolicyVerificationFailure()
      : Failure("policy.untrusted", QStringLiteral("Policy verification failed.")) {}
};

// Strict decoding of channel arguments whose every failure is the one above.
inline const StrictDecoder& policyVerificationDecoder() {
  static const StrictDecoder instance(
      [](const QString&, const QString&) { throw PolicyVerificationFailure(); });
  return instance;
}

}  // namespace nuvrel::host

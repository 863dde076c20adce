#pragma once

#include "base/failure.h"

namespace nuvrel::host {

// The one failure the policy-verification channel reports; the cause stays inside the host.
class PolicyVerificationFailure : public Failure {
 public:
  PolicyVerificationFailure()
      : Failure("policy.untrusted", QStringLiteral("Policy verification failed.")) {}
};

}  // namespace nuvrel::host

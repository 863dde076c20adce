#pragma once

#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::app {

// Whether this runtime environment may offer the staging free-access claim.
class StagingTrialClaimEligibility {
 public:
  // Exactly the checked-in staging or production entry.
  static StagingTrialClaimEligibility forCustomerTrial(const RuntimeEnvironmentManifest& manifest);
  // Exactly the checked-in staging entry.
  static StagingTrialClaimEligibility forRuntime(const RuntimeEnvironmentManifest& manifest);
  // The one checked-in manifest named `name` describes the same environment as `manifest`.
  static bool isCheckedIn(const RuntimeEnvironmentManifest& manifest, RuntimeEnvironmentName name);

  bool isEligible() const { return eligible_; }
  friend bool operator==(const StagingTrialClaimEligibility&,
                         const StagingTrialClaimEligibility&) = default;

 private:
  explicit StagingTrialClaimEligibility(bool eligible) : eligible_(eligible) {}
  bool eligible_;
};

}  // namespace nuvrel::app

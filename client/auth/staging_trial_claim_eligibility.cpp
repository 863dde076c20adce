/*
 * Decides eligibility by looking the manifest up in the checked-in catalogue: both factories use
 * the same lookup, which compares the whole environment and not only its name.
 */
#include "client/auth/staging_trial_claim_eligibility.h"

namespace nuvrel::app {

bool StagingTrialClaimEligibility::isCheckedIn(const RuntimeEnvironmentManifest& manifest,
                                               RuntimeEnvironmentName name) {
  int found = 0;
  bool same = false;
  for (const RuntimeEnvironmentManifest& entry : RuntimeEnvironmentCatalog::checkedIn()) {
    // A name entered twice gives false even if an entry matches, because `same` keeps only the
    // last comparison.
    if (entry.name() != name) continue;
    ++found;
    same = entry.describesSameEnvironment(manifest);
  }
  return found == 1 && same;
}

StagingTrialClaimEligibility StagingTrialClaimEligibility::forCustomerTrial(
    const RuntimeEnvironmentManifest& manifest) {
  return StagingTrialClaimEligibility(isCheckedIn(manifest, RuntimeEnvironmentName::staging) ||
                                      isCheckedIn(manifest, RuntimeEnvironmentName::production));
}

StagingTrialClaimEligibility StagingTrialClaimEligibility::forRuntime(
    const RuntimeEnvironmentManifest& manifest) {
  return StagingTrialClaimEligibility(isCheckedIn(manifest, RuntimeEnvironmentName::staging));
}

}  // namespace nuvrel::app

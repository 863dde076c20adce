/*
 * Decides whether a candidate metadata set may replace the active policy. Verify hands all work to
 * verifyOrRefuse, whose steps end early by throwing a Refusal, and Verify turns that into the
 * returned value. One TrustedMetadataSet carries the state through the run: root first, then
 * timestamps, snapshots and targets in that order, with documents of the previous set put in ahead
 * of their candidate counterparts as the rollback reference. The policy bytes are decoded once
 * their targets entry has vouched for them, and the publication-version rules come last.
 */
#include "hysteria2bridge/policyupdate/verify.h"

#include <algorithm>

#include "hysteria2bridge/tuf/trusted_metadata_set.h"
#include "hysteria2bridge/tuf/tuf_error.h"

namespace nuvrel::policy {
namespace {

using tuf::TufError;
using tuf::TufErrorKind;

const std::string kTargetName = "policy.json";
const std::string kTargetsRole = "targets";
const std::string kRootRole = "root";

// Carries a refusal to the one place that turns it into a value.
struct Refusal {
  VerifyFailure failure;
};

[[noreturn]] void refuse(VerifyFailure failure) { throw Refusal{std::move(failure)}; }

// Runs one step; any exception it throws becomes the given refusal.
template <typename Step>
auto orRefuse(VerifyFailure failure, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Refusal&) {
    // A Refusal raised inside the step keeps its own code; without this clause the catch-all below
    // would replace it with the code given for this step.
    throw;
  } catch (...) {
    refuse(std::move(failure));
  }
}

void requireLengthAndHashes(const tuf::MetaFile& entry) {
  // TUF lets these entries omit length and hashes, which would bind the file by version number
  // alone, so a missing, zero or negative length is refused, as is an empty hash list.
  if (!entry.length || *entry.length <= 0 || entry.hashes.empty()) {
    throw TufError(TufErrorKind::LengthOrHash, QStringLiteral("entry lacks a length or hashes"));
  }
}

const tuf::TargetFile& onlyPolicyTarget(const tuf::TargetsMetadata& targets) {
  // Both tests are needed: the size refuses additional targets, the lookup refuses a single target
  // under another name. The returned reference points into the argument, which must outlive it.
  if (targets.targets.size() != 1 || !targets.targets.contains(kTargetName)) {
    throw TufError(TufErrorKind::Repository, QStringLiteral("targets must list only the policy"));
  }
  return targets.targets.at(kTargetName);
}

// The previous set was accepted by an earlier call; it is checked again for signatures and
// consistency, but not for expiry, since it is only the reference against rollback.
Policy authenticatePrevious(const tuf::Delegations& rootRole, const MetadataSet& previous) {
  // Any failure in here, even a policy that does not decode, comes out as untrusted; the same
  // decoding failure in the candidate is reported as invalid.
  return orRefuse(VerifyFailure::untrusted(), [&] {
    const auto timestamp = tuf::TimestampMetadata::fromBytes(previous.timestamp);
    rootRole.verifyDelegate(tuf::kTimestamp, timestamp.envelope);
    const auto snapshot = tuf::SnapshotMetadata::fromBytes(previous.snapshot);
    rootRole.verifyDelegate(tuf::kSnapshot, snapshot.envelope);
    if (timestamp.snapshotMeta.version != snapshot.envelope.version()) {
      throw TufError(TufErrorKind::BadVersion, QStringLiteral("snapshot version mismatch"));
    }
    requireLengthAndHashes(timestamp.snapshotMeta);
    timestamp.snapshotMeta.verifyLengthAndHashes(previous.snapshot);

    const auto targets = tuf::TargetsMetadata::fromBytes(previous.targets);
    rootRole.verifyDelegate(tuf::kTargets, targets.envelope);
    const auto entry = snapshot.meta.find("targets.json");
    // The end test must stay first, since the version comparison dereferences the iterator.
    if (entry == snapshot.meta.end() || entry->second.version != targets.envelope.version()) {
      throw TufError(TufErrorKind::BadVersion, QStringLiteral("targets version mismatch"));
    }
    requireLengthAndHashes(entry->second);
    entry->second.verifyLengthAndHashes(previous.targets);

    onlyPolicyTarget(targets).verifyLengthAndHashes(previous.target);
    Policy policy = decodePolicy(previous.target);
    // A policy with publication version 4 under targets version 3 is refused; 4 under 4 passes.
    if (targets.envelope.version() < policy.publicationVersion) {
      throw TufError(TufErrorKind::BadVersion, QStringLiteral("policy newer than its targets"));
    }
    return policy;
  });
}

// Loads the previous timestamp as the reference the candidate's must exceed; an expired one
// still serves.
void loadPrevious(tuf::TrustedMetadataSet& state, const MetadataSet& previous) {
  if (previous.timestamp.empty() || previous.snapshot.empty()) refuse(VerifyFailure::untrusted());
  try {
    state.updateTimestamp(previous.timestamp);
  } catch (const TufError& error) {
    if (error.kind() != TufErrorKind::Expired) refuse(VerifyFailure::untrusted());
  } catch (...) {
    refuse(VerifyFailure::untrusted());
  }
}

VerifiedUpdate verifyOrRefuse(const Bytes& trustedRoot, const std::optional<MetadataSet>& previous,
                              const MetadataSet& candidate, std::int64_t activePublicationVersion,
                              const QDateTime& now) {
  // Zero is a legal active version, and any valid policy is newer than it; a negative one is a
  // caller error.
  if (trustedRoot.empty() || activePublicationVersion < 0) refuse(VerifyFailure::invalid());
  tuf::TrustedMetadataSet state = orRefuse(
      VerifyFailure::untrusted(), [&] { return tuf::TrustedMetadataSet(trustedRoot, now); });

  std::int64_t active = activePublicationVersion;
  if (previous) {
    const Policy previousPolicy = authenticatePrevious(state.root().delegations, *previous);
    // The higher of the two counts: with 2 from the caller and 3 in the previous set, a candidate
    // with publication version 2 is a rollback.
    active = std::max(active, previousPolicy.publicationVersion);
  }
  // An identical previous set is not loaded, because the candidate's timestamp would then have to
  // exceed itself.
  const bool differs = previous && *previous != candidate;
  if (differs) loadPrevious(state, *previous);

  orRefuse(VerifyFailure::untrusted(), [&] { state.updateTimestamp(candidate.timestamp); });

  if (differs) {
    try {
      // This goes in after the candidate's timestamp and before its snapshot, so that the older
      // role versions are in place when the candidate's snapshot is compared with them.
      state.updateSnapshot(previous->snapshot, true);
    } catch (const TufError& error) {
      // An expired previous snapshot, or one that the new timestamp has moved past, still
      // holds the role versions the candidate may not lower.
      if (error.kind() != TufErrorKind::Expired && error.kind() != TufErrorKind::BadVersion) {
        refuse(VerifyFailure::untrusted());
      }
    } catch (...) {
      refuse(VerifyFailure::untrusted());
    }
  }
  // Unlike for the previous snapshot, no kind of error is tolerated here, so an expired candidate
  // is refused.
  orRefuse(VerifyFailure::untrusted(), [&] { state.updateSnapshot(candidate.snapshot); });
  orRefuse(VerifyFailure::untrusted(),
           [&] { state.updateDelegatedTargets(candidate.targets, kTargetsRole, kRootRole); });

  const tuf::TargetsMetadata& targets = *state.targets(kTargetsRole);
  orRefuse(VerifyFailure::untrusted(),
           [&] { onlyPolicyTarget(targets).verifyLengthAndHashes(candidate.target); });

  // From here on the bytes are authenticated, so a bad document is invalid and not untrusted.
  Policy policy =
      orRefuse(VerifyFailure::invalid(), [&] { return decodePolicy(candidate.target); });
  if (targets.envelope.version() < policy.publicationVersion) refuse(VerifyFailure::invalid());
  if (policy.publicationVersion < active) refuse(VerifyFailure::rollback());
  // With 3 active, 4 passes and 2 was refused above. An equal 3 passes just when a previous set
  // holds the very same policy bytes, which lets the metadata be renewed around an unchanged
  // policy.
  if (policy.publicationVersion == active && !(previous && previous->target == candidate.target)) {
    refuse(VerifyFailure::rollback());
  }
  return VerifiedUpdate{std::move(policy), candidate};
}

}  // namespace

VerifyFailure VerifyFailure::invalid() {
  return {"policy.invalid", "The routing policy is not safe to activate.", false};
}

// Signature, hash, version and expiry failures share this one code, so the caller cannot tell them
// apart.
VerifyFailure VerifyFailure::untrusted() {
  return {"policy.untrusted", "The routing policy could not be authenticated.", false};
}

VerifyFailure VerifyFailure::rollback() {
  return {"policy.rollback", "The routing policy version is not newer than the active policy.",
          false};
}

VerifyResult Verify(const Bytes& trustedRoot, const std::optional<MetadataSet>& previous,
                    const MetadataSet& candidate, std::int64_t activePublicationVersion,
                    const QDateTime& now) {
  try {
    return verifyOrRefuse(trustedRoot, previous, candidate, activePublicationVersion, now);
  } catch (const Refusal& refusal) {
    return refusal.failure;
  } catch (...) {
    return VerifyFailure::untrusted();
  }
}

}  // namespace nuvrel::policy

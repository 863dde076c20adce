#pragma once

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/value.h"
#include "hysteria2bridge/policyupdate/policy.h"

namespace nuvrel::policy {

// The four documents of a policy update: TUF timestamp, snapshot and targets, and the target
// file "policy.json".
struct MetadataSet {
  Bytes timestamp;
  Bytes snapshot;
  Bytes targets;
  Bytes target;

  friend bool operator==(const MetadataSet&, const MetadataSet&) = default;
};

struct VerifiedUpdate {
  Policy policy;
  // Byte for byte the candidate.
  MetadataSet trusted;
};

// A refusal of the verifier; retryable is false for every refusal it makes.
struct VerifyFailure {
  std::string code;
  std::string message;
  bool retryable = false;

  static VerifyFailure invalid();
  static VerifyFailure untrusted();
  static VerifyFailure rollback();

  friend bool operator==(const VerifyFailure&, const VerifyFailure&) = default;
};

using VerifyResult = std::variant<VerifiedUpdate, VerifyFailure>;

// Decides whether the candidate may replace the active policy: authenticates it with the TUF
// client workflow against the trusted root, uses the previous set as the rollback reference,
// validates the policy document and applies the publication-version rules. Expiry of the
// candidate is judged at `now`; the previous set is never judged for expiry. Never throws.
VerifyResult Verify(const Bytes& trustedRoot, const std::optional<MetadataSet>& previous,
                    const MetadataSet& candidate, std::int64_t activePublicationVersion,
                    const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace nuvrel::policy

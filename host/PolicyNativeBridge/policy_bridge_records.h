#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/value.h"

namespace nuvrel::host {

// The four documents of a policy update as they cross the bridge.
struct MetadataSet {
  Bytes timestamp;
  Bytes snapshot;
  Bytes targets;
  Bytes target;

  friend bool operator==(const MetadataSet&, const MetadataSet&) = default;
};

// A list of the strings as the records' toValue writes it.
Value stringListValue(const std::vector<std::string>& list);

struct VerifiedPack {
  std::string packId;
  std::int64_t packVersion = 0;
  std::string displayName;
  std::string category;
  std::string selectionPolicy;
  std::vector<std::string> exactHosts;
  std::vector<std::string> domainSuffixes;
  std::vector<std::string> guardLabels;

  Value toValue() const;
  friend bool operator==(const VerifiedPack&, const VerifiedPack&) = default;
};

// The verified policy document; the last three lists are absent when the verifier left them
// out (it does so for empty ones).
struct VerifiedPolicy {
  std::int64_t schemaVersion = 0;
  std::int64_t sourcePolicyVersion = 0;
  std::int64_t publicationVersion = 0;
  std::string defaultRoute;
  std::string supportedAiRoute;
  std::string unknownProviderRoute;
  std::vector<std::string> packIds;
  std::vector<std::string> domainSuffixes;
  std::vector<std::string> guardLabels;
  std::optional<std::vector<std::string>> mandatoryPackIds;
  std::optional<std::vector<std::string>> exactHosts;
  std::optional<std::vector<VerifiedPack>> packs;

  // The JSON field names of the bridge, absent lists left out.
  Value toValue() const;
  friend bool operator==(const VerifiedPolicy&, const VerifiedPolicy&) = default;
};

struct VerifiedUpdate {
  VerifiedPolicy policy;
  MetadataSet trusted;
};

// A failure answered by the verifier, or a malformed answer ("bridge.invalid_response").
class PolicyBridgeFailure : public Failure {
 public:
  PolicyBridgeFailure(std::string code, QString message, bool retryable)
      : Failure(std::move(code), std::move(message)), retryable_(retryable) {}

  bool retryable() const noexcept { return retryable_; }

 private:
  bool retryable_;
};

}  // namespace nuvrel::host

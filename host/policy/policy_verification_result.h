#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "host/policy/policy_metadata_payload.h"

namespace nuvrel::host {

// A verified policy as the host answers it, and the host's own second gate over it.
struct PolicyVerificationResult {
  std::int64_t schemaVersion = 0;
  std::int64_t sourcePolicyVersion = 0;
  std::int64_t publicationVersion = 0;
  std::string defaultRoute;
  std::string supportedAiRoute;
  std::string unknownProviderRoute;
  std::vector<std::string> packIds;
  std::vector<std::string> domainSuffixes;
  std::vector<std::string> guardLabels;
  // Schema 2 only: the whole verified document as a generic map.
  std::optional<ValueMap> catalog;
  PolicyMetadataPayload trusted;

  // Throws PolicyVerificationFailure at the first rule the result breaks.
  void validate(std::int64_t activePublicationVersion) const;
  static bool validCatalog(const ValueMap& catalog);
  static bool validHostnames(const std::vector<std::string>& names);
  static bool validLabels(const std::vector<std::string>& labels);

  // The channel reply: four keys, and "catalog" for schema 2.
  Value channelValue() const;

  // The eleven apex domains no catalog pack may claim as a suffix.
  static const std::vector<std::string>& denyTable();
};

}  // namespace nuvrel::host

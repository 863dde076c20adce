#pragma once

#include <QString>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/value.h"

namespace nuvrel::policy {

// One entry of a schema-2 catalog.
struct PolicyPack {
  std::string packId;
  std::int64_t packVersion = 0;
  std::string displayName;
  std::string category;
  std::string selectionPolicy;
  std::vector<std::string> exactHosts;
  std::vector<std::string> domainSuffixes;
  std::vector<std::string> guardLabels;

  bool mandatory() const { return category == "ai" && selectionPolicy == "mandatory"; }
  bool optional() const { return category == "popular" && selectionPolicy == "optional"; }
  // The eight keys, always all of them.
  Value toValue() const;

  friend bool operator==(const PolicyPack&, const PolicyPack&) = default;
};

// The routing policy of the target file "policy.json".
struct Policy {
  std::int64_t schemaVersion = 0;
  std::int64_t sourcePolicyVersion = 0;
  std::int64_t publicationVersion = 0;
  std::string defaultRoute;
  std::string supportedAiRoute;
  std::string unknownProviderRoute;
  std::vector<std::string> packIds;
  std::vector<std::string> domainSuffixes;
  std::vector<std::string> guardLabels;
  std::vector<std::string> mandatoryPackIds;
  std::vector<std::string> exactHosts;
  std::vector<PolicyPack> packs;

  // The twelve keys in document order; the last three are left out when empty.
  Value toValue() const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// Why a document was refused; the reason stays inside the verifier.
class PolicyDocumentError : public Failure {
 public:
  explicit PolicyDocumentError(QString reason)
      : Failure("policy.document_invalid", std::move(reason)) {}
};

// Which list field of the packs unionOf collects.
enum class PackList { ExactHosts, DomainSuffixes, GuardLabels };

// Built-in tables, read-only.
const std::set<std::string, std::less<>>& reservedIdentifiers();
// The first seven refused in schema 1; all eleven in schema 2.
const std::vector<std::string>& broadSuffixes();
inline constexpr std::size_t kSchemaOneBroadSuffixes = 7;
// Mandatory pack identifiers a schema-2 policy must carry for its source version.
std::vector<std::string> expectedMandatoryPackIds(std::int64_t sourcePolicyVersion);

// Throws PolicyDocumentError unless the bytes are one safe policy document.
Policy decodePolicy(const Bytes& bytes);

bool validIdentifiers(const std::vector<std::string>& list, bool forbidReserved);
bool identifiers(const std::vector<std::string>& list);
bool validDomain(std::string_view name);
bool validDomainSuffixes(const std::vector<std::string>& list);
bool selectors(const std::vector<std::string>& list, bool forbidBroad);
std::vector<std::string> unionOf(const std::vector<PolicyPack>& packs, PackList field);
// Throws PolicyDocumentError("unsafe catalog").
Policy validateCatalog(Policy policy);

}  // namespace nuvrel::policy

/*
 * Guards one stored JSON document by checking it completely before it is returned or written.
 * validateState() checks the size, parses, checks each activation entry by itself and then
 * compares their versions with each other. The instance methods wrap this around the keychain item
 * and turn every standard exception into the one policy failure. Acknowledging a receipt is the
 * only change made here: it reads, clears one field, validates again and writes.
 */
#include "host/secure_storage/policy_activation_state.h"

#include <QByteArray>
#include <QRegularExpression>
#include <exception>
#include <set>
#include <string>

#include "base/decoding.h"
#include "base/json.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

constexpr std::size_t kMaxDomainSuffixes = 2048;
constexpr std::size_t kMaxMetadataBytes = 262144;
constexpr std::size_t kMaxTargetBytes = 65536;
constexpr std::size_t kMaxPacks = 64;

[[noreturn]] void unavailable() { throw PolicyKeychainFailure(); }

void require(bool condition) {
  if (!condition) unavailable();
}

// Zero, negative numbers and values of another type are refused, as is a missing key.
std::int64_t positiveInteger(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  require(value != nullptr && value->isInt() && value->asInt() >= 1);
  return value->asInt();
}

// The result refers into the given value, which must outlive it.
const ValueMap& object(const Value* value) {
  require(value != nullptr && value->isMap());
  return value->asMap();
}

// Needs at least two labels of 1 to 63 characters with no hyphen at either end, and at most 253
// bytes in all. "example.com" passes; "com", "-a.com" and "Example.com" do not.
bool isDomainSuffix(const std::string& suffix) {
  static const QRegularExpression kSuffix = anchoredRegex(QStringLiteral(
      "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+"));
  const QString text = QString::fromStdString(suffix);
  return text == text.toLower() && suffix.size() < 254 && suffix.find('.') != std::string::npos &&
         matchesPattern(kSuffix, text);
}

const ValueList& domainSuffixes(const Value* value) {
  require(value != nullptr && value->isList());
  const ValueList& list = value->asList();
  require(!list.empty() && list.size() <= kMaxDomainSuffixes);
  std::set<std::string> seen;
  for (const Value& element : list) {
    // The insertion fails for a repeated suffix, so duplicates are refused. This pass also proves
    // that each element is a string, which the next loop relies on.
    require(element.isString() && seen.insert(element.asString()).second);
  }
  for (const Value& element : list) require(isDomainSuffix(element.asString()));
  return list;
}

void checkTrusted(const Value* value) {
  const ValueMap& trusted = object(value);
  // Comes first because the at() lookups below need all four keys to be present.
  require(hasExactKeys(trusted, {"timestamp", "snapshot", "targets", "target"}));
  require(isCanonicalBase64(trusted.at("timestamp"), kMaxMetadataBytes));
  require(isCanonicalBase64(trusted.at("snapshot"), kMaxMetadataBytes));
  require(isCanonicalBase64(trusted.at("targets"), kMaxMetadataBytes));
  require(isCanonicalBase64(trusted.at("target"), kMaxTargetBytes));
}

// The catalog has to repeat the entry's versions and suffix list, so the two cannot disagree.
// Other keys in it are tolerated, and packs are only checked to be 1 to 64 maps, not for their
// content.
void checkCatalog(const Value* value, const PolicyVersions& versions, const ValueList& suffixes) {
  const ValueMap& catalog = object(value);
  const Value* schema = catalog.find("schemaVersion");
  require(schema != nullptr && schema->isInt() && schema->asInt() == 2);
  require(positiveInteger(catalog, "publicationVersion") == versions.publicationVersion);
  require(positiveInteger(catalog, "sourcePolicyVersion") == versions.sourcePolicyVersion);
  const Value* catalogSuffixes = catalog.find("domainSuffixes");
  require(catalogSuffixes != nullptr && catalogSuffixes->isList() &&
          catalogSuffixes->asList() == suffixes);
  const Value* packs = catalog.find("packs");
  require(packs != nullptr && packs->isList() && !packs->asList().empty() &&
          packs->asList().size() <= kMaxPacks);
  for (const Value& pack : packs->asList()) require(pack.isMap());
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// "QQ==" is accepted, while "QR==" is refused: it decodes to the same single byte but encodes back
// as "QQ==".
bool isCanonicalBase64(const Value& value, std::size_t maxBytes) {
  if (!value.isString()) return false;
  const std::string& text = value.asString();
  // A rough bound that avoids decoding huge text. For a limit of 65536 bytes the longest valid
  // text has 87384 characters, well below the 131072 allowed here; the exact limit is applied
  // after decoding.
  if (text.empty() || text.size() > 2 * maxBytes) return false;
  const QByteArray encoded = QByteArray::fromStdString(text);
  const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
      encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  if (decoded.decoded.isEmpty() || static_cast<std::size_t>(decoded.decoded.size()) > maxBytes) {
    return false;
  }
  // Re-encoding rejects missing padding, stray characters and non-zero unused bits.
  return decoded.decoded.toBase64(QByteArray::Base64Encoding) == encoded;
}

// A null entry is valid and means there is none; callers see that as an empty result.
std::optional<PolicyVersions> PolicyKeychainService::validateActivationEntry(const Value& entry) {
  if (entry.isNull()) return std::nullopt;
  const ValueMap& map = object(&entry);
  // The catalog may be left out, but a key outside the matching set is refused in both forms.
  const bool withCatalog = map.contains("catalog");
  require(withCatalog ? hasExactKeys(map, {"publicationVersion", "sourcePolicyVersion",
                                           "domainSuffixes", "trusted", "catalog"})
                      : hasExactKeys(map, {"publicationVersion", "sourcePolicyVersion",
                                           "domainSuffixes", "trusted"}));
  const PolicyVersions versions{positiveInteger(map, "publicationVersion"),
                                positiveInteger(map, "sourcePolicyVersion")};
  const ValueList& suffixes = domainSuffixes(map.find("domainSuffixes"));
  checkTrusted(map.find("trusted"));
  if (withCatalog) checkCatalog(map.find("catalog"), versions, suffixes);
  return versions;
}

std::optional<PolicyVersions> PolicyKeychainService::validatePendingReceipt(const Value& receipt) {
  if (receipt.isNull()) return std::nullopt;
  const ValueMap& map = object(&receipt);
  require(hasExactKeys(map, {"publicationVersion", "sourcePolicyVersion"}));
  return PolicyVersions{positiveInteger(map, "publicationVersion"),
                        positiveInteger(map, "sourcePolicyVersion")};
}

// Parsing failures leave here unchanged; the instance methods convert them.
ValueMap PolicyKeychainService::validateState(const Bytes& document) {
  // The size is checked before parsing, so an oversized document is never parsed.
  require(!document.empty() && document.size() <= kMaxStateBytes);
  Value root =
      parseJson(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
  require(root.isMap());
  const ValueMap& state = root.asMap();
  require(hasExactKeys(state, {"schemaVersion", "active", "lastKnownGood", "pendingReceipt"}));
  const Value& schema = state.at("schemaVersion");
  require(schema.isInt() && schema.asInt() == 1);
  const std::optional<PolicyVersions> active = validateActivationEntry(state.at("active"));
  const std::optional<PolicyVersions> lastKnownGood =
      validateActivationEntry(state.at("lastKnownGood"));
  const std::optional<PolicyVersions> pending = validatePendingReceipt(state.at("pendingReceipt"));
  // Without an active entry the other two must be null. With active at publication 7 and source 3,
  // a last known good entry may have publication 6 but not 7, and a pending receipt must be
  // exactly 7 and 3; 7 and 2 is refused.
  if (!active) {
    require(!lastKnownGood && !pending);
  } else {
    require(!lastKnownGood || lastKnownGood->publicationVersion < active->publicationVersion);
    require(!pending || *pending == *active);
  }
  // Moves the map out of the parsed root, which the local reference also points to, so nothing may
  // read it afterwards.
  return std::move(root.asMap());
}

std::optional<Bytes> PolicyKeychainService::readState() const {
  try {
    std::optional<Bytes> stored = keychain_->read(QString::fromLatin1(kStateAccount));
    if (!stored) return std::nullopt;
    // Called only for its exception; the bytes are returned as read, not written out anew.
    validateState(*stored);
    return stored;
  } catch (const std::exception&) {
    unavailable();
  }
}

void PolicyKeychainService::writeState(const Bytes& document) const {
  try {
    // Must precede the write, so that an invalid document never replaces the stored one.
    validateState(document);
    keychain_->write(document, QString::fromLatin1(kStateAccount));
  } catch (const std::exception&) {
    unavailable();
  }
}

// Without a stored state, or when the pending receipt is absent or has another publication
// version, nothing is written. Acknowledging 6 while 7 is pending leaves 7 in place, and a
// repeated acknowledgement is harmless.
void PolicyKeychainService::acknowledgeReceipt(std::int64_t publicationVersion) const {
  try {
    require(publicationVersion >= 1);
    const std::optional<Bytes> stored = keychain_->read(QString::fromLatin1(kStateAccount));
    if (!stored) return;
    ValueMap state = validateState(*stored);
    const std::optional<PolicyVersions> pending =
        validatePendingReceipt(state.at("pendingReceipt"));
    if (!pending || pending->publicationVersion != publicationVersion) return;
    // Set to null instead of being removed, because validateState() requires the key to be
    // present.
    state.set("pendingReceipt", Value());
    const Bytes updated = toBytes(writeJson(Value(std::move(state)), JsonStyle::SortedKeys));
    // The document was serialized anew, so its bytes and size may differ from the stored ones;
    // this applies the size limit and the other rules to what is really written.
    validateState(updated);
    keychain_->write(updated, QString::fromLatin1(kStateAccount));
  } catch (const std::exception&) {
    unavailable();
  }
}

}  // namespace nuvrel::host

/*
 * Carries a policy update to the embedded verifier as JSON over a C call and turns the answer into
 * records. verifyPolicyUpdate writes the request with encodeRequest, calls the library, copies and
 * releases the returned text, then hands the copy to decodeResponse, which builds a VerifiedUpdate
 * or throws. Document bytes travel as base64 in both directions, since JSON has no byte type.
 * Encoding and decoding are static and need no loaded library, so they can be run on their own.
 */
#include "host/PolicyNativeBridge/policy_native_bridge.h"

#include <QByteArray>
#include <QString>

#include "base/decoding.h"
#include "base/json.h"

namespace nuvrel::host {
namespace {

const char* const kInvalidResponse = "bridge.invalid_response";

// One decoder serves all responses and is built on first use. Its callback turns a complaint about
// a field into a FormatError reading "field: reason" with the code bridge.response_format, which
// keeps badly typed answers apart from the bridge.invalid_response of an answer that holds neither
// an error nor usable data.
const StrictDecoder& decoder() {
  static const StrictDecoder instance([](const QString& field, const QString& reason) {
    throw FormatError(field + QStringLiteral(": ") + reason, "bridge.response_format");
  });
  return instance;
}

std::string toBase64(const Bytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()))
      .toBase64()
      .toStdString();
}

Bytes fromBase64(const StrictMap& map, std::string_view key) {
  const QByteArray text = map.string(key).toUtf8();
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  // Encoding the result again must give the same text, so only one spelling of the bytes passes:
  // "cA==" survives the round trip, while the unpadded "cA" comes back as "cA==" and is refused.
  if (!decoded || decoded.decoded.toBase64() != text) {
    decoder().fail(map.fieldPath(key), QStringLiteral("is not base64"));
  }
  return Bytes(decoded.decoded.begin(), decoded.decoded.end());
}

Value setValue(const MetadataSet& set) {
  return ValueMap{{"timestamp", toBase64(set.timestamp)},
                  {"snapshot", toBase64(set.snapshot)},
                  {"targets", toBase64(set.targets)},
                  {"target", toBase64(set.target)}};
}

MetadataSet decodeSet(const StrictMap& map) {
  return MetadataSet{fromBase64(map, "timestamp"), fromBase64(map, "snapshot"),
                     fromBase64(map, "targets"), fromBase64(map, "target")};
}

std::vector<std::string> strings(const StrictList& list) {
  std::vector<std::string> out;
  for (const QString& s : list.strings()) out.push_back(s.toStdString());
  return out;
}

// Keeps a missing list apart from an empty one: a missing key gives nullopt, while [] gives a
// present, empty vector.
std::optional<std::vector<std::string>> optionalStrings(const StrictMap& map,
                                                        std::string_view key) {
  if (const auto list = map.optionalList(key)) return strings(*list);
  return std::nullopt;
}

VerifiedPack decodePack(const StrictMap& map) {
  // The initializers are positional and must follow the field order of VerifiedPack; two swapped
  // strings would still compile.
  return VerifiedPack{
      map.string("packId").toStdString(),          map.integer("packVersion"),
      map.string("displayName").toStdString(),     map.string("category").toStdString(),
      map.string("selectionPolicy").toStdString(), strings(map.list("exactHosts")),
      strings(map.list("domainSuffixes")),         strings(map.list("guardLabels"))};
}

VerifiedPolicy decodePolicy(const StrictMap& map) {
  VerifiedPolicy policy;
  policy.schemaVersion = map.integer("schemaVersion");
  policy.sourcePolicyVersion = map.integer("sourcePolicyVersion");
  policy.publicationVersion = map.integer("publicationVersion");
  policy.defaultRoute = map.string("defaultRoute").toStdString();
  policy.supportedAiRoute = map.string("supportedAiRoute").toStdString();
  policy.unknownProviderRoute = map.string("unknownProviderRoute").toStdString();
  policy.packIds = strings(map.list("packIds"));
  policy.domainSuffixes = strings(map.list("domainSuffixes"));
  policy.guardLabels = strings(map.list("guardLabels"));
  policy.mandatoryPackIds = optionalStrings(map, "mandatoryPackIds");
  policy.exactHosts = optionalStrings(map, "exactHosts");
  if (const auto packs = map.optionalList("packs")) {
    // Engaged before the loop, so that an empty "packs" list stays present instead of looking
    // absent.
    policy.packs.emplace();
    for (const StrictMap& pack : packs->maps()) policy.packs->push_back(decodePack(pack));
  }
  return policy;
}

}  // namespace

Value stringListValue(const std::vector<std::string>& list) {
  ValueList out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

Value VerifiedPack::toValue() const {
  return ValueMap{{"packId", packId},
                  {"packVersion", packVersion},
                  {"displayName", displayName},
                  {"category", category},
                  {"selectionPolicy", selectionPolicy},
                  {"exactHosts", stringListValue(exactHosts)},
                  {"domainSuffixes", stringListValue(domainSuffixes)},
                  {"guardLabels", stringListValue(guardLabels)}};
}

// Counterpart of decodePolicy with the same keys. A key added to one has to be added to the other,
// or it is lost on the way through.
Value VerifiedPolicy::toValue() const {
  ValueMap map{{"schemaVersion", schemaVersion},
               {"sourcePolicyVersion", sourcePolicyVersion},
               {"publicationVersion", publicationVersion},
               {"defaultRoute", defaultRoute},
               {"supportedAiRoute", supportedAiRoute},
               {"unknownProviderRoute", unknownProviderRoute},
               {"packIds", stringListValue(packIds)},
               {"domainSuffixes", stringListValue(domainSuffixes)},
               {"guardLabels", stringListValue(guardLabels)}};
  if (mandatoryPackIds) map.set("mandatoryPackIds", stringListValue(*mandatoryPackIds));
  if (exactHosts) map.set("exactHosts", stringListValue(*exactHosts));
  if (packs) {
    ValueList list;
    for (const VerifiedPack& pack : *packs) list.push_back(pack.toValue());
    map.set("packs", std::move(list));
  }
  return map;
}

std::string PolicyNativeBridge::encodeRequest(const Bytes& bootstrapRoot,
                                              const std::optional<MetadataSet>& previous,
                                              const MetadataSet& candidate,
                                              std::int64_t activePublicationVersion) {
  ValueMap payload{{"bootstrapRoot", toBase64(bootstrapRoot)}};
  // Without a previous set the key is left out, not written as null. Entries are written in the
  // order they are set, so this line's place puts "previous" between the root and the candidate.
  if (previous) payload.set("previous", setValue(*previous));
  payload.set("candidate", setValue(candidate));
  payload.set("activePublicationVersion", activePublicationVersion);
  return writeJson(
      ValueMap{{"apiVersion", 1}, {"method", "verifyPolicyUpdate"}, {"payload", payload}});
}

VerifiedUpdate PolicyNativeBridge::decodeResponse(std::string_view text) {
  const Value document = parseJson(text);
  const StrictMap envelope = decoder().map(document, QStringLiteral("response"));
  // Read first, so a value of the wrong type, such as "success":"true", is refused before the
  // error or the data is looked at.
  const bool success = envelope.boolean("success");
  // An error decides the outcome even beside "success":true, so a contradictory answer is not
  // taken as verified.
  if (const auto error = envelope.optionalMap("error")) {
    throw PolicyBridgeFailure(error->string("code").toStdString(), error->string("message"),
                              error->boolean("retryable"));
  }
  const auto data = envelope.optionalMap("data");
  // No error was given here. A false success then has no reason to pass on, and a true one without
  // data has nothing to decode; both end as the same failure, marked as not retryable.
  if (!success || !data) {
    throw PolicyBridgeFailure(
        kInvalidResponse, QStringLiteral("The policy bridge returned an invalid response."), false);
  }
  return VerifiedUpdate{decodePolicy(data->map("policy")), decodeSet(data->map("trusted"))};
}

VerifiedUpdate PolicyNativeBridge::verifyPolicyUpdate(const Bytes& bootstrapRoot,
                                                      const std::optional<MetadataSet>& previous,
                                                      const MetadataSet& candidate,
                                                      std::int64_t activePublicationVersion) const {
  const std::string request =
      encodeRequest(bootstrapRoot, previous, candidate, activePublicationVersion);
  char* response = library_->invoke()(request.c_str());
  // Checked before the owner is set up: without a response there is nothing to copy or release.
  if (response == nullptr) {
    throw PolicyBridgeFailure(kInvalidResponse,
                              QStringLiteral("The policy bridge returned no response."), false);
  }
  // Released through the verifier's own free function, also if taking the copy throws.
  std::unique_ptr<char, PolicyBridgeFreeFunction> owned(response, library_->free());
  // fromUtf8 replaces invalid bytes instead of failing, so bytes such as FF FE reach the JSON
  // reader as replacement characters and are refused there.
  const std::string copy = QString::fromUtf8(owned.get()).toStdString();
  // The library's text is given back before decoding, which works on the copy alone and may throw.
  owned.reset();
  return decodeResponse(copy);
}

}  // namespace nuvrel::host

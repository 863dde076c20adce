/*
 * Turns a JSON request into a call of Verify and the result back into a JSON envelope. Strict
 * decoding comes first and reports each fault by throwing InvalidRequest, which becomes one fixed
 * response without details. Only a fully decoded Payload reaches the verifier, and its answer is
 * written either as an error or as the policy with the set to keep. The set is encoded in the form
 * the decoder accepts, so a caller can send it back later as the previous set.
 */
#include "hysteria2bridge/policybridge/invoke.h"

#include <QByteArray>
#include <optional>

#include "base/decoding.h"
#include "base/json.h"
#include "hysteria2bridge/policyupdate/verify.h"

namespace nuvrel::policy {
namespace {

constexpr std::int64_t kApiVersion = 1;
constexpr std::string_view kMethod = "verifyPolicyUpdate";
// Four documents of at most 256 KiB each as base64, the root and the previous set: a request
// above this is not one the host can send.
constexpr std::size_t kMaxRequestBytes = 8 * 1024 * 1024;

// Carries no field or reason on purpose of the single response: whatever is wrong with a request,
// the caller sees the same error.
struct InvalidRequest {};

// An absent previous set differs from a present one with empty documents; Verify receives the
// optional as it is.
struct Payload {
  Bytes bootstrapRoot;
  std::optional<MetadataSet> previous;
  MetadataSet candidate;
  std::int64_t activePublicationVersion = 0;
};

const StrictDecoder& decoder() {
  static const StrictDecoder instance(
      [](const QString&, const QString&) { throw InvalidRequest{}; });
  return instance;
}

// Standard padded base64 with one accepted text per byte string.
Bytes fromBase64(const Value& value) {
  if (!value.isString()) throw InvalidRequest{};
  const QByteArray text = QByteArray::fromStdString(value.asString());
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  // Re-encoding must give back the same text. "QQ==" is the text for the byte 0x41; "QR==" carries
  // the same byte with a stray low bit and can never match, so one document cannot arrive under
  // two spellings.
  if (!decoded || decoded.decoded.toBase64() != text) throw InvalidRequest{};
  return Bytes(decoded.decoded.begin(), decoded.decoded.end());
}

Value toBase64(const Bytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()))
      .toBase64()
      .toStdString();
}

Bytes optionalBytes(const StrictMap& map, std::string_view key) {
  const Value* value = map.optionalValue(key, NullMeans::Invalid);
  return value == nullptr ? Bytes{} : fromBase64(*value);
}

// Unknown keys are refused before any document is decoded. A document that is not there stays
// empty.
MetadataSet decodeSet(const StrictMap& map) {
  map.allowKeys({"timestamp", "snapshot", "targets", "target"});
  return MetadataSet{optionalBytes(map, "timestamp"), optionalBytes(map, "snapshot"),
                     optionalBytes(map, "targets"), optionalBytes(map, "target")};
}

Value encodeSet(const MetadataSet& set) {
  return ValueMap{{"timestamp", toBase64(set.timestamp)},
                  {"snapshot", toBase64(set.snapshot)},
                  {"targets", toBase64(set.targets)},
                  {"target", toBase64(set.target)}};
}

// Every key outside the record fails, at any depth; a missing key leaves its field empty for
// the later steps to refuse.
Payload decodeStrict(std::string_view request) {
  // Checked before parsing, so an oversized request costs no parsing work.
  if (request.size() > kMaxRequestBytes) throw InvalidRequest{};
  Value document;
  // Only the parser's own Failure counts as a bad request here; other exceptions, such as running
  // out of memory, pass on to the outer handler of invoke.
  try {
    document = parseJson(request);
  } catch (const Failure&) {
    throw InvalidRequest{};
  }
  const StrictMap top = decoder().map(document);
  top.allowKeys({"apiVersion", "method", "payload"});
  // A missing version counts as 0 and a missing method as an empty name. Neither equals the
  // expected value, so both keys are in effect required.
  if (top.optionalInteger("apiVersion", {}, NullMeans::Invalid).value_or(0) != kApiVersion ||
      top.optionalString("method", {}, NullMeans::Invalid).value_or(QString()) !=
          QLatin1String(kMethod.data(), static_cast<qsizetype>(kMethod.size()))) {
    throw InvalidRequest{};
  }
  const StrictMap payload = top.map("payload");
  payload.allowKeys({"bootstrapRoot", "previous", "candidate", "activePublicationVersion"});
  Payload out;
  out.bootstrapRoot = optionalBytes(payload, "bootstrapRoot");
  // Only this key is read with NullMeans::Absent, so a null stands for no previous set, as a
  // missing key does.
  if (const auto previous = payload.optionalMap("previous", NullMeans::Absent)) {
    out.previous = decodeSet(*previous);
  }
  if (const auto candidate = payload.optionalMap("candidate", NullMeans::Invalid)) {
    out.candidate = decodeSet(*candidate);
  }
  out.activePublicationVersion =
      payload.optionalInteger("activePublicationVersion", {}, NullMeans::Invalid).value_or(0);
  return out;
}

// Request faults and verifier refusals share this one shape, so a caller needs to read only
// `success` and then `error`.
std::string failureResponse(const VerifyFailure& failure) {
  return writeJson(ValueMap{{"success", false},
                            {"error", ValueMap{{"code", failure.code},
                                               {"message", failure.message},
                                               {"retryable", failure.retryable}}}});
}

}  // namespace

std::string invalidRequestResponse() {
  return failureResponse(
      {"bridge.invalid_request", "The policy bridge request is invalid.", false});
}

// The inner handler separates an unreadable request from all later trouble. A refusal by Verify is
// an ordinary result, not an exception, and keeps its own code, message and retryable flag.
std::string invoke(std::string_view request) {
  try {
    Payload payload;
    try {
      payload = decodeStrict(request);
    } catch (const InvalidRequest&) {
      return invalidRequestResponse();
    }
    const VerifyResult result = Verify(payload.bootstrapRoot, payload.previous, payload.candidate,
                                       payload.activePublicationVersion);
    if (const auto* failure = std::get_if<VerifyFailure>(&result)) return failureResponse(*failure);
    const auto& update = std::get<VerifiedUpdate>(result);
    // `data` exists only in this branch, so no policy ever accompanies a failure.
    return writeJson(ValueMap{{"success", true},
                              {"data", ValueMap{{"policy", update.policy.toValue()},
                                                {"trusted", encodeSet(update.trusted)}}}});
  } catch (...) {
    // Out of memory or a writer fault: still a complete envelope, and never a success.
    return failureResponse(VerifyFailure::untrusted());
  }
}

}  // namespace nuvrel::policy

/*
 * Judges a provision's payload against its subject and a caller-supplied validation time. The
 * entry check parses the bytes, derives two choices from them, the schema (v1 or v2) and the
 * transport form (WebSocket or not), and passes these to the node and routing helpers. The
 * transport section goes last to the shared transport checks, together with the credential.
 * Refusals by the strict decoder and by plain conditions meet in one throwing helper, so both
 * surface as the same failure kind.
 */
#include "host/secure_storage/device_provision_payload.h"

#include <QRegularExpression>
#include <string>
#include <string_view>

#include "base/decoding.h"
#include "base/json.h"
#include "host/secure_storage/auth_keychain_failure.h"
#include "host/secure_storage/provision_transport_checks.h"
#include "host/secure_storage/stored_record_checks.h"

namespace nuvrel::host {
namespace {

// The lease of an offline-valid provision: 24 hours and 5 minutes.
constexpr qint64 kMaxOfflineLeaseMs = 86700LL * 1000;

[[noreturn]] void untrusted() {
  throw DeviceKeychainFailure(DeviceKeychainFailure::Kind::kConfigurationUntrusted);
}

void require(bool condition) {
  if (!condition) untrusted();
}

// The callback drops the field and reason it receives, so a wrong type or key set ends in the same
// failure as a false condition. The decoder is built once, on first use.
const StrictDecoder& untrustedDecoder() {
  static const StrictDecoder decoder([](const QString&, const QString&) { untrusted(); });
  return decoder;
}

// A missing key or a value that is not a string gives false instead of throwing. That lets the
// caller use it to choose a schema as well as to enforce a value.
bool textEquals(const ValueMap& map, std::string_view key, std::string_view expected) {
  const Value* value = map.find(key);
  return value != nullptr && value->isString() && value->asString() == expected;
}

// The two forms differ in one key: the WebSocket node carries configRevision, fixed at 1, and the
// other carries port, fixed at 443.
void checkNode(const StrictMap& node, bool webSocket) {
  static const QRegularExpression kRegion = anchoredRegex(QStringLiteral("[a-z0-9-]{2,32}"));
  if (webSocket) {
    node.exactKeys({"hostname", "id", "region", "configRevision"});
  } else {
    node.exactKeys({"hostname", "id", "region", "port"});
  }
  require(isValidServerHostname(node.string("hostname")));
  require(isCanonicalUUID(node.string("id")));
  if (webSocket) {
    node.integer("configRevision", {1, 1});
  } else {
    node.integer("port", {443, 443});
  }
  node.string("region", {&kRegion});
}

void checkRouting(const StrictMap& routing, bool v2, bool webSocket) {
  if (v2) {
    routing.exactKeys(
        {"aiFailureMode", "authorizedModes", "fullTraffic", "privateTraffic", "policyRevision"});
    // The whole list is compared in this order, so "full" before "ai" is refused, as is a list
    // with only one of them.
    require(routing.value("authorizedModes") == Value(ValueList{Value("ai"), Value("full")}));
    require(textEquals(routing.entries(), "fullTraffic", "tunnel"));
    require(textEquals(routing.entries(), "privateTraffic", "direct"));
    routing.integer("policyRevision", {1, 1});
  } else if (webSocket) {
    // In v1 the WebSocket form's policyRevision is judged by the transport check.
    routing.exactKeys({"aiFailureMode", "aiTraffic", "nonAiTraffic", "policyRevision"});
  } else {
    routing.exactKeys({"aiFailureMode", "aiTraffic", "nonAiTraffic"});
  }
  require(textEquals(routing.entries(), "aiFailureMode", "closed"));
  if (!v2) {
    require(textEquals(routing.entries(), "aiTraffic", "tunnel"));
    require(textEquals(routing.entries(), "nonAiTraffic", "direct"));
  }
}

}  // namespace

// The lower bound is exclusive and the upper inclusive. Validated at 12:00:00, an end at 12:05:00
// the next day gives 86,700,000 ms and passes; one millisecond more fails, and so do equal
// instants.
bool isOfflineLeaseWithinLimit(const QString& offlineValidUntil, const QString& validatedAt) {
  const std::optional<QDateTime> until = parseTimestamp(offlineValidUntil);
  const std::optional<QDateTime> at = parseTimestamp(validatedAt);
  if (!until || !at) return false;
  const qint64 lease = at->msecsTo(*until);
  return lease > 0 && lease <= kMaxOfflineLeaseMs;
}

DeviceProvisionEntitlement checkDeviceProvisionPayload(const Bytes& payload,
                                                       const DeviceProvisionSubject& provision,
                                                       const QString& validatedAt) {
  const Value root =
      parseJson(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  // A bare scalar such as 42 counts as a format error. An array gets past this test and fails the
  // next one as untrusted, like an empty object.
  if (!root.isMap() && !root.isList()) {
    throw FormatError(QStringLiteral("The payload is not a JSON document."), "json.invalid");
  }
  require(root.isMap() && !root.asMap().empty());
  const StrictDecoder& decoder = untrustedDecoder();
  const StrictMap document = decoder.map(root);
  const StrictMap transport = document.map("transport");

  bool v2 = false;
  // Only both texts together select v2. A "v2" payload for another platform drops to the else
  // branch and fails there, because that branch demands "v1".
  if (textEquals(document.entries(), "apiVersion", "v2") &&
      textEquals(document.entries(), "platform", "macos")) {
    v2 = true;
  } else {
    require(textEquals(document.entries(), "apiVersion", "v1"));
  }
  // A kind that is missing or different selects the other form, so it is left to
  // checkRealityTransport to judge it.
  const bool webSocket = textEquals(transport.entries(), "kind", "vless_ws_tls");
  if (v2) {
    document.exactKeys(
        {"apiVersion", "platform", "deviceId", "entitlement", "node", "routing", "transport"});
  } else {
    document.exactKeys({"apiVersion", "deviceId", "entitlement", "node", "routing", "transport"});
  }
  require(document.string("deviceId") == provision.deviceId);

  const StrictMap entitlement = document.map("entitlement");
  entitlement.exactKeys({"offlineValidUntil", "status"});
  const QString status = entitlement.string("status");
  require(status == QLatin1String("enabled") || status == QLatin1String("grace"));
  const QString offlineValidUntil = entitlement.string("offlineValidUntil");
  require(isOfflineLeaseWithinLimit(offlineValidUntil, validatedAt));

  checkNode(document.map("node"), webSocket);
  const StrictMap routing = document.map("routing");
  checkRouting(routing, v2, webSocket);

  const ProvisionCredential credential{provision.credentialKind, provision.presentedToken};
  require(webSocket ? checkWebSocketTransport(transport.entries(), credential,
                                              routing.entries().find("policyRevision"))
                    : checkRealityTransport(transport.entries(), credential));
  return DeviceProvisionEntitlement{status, offlineValidUntil};
}

}  // namespace nuvrel::host

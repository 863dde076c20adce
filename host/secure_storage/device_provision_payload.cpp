#include "host/secure_storage/device_provision_payload.h"

#include <QRegularExpression>
#include <set>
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

bool hasKeys(const ValueMap& map, const std::set<std::string>& keys) {
  if (map.size() != keys.size()) return false;
  for (const auto& entry : map) {
    if (!keys.contains(entry.first)) return false;
  }
  return true;
}

const ValueMap& objectAt(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  require(value != nullptr && value->isMap());
  return value->asMap();
}

QString textAt(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  require(value != nullptr && value->isString());
  return toQString(value->asString());
}

bool textEquals(const ValueMap& map, std::string_view key, std::string_view expected) {
  const Value* value = map.find(key);
  return value != nullptr && value->isString() && value->asString() == expected;
}

bool integerEquals(const ValueMap& map, std::string_view key, std::int64_t expected) {
  const Value* value = map.find(key);
  return value != nullptr && value->isInt() && value->asInt() == expected;
}

void checkEntitlementTimes(const QString& offlineValidUntil, const QString& validatedAt) {
  const std::optional<QDateTime> until = parseTimestamp(offlineValidUntil);
  const std::optional<QDateTime> at = parseTimestamp(validatedAt);
  require(until && at);
  const qint64 lease = at->msecsTo(*until);
  require(lease > 0 && lease <= kMaxOfflineLeaseMs);
}

void checkNode(const ValueMap& node, bool webSocket) {
  static const QRegularExpression kRegion = anchoredRegex(QStringLiteral("[a-z0-9-]{2,32}"));
  require(webSocket ? hasKeys(node, {"hostname", "id", "region", "configRevision"})
                    : hasKeys(node, {"hostname", "id", "region", "port"}));
  require(isValidServerHostname(textAt(node, "hostname")));
  require(isCanonicalUUID(textAt(node, "id")));
  require(webSocket ? integerEquals(node, "configRevision", 1) : integerEquals(node, "port", 443));
  require(matchesPattern(kRegion, textAt(node, "region")));
}

void checkRouting(const ValueMap& routing, bool v2, bool webSocket) {
  require(textEquals(routing, "aiFailureMode", "closed"));
  if (v2) {
    require(hasKeys(routing, {"aiFailureMode", "authorizedModes", "fullTraffic",
                              "privateTraffic", "policyRevision"}));
    const Value* modes = routing.find("authorizedModes");
    require(modes != nullptr && *modes == Value(ValueList{Value("ai"), Value("full")}));
    require(textEquals(routing, "fullTraffic", "tunnel"));
    require(textEquals(routing, "privateTraffic", "direct"));
    require(integerEquals(routing, "policyRevision", 1));
    return;
  }
  // In v1 the WebSocket form's policyRevision is judged by the transport check.
  require(webSocket
              ? hasKeys(routing, {"aiFailureMode", "aiTraffic", "nonAiTraffic", "policyRevision"})
              : hasKeys(routing, {"aiFailureMode", "aiTraffic", "nonAiTraffic"}));
  require(textEquals(routing, "aiTraffic", "tunnel"));
  require(textEquals(routing, "nonAiTraffic", "direct"));
}

}  // namespace

DeviceProvisionEntitlement checkDeviceProvisionPayload(const Bytes& payload,
                                                       const DeviceProvisionSubject& provision,
                                                       const QString& validatedAt) {
  const Value root =
      parseJson(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!root.isMap() && !root.isList()) {
    throw FormatError(QStringLiteral("The payload is not a JSON document."), "json.invalid");
  }
  require(root.isMap() && !root.asMap().empty());
  const ValueMap& document = root.asMap();
  const ValueMap& transport = objectAt(document, "transport");

  bool v2 = false;
  if (textEquals(document, "apiVersion", "v2") && textEquals(document, "platform", "macos")) {
    v2 = true;
  } else {
    require(textEquals(document, "apiVersion", "v1"));
  }
  const bool webSocket = textEquals(transport, "kind", "vless_ws_tls");
  require(v2 ? hasKeys(document, {"apiVersion", "platform", "deviceId", "entitlement", "node",
                                  "routing", "transport"})
             : hasKeys(document,
                       {"apiVersion", "deviceId", "entitlement", "node", "routing", "transport"}));
  require(textAt(document, "deviceId") == provision.deviceId);

  const ValueMap& entitlement = objectAt(document, "entitlement");
  require(hasKeys(entitlement, {"offlineValidUntil", "status"}));
  const QString status = textAt(entitlement, "status");
  require(status == QLatin1String("enabled") || status == QLatin1String("grace"));
  const QString offlineValidUntil = textAt(entitlement, "offlineValidUntil");
  checkEntitlementTimes(offlineValidUntil, validatedAt);

  checkNode(objectAt(document, "node"), webSocket);
  const ValueMap& routing = objectAt(document, "routing");
  checkRouting(routing, v2, webSocket);

  const ProvisionCredential credential{provision.credentialKind, provision.presentedToken};
  require(webSocket ? checkWebSocketTransport(transport, credential, routing.find("policyRevision"))
                    : checkRealityTransport(transport, credential));
  return DeviceProvisionEntitlement{status, offlineValidUntil};
}

}  // namespace nuvrel::host

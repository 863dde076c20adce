/*
 * Converts VPN profile configurations to and from the Value tree the profile store keeps, and
 * derives the textual code of a VpnError. Saving runs through toStored, which wraps the provider
 * configuration with encodeTyped. Loading runs through fromStored, which checks the exact key set
 * of each map before reading it and unwraps the configuration with decodeTyped. The key names, the
 * action and kind strings and the type tags are spelled out on both sides, so a change to one
 * direction needs the matching change in the other.
 */
#include "host/platform/vpn/vpn_types.h"

#include <cmath>

#include "base/decoding.h"
#include "base/encoding.h"

namespace nuvrel::host {
namespace {

// Shared by encoder and decoder, so both stop at the same nesting. The outer value has depth 0 and
// the test is "greater than": a scalar inside 32 nested lists sits at depth 32 and passes, one
// more list around it fails.
constexpr int kMaxTypedDepth = 32;

// The switch has no default, which lets a compiler warn about an enumerator left out. The return
// after it covers an integer cast to the enum that matches no enumerator.
std::string errorCodeText(VpnErrorCode code) {
  switch (code) {
    case VpnErrorCode::kConfigurationInvalid:
      return "vpn.configuration_invalid";
    case VpnErrorCode::kConfigurationDisabled:
      return "vpn.configuration_disabled";
    case VpnErrorCode::kConnectionFailed:
      return "vpn.connection_failed";
    case VpnErrorCode::kConfigurationStale:
      return "vpn.configuration_stale";
    case VpnErrorCode::kConfigurationReadWriteFailed:
      return "vpn.configuration_read_write_failed";
    case VpnErrorCode::kConfigurationUnknown:
      return "vpn.configuration_unknown";
  }
  return "vpn.configuration_unknown";
}

// Every failed check becomes a FormatError naming the field, such as "VPN profile store: value
// nests too deeply." The callback has to throw: code after a decoder.fail call counts on not being
// reached, and decodeTyped even ends on one without a return.
StrictDecoder storeDecoder() {
  return StrictDecoder([](const QString& field, const QString& reason) {
    throw FormatError(QStringLiteral("VPN profile store: %1 %2").arg(field, reason),
                      "vpn.store_invalid");
  });
}

// Wraps each node, not just the outermost, so the list [1, true] becomes {"t": "list", "v": [{"t":
// "int", "v": 1}, {"t": "bool", "v": true}]}.
Value encodeTyped(const Value& value, int depth) {
  if (depth > kMaxTypedDepth) throw ArgumentError("value", "The value nests too deeply.");
  auto tagged = [](const char* type, Value v) {
    return Value(ValueMap{{"t", type}, {"v", std::move(v)}});
  };
  switch (value.type()) {
    case Value::Type::Null:
      return tagged("null", nullptr);
    case Value::Type::Bool:
      return tagged("bool", value.asBool());
    case Value::Type::Int:
      return tagged("int", value.asInt());
    case Value::Type::Double:
      return tagged("double", value.asDouble());
    case Value::Type::String:
      return tagged("string", value.asString());
    case Value::Type::Bytes:
      // JSON has no byte type, so the bytes travel as text and only the tag tells them apart from
      // a string.
      return tagged("bytes", base64UrlEncode(value.asBytes()));
    case Value::Type::List: {
      ValueList items;
      for (const Value& item : value.asList()) items.push_back(encodeTyped(item, depth + 1));
      return tagged("list", std::move(items));
    }
    case Value::Type::Map: {
      // Pairs rather than an object so that the insertion order is kept exactly.
      ValueList pairs;
      for (const auto& [key, item] : value.asMap()) {
        pairs.push_back(ValueList{Value(key), encodeTyped(item, depth + 1)});
      }
      return tagged("map", std::move(pairs));
    }
  }
  // Each case above returns, so this is reached only by a type outside the listed ones.
  return tagged("null", nullptr);
}

// Checks the wrapper first, then lets the tag decide which type the payload must have. The field
// path grows with each level, so an error names the nested place rather than the root.
Value decodeTyped(const StrictDecoder& decoder, const Value& stored, const QString& field,
                  int depth) {
  if (depth > kMaxTypedDepth) decoder.fail(field, "nests too deeply.");
  StrictMap map = decoder.map(stored, field);
  map.exactKeys({"t", "v"});
  const QString type = map.string("t");
  const Value& v = map.value("v");
  const QString at = map.fieldPath("v");
  if (type == "null") {
    if (!v.isNull()) decoder.fail(at, "must be null.");
    return nullptr;
  }
  if (type == "bool") return decoder.boolean(v, at);
  if (type == "int") {
    if (!v.isInt()) decoder.fail(at, "must be an integer.");
    return v.asInt();
  }
  if (type == "double") {
    // A JSON round trip can turn 2.0 into 2, so an integer under the "double" tag is accepted and
    // widened back. The reverse is refused: "int" takes no double.
    if (!v.isDouble() && !v.isInt()) decoder.fail(at, "must be a number.");
    return v.isDouble() ? v.asDouble() : static_cast<double>(v.asInt());
  }
  if (type == "string") return decoder.string(v, at).toStdString();
  if (type == "bytes") return decoder.base64Url(v, at);
  if (type == "list") {
    ValueList items;
    StrictList list = decoder.list(v, at);
    for (std::size_t i = 0; i < list.size(); ++i) {
      items.push_back(decodeTyped(decoder, list.value(i), list.fieldPath(i), depth + 1));
    }
    return items;
  }
  if (type == "map") {
    ValueMap entries;
    StrictList list = decoder.list(v, at);
    for (std::size_t i = 0; i < list.size(); ++i) {
      StrictList pair = list.list(i);
      pair.sizeWithin(2, 2);
      std::string key = pair.string(0).toStdString();
      // A list of pairs can spell the same key twice, as in [["a", x], ["a", y]], so the repeat
      // has to be caught before the entry is set.
      if (entries.contains(key)) decoder.fail(pair.fieldPath(0), "repeats a key.");
      entries.set(std::move(key),
                  decodeTyped(decoder, pair.value(1), pair.fieldPath(1), depth + 1));
    }
    return entries;
  }
  decoder.fail(map.fieldPath("t"), "names no known type.");
}

}  // namespace

// A status not listed here counts as inactive, as kInvalid and kDisconnected do, so a new
// enumerator needs a decision here.
bool isActiveStatus(VpnStatus status) {
  return status == VpnStatus::kConnecting || status == VpnStatus::kConnected ||
         status == VpnStatus::kReasserting || status == VpnStatus::kDisconnecting;
}

VpnError::VpnError(VpnErrorCode code, QString message, bool storageFull)
    : Failure(errorCodeText(code), std::move(message)), vpnCode_(code), storageFull_(storageFull) {}

// Looks at the actions alone: neither onDemandEnabled nor the interface type of the rule is
// considered, and an empty rule list gives false.
bool VpnProfileConfiguration::hasConnectRule() const {
  for (const VpnOnDemandRule& rule : onDemandRules) {
    if (rule.action == VpnOnDemandRule::Action::kConnect) return true;
  }
  return false;
}

Value encodeTypedValue(const Value& value) { return encodeTyped(value, 0); }

Value decodeTypedValue(const Value& stored) {
  return decodeTyped(storeDecoder(), stored, QStringLiteral("value"), 0);
}

Value VpnProfileConfiguration::toStored() const {
  ValueList rules;
  for (const VpnOnDemandRule& rule : onDemandRules) {
    rules.push_back(ValueMap{
        {"action", rule.action == VpnOnDemandRule::Action::kConnect ? "connect" : "disconnect"},
        {"interfaceTypeMatch", static_cast<int>(rule.interfaceTypeMatch)}});
  }
  // Without a protocol this stays a default Value, and the key is still written because fromStored
  // demands all five keys.
  Value storedProtocol;
  if (protocol) {
    // An absent provider configuration is stored as a bare Value, while a present but empty one
    // becomes {"t": "map", "v": []}, so the two stay distinct.
    storedProtocol = ValueMap{
        {"kind", protocol->kind == VpnProtocolKind::kTunnelProvider ? "tunnelProvider" : "other"},
        {"providerBundleIdentifier", protocol->providerBundleIdentifier.toStdString()},
        {"serverAddress", protocol->serverAddress.toStdString()},
        {"disconnectOnSleep", protocol->disconnectOnSleep},
        {"providerConfiguration", protocol->providerConfiguration
                                      ? encodeTypedValue(*protocol->providerConfiguration)
                                      : Value()}};
  }
  return ValueMap{{"localizedDescription", localizedDescription.toStdString()},
                  {"enabled", enabled},
                  {"onDemandEnabled", onDemandEnabled},
                  {"onDemandRules", std::move(rules)},
                  {"protocol", std::move(storedProtocol)}};
}

VpnProfileConfiguration VpnProfileConfiguration::fromStored(const Value& value) {
  const StrictDecoder decoder = storeDecoder();
  StrictMap map = decoder.map(value, "configuration");
  map.exactKeys(
      {"localizedDescription", "enabled", "onDemandEnabled", "onDemandRules", "protocol"});
  VpnProfileConfiguration result;
  result.localizedDescription = map.string("localizedDescription");
  result.enabled = map.boolean("enabled");
  result.onDemandEnabled = map.boolean("onDemandEnabled");
  for (const StrictMap& rule : map.list("onDemandRules").maps()) {
    rule.exactKeys({"action", "interfaceTypeMatch"});
    const QString action = rule.string("action");
    if (action != "connect" && action != "disconnect") {
      decoder.fail(rule.fieldPath("action"), "names no known action.");
    }
    // The range 0 to 3 covers exactly the InterfaceType enumerators, so the cast yields a named
    // one. A further enumerator needs a wider range here, or stored profiles using it will fail to
    // load.
    result.onDemandRules.push_back(
        VpnOnDemandRule{action == "connect" ? VpnOnDemandRule::Action::kConnect
                                            : VpnOnDemandRule::Action::kDisconnect,
                        static_cast<VpnOnDemandRule::InterfaceType>(
                            rule.integer("interfaceTypeMatch", IntRange{0, 3}))});
  }
  if (std::optional<StrictMap> stored = map.optionalMap("protocol")) {
    stored->exactKeys({"kind", "providerBundleIdentifier", "serverAddress", "disconnectOnSleep",
                       "providerConfiguration"});
    VpnProviderProtocol protocol;
    const QString kind = stored->string("kind");
    if (kind != "tunnelProvider" && kind != "other") {
      decoder.fail(stored->fieldPath("kind"), "names no known protocol.");
    }
    protocol.kind = kind == "other" ? VpnProtocolKind::kOther : VpnProtocolKind::kTunnelProvider;
    protocol.providerBundleIdentifier = stored->string("providerBundleIdentifier");
    protocol.serverAddress = stored->string("serverAddress");
    protocol.disconnectOnSleep = stored->boolean("disconnectOnSleep");
    if (const Value* config = stored->optionalValue("providerConfiguration")) {
      // Calls decodeTyped directly instead of decodeTypedValue so that errors carry the path of
      // this field.
      Value decoded = decodeTyped(decoder, *config, stored->fieldPath("providerConfiguration"), 0);
      // Any tagged type decodes successfully, a string for instance, so the map requirement must
      // be tested before asMap.
      if (!decoded.isMap())
        decoder.fail(stored->fieldPath("providerConfiguration"), "must be a map.");
      protocol.providerConfiguration = decoded.asMap();
    }
    result.protocol = std::move(protocol);
  }
  return result;
}

}  // namespace nuvrel::host

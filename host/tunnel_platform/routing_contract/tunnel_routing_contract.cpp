#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"

#include "base/json.h"
#include "host/tunnel_platform/routing_contract/contract_reading.h"
#include "packages/routing_constants/domain_pattern.h"
#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::host {

namespace routing = nuvrel::app::routing;
using namespace contract;

namespace {

[[noreturn]] void refuse() { throw TunnelRoutingContractError(); }

StringSet toSet(const std::vector<std::string>& items) {
  return StringSet(items.begin(), items.end());
}

bool isKnownEngine(std::string_view engineId) {
  return engineId == routing::kSingBoxEngineId || engineId == routing::kXrayEngineId ||
         engineId == routing::kHysteria2EngineId;
}

// The engines' JSON decoders match a key to a member name whatever its letter case, with a
// few non-ASCII letters folding onto ASCII ones, and the last match wins. Keys that such a
// reader takes for one ("final" and "FINAL"), or any key outside ASCII, would let the engine
// read another value than this check did.
bool hasFoldedKeyCollision(const Value& value) {
  if (value.isList()) {
    for (const auto& item : value.asList()) {
      if (hasFoldedKeyCollision(item)) return true;
    }
    return false;
  }
  if (!value.isMap()) return false;
  StringSet folded;
  folded.reserve(value.asMap().size());
  for (const auto& entry : value.asMap()) {
    std::string key = entry.first;
    for (char& c : key) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) return true;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!folded.insert(std::move(key)).second || hasFoldedKeyCollision(entry.second)) return true;
  }
  return false;
}

// Our JSON reader skips a leading byte-order mark and the engines' decoder refuses one; such a
// text is refused here, so that the host and the engine never read one text two ways.
bool startsWithByteOrderMark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

}  // namespace

TunnelRoutingVerdict TunnelRoutingContract::validate(std::string_view configJson,
                                                     std::string_view engineId) {
  // The cap comes before parsing so that the reader never sees a larger text.
  if (configJson.size() > routing::kMaxConfigurationBytes || startsWithByteOrderMark(configJson)) {
    refuse();
  }
  const Value parsed = parseJson(configJson);
  if (!parsed.isMap() || parsed.asMap().empty() || hasFoldedKeyCollision(parsed)) refuse();
  const ValueMap& config = parsed.asMap();
  const ValueList* inbounds = objectArrayMember(config, "inbounds");
  if (!inbounds) refuse();

  const ValueMap* tunnel = nullptr;
  for (const auto& inbound : *inbounds) {
    if (isTunnelInbound(inbound.asMap())) {
      tunnel = &inbound.asMap();
      break;
    }
  }
  if (!tunnel) {
    if (isKnownEngine(engineId)) return TunnelRoutingVerdict::noTunnelInbound;
    refuse();
  }

  std::optional<TunnelRoutingVerdict> verdict;
  if (engineId == routing::kSingBoxEngineId && inbounds->size() == 1) {
    verdict = validateSingBox(config, *tunnel);
  } else if (engineId == routing::kXrayEngineId && inbounds->size() == 1) {
    verdict = validateXray(config, *tunnel);
  }
  if (!verdict) refuse();
  return *verdict;
}

ProviderConfiguration TunnelRoutingContract::validateProviderMessage(std::string_view message) {
  if (message.size() > routing::kMaxConfigurationBytes || startsWithByteOrderMark(message)) {
    refuse();
  }
  const Value parsed = parseJson(message);
  if (!parsed.isMap()) refuse();
  const ValueMap& object = parsed.asMap();
  if (!hasKeysExactly(object, {"method", "engineID", "configJSON"})) refuse();
  const std::string* engineId = stringMember(object, "engineID");
  const std::string* configJson = stringMember(object, "configJSON");
  if (!isString(object, "method", "applyConfiguration") || !engineId || !configJson) refuse();
  if (validate(*configJson, *engineId) == TunnelRoutingVerdict::noTunnelInbound) refuse();
  return ProviderConfiguration{*engineId, *configJson};
}

bool TunnelRoutingContract::isTunnelInbound(const ValueMap& inbound) {
  if (inbound.empty() || !isString(inbound, "tag", routing::kTunnelInboundTag)) return false;
  // xray writes "protocol", sing-box "type"; the first decides only when it says "tun".
  return isString(inbound, "protocol", "tun") || isString(inbound, "type", "tun");
}

TunnelRoutingContract::StringSet TunnelRoutingContract::domainPatterns(const ValueMap& rule) {
  const std::string_view key = listKey(rule);
  const Value* list = rule.find(key);
  if (!list || !isStringArray(*list)) return {};
  const ValueList& items = list->asList();
  if (items.empty() || items.size() > routing::kMaxDomainListEntries) return {};
  const bool exact = key == "domain";
  StringSet patterns;
  patterns.reserve(items.size());
  for (const auto& item : items) {
    const std::string& name = item.asString();
    if (!routing::isDomainName(name)) return {};
    if (!patterns.insert(exact ? "=" + name : name).second) return {};  // repeated entry
  }
  return patterns;
}

bool TunnelRoutingContract::domainPatternsOverlap(std::string_view a, std::string_view b) {
  return routing::domainPatternsOverlap(a, b);
}

TunnelRoutingContract::StringSet TunnelRoutingContract::stripDomainPrefix(const StringSet& names) {
  StringSet plain;
  for (const auto& name : names) plain.insert(withoutDomainPrefix(name));
  return plain;
}

// Each list is built once on first use (thread-safe static initialisation) and never changed.

const TunnelRoutingContract::StringSet& TunnelRoutingContract::coreDohHostNames() {
  static const StringSet names = toSet(routing::withDomainPrefix(routing::coreDohHostNames()));
  return names;
}

const TunnelRoutingContract::StringSet& TunnelRoutingContract::dohHostNames() {
  static const StringSet names = toSet(routing::withDomainPrefix(routing::dohHostNames()));
  return names;
}

const TunnelRoutingContract::StringSet& TunnelRoutingContract::plainDohHostNames() {
  static const StringSet names = stripDomainPrefix(dohHostNames());
  return names;
}

const TunnelRoutingContract::StringSet& TunnelRoutingContract::captivePortalNames() {
  static const StringSet names = toSet(routing::withDomainPrefix(routing::captivePortalNames()));
  return names;
}

const TunnelRoutingContract::StringSet& TunnelRoutingContract::plainCaptivePortalNames() {
  static const StringSet names = stripDomainPrefix(captivePortalNames());
  return names;
}

const TunnelRoutingContract::StringSet& TunnelRoutingContract::sharedServiceRoots() {
  static const StringSet names = toSet(routing::sharedServiceRoots());
  return names;
}

const TunnelRoutingContract::StringSet& TunnelRoutingContract::publicResolverRanges() {
  static const StringSet ranges = toSet(routing::publicResolverRanges());
  return ranges;
}

const TunnelRoutingContract::StringSet& TunnelRoutingContract::privateNetworkRanges() {
  static const StringSet ranges = toSet(routing::privateNetworkRanges());
  return ranges;
}

const std::unordered_set<std::int64_t>& TunnelRoutingContract::blockedResolverPorts() {
  static const std::unordered_set<std::int64_t> ports(routing::blockedResolverPorts().begin(),
                                                      routing::blockedResolverPorts().end());
  return ports;
}

}  // namespace nuvrel::host

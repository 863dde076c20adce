// The sing-box rules of the routing contract: the overall shape, the DNS servers and rules,
// the route rules and the cross-check that makes the route and the DNS agree.

#include <algorithm>

#include "host/tunnel_platform/routing_contract/contract_reading.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"
#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::host {

namespace routing = nuvrel::app::routing;
using namespace contract;
using Contract = TunnelRoutingContract;

namespace {

// This set and the ones below are built on first use and then shared. They are compared as sets,
// so the order of a list in the configuration and repeated entries make no difference.
const StringSet& tunnelAddresses() {
  static const StringSet set = setOf({routing::kTunnelInet4Address, routing::kTunnelInet6Address});
  return set;
}

const StringSet& tcpUdp() {
  static const StringSet set = setOf({"tcp", "udp"});
  return set;
}

// Belongs to the one refusal that names no domains; refusals for listed domains must name both
// types of httpsAndSvcb().
const StringSet& svcbOnly() {
  static const StringSet set = setOf({"SVCB"});
  return set;
}

const StringSet& httpsAndSvcb() {
  static const StringSet set = setOf({"HTTPS", "SVCB"});
  return set;
}

const StringSet& addressQueries() {
  static const StringSet set = setOf({"A", "AAAA"});
  return set;
}

const StringSet& sniffers() {
  static const StringSet set = setOf({"http", "tls", "quic"});
  return set;
}

// "tls" with verification on: enabled true, insecure present and false.
bool hasVerifiedTls(const ValueMap& object) {
  const ValueMap* tls = objectMember(object, "tls");
  return tls && isBool(*tls, "enabled", true) && isBool(*tls, "insecure", false);
}

bool isProxyType(const ValueMap& object) {
  return isString(object, "type", "vless") || isString(object, "type", "hysteria2");
}

// Stricter than the string sets: an absent list or one with a non-integer item fails instead of
// counting as empty. Duplicates collapse, so [53, 53, 853] equals {53, 853}, while a bare 53 that
// is not in a list fails.
bool isIntSet(const ValueMap& object, std::string_view key,
              const std::unordered_set<std::int64_t>& expected) {
  const Value* value = object.find(key);
  if (!value || !value->isList()) return false;
  std::unordered_set<std::int64_t> set;
  for (const auto& item : value->asList()) {
    if (!item.isInt()) return false;
    set.insert(item.asInt());
  }
  return set == expected;
}

// A rule with both "domain" and "domain_suffix" has four members instead of three and fails on the
// count. The same holds for the other shapes built on listKey().
bool hasAiDnsShape(const ValueMap& rule) {
  return isString(rule, "action", "route") && isString(rule, "server", routing::kAiDnsTag) &&
         hasKeysExactly(rule, {listKey(rule), "action", "server"});
}

bool isHttpsSvcbRefusal(const ValueMap& rule) {
  return hasKeysExactly(rule, {"query_type", listKey(rule), "action"}) &&
         isStringSet(rule, "query_type", httpsAndSvcb()) && isString(rule, "action", "reject");
}

// Without "query_type" the refusal covers every kind of query. The exact member count keeps it
// apart from isHttpsSvcbRefusal(), whose rules have three members.
bool isDomainRefusal(const ValueMap& rule) {
  return hasKeysExactly(rule, {listKey(rule), "action"}) && isString(rule, "action", "reject");
}

// False when the rule has neither list, since listKey() then names a "domain_suffix" that is
// absent. An empty array still counts as a list.
bool isDomainList(const ValueMap& rule) {
  const Value* list = rule.find(listKey(rule));
  return list && isStringArray(*list);
}

// Tests every pair, because two patterns can overlap without being equal and a plain set
// intersection would miss that. An empty set overlaps nothing.
bool setsOverlap(const StringSet& a, const StringSet& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (Contract::domainPatternsOverlap(x, y)) return true;
    }
  }
  return false;
}

// Takes its own copy of the set, so the caller's stays whole; names that are not in it are
// ignored.
StringSet without(StringSet set, const StringSet& removed) {
  for (const auto& item : removed) set.erase(item);
  return set;
}

}  // namespace

// Gives a verdict only when every check passes; the first failure ends with nullopt. The order
// matters: the lists are confirmed to be arrays of objects before the helpers call asMap() on
// their items, and the outbounds are checked before the DNS servers, whose detour is looked up
// among them.
std::optional<TunnelRoutingVerdict> Contract::validateSingBox(const ValueMap& config,
                                                              const ValueMap& inbound) {
  if (config.empty()) return std::nullopt;

  const ValueMap* log = objectMember(config, "log");
  // Any further member fails, even when "disabled" is true.
  if (!log || !hasKeysExactly(*log, {"disabled"}) || !isBool(*log, "disabled", true)) {
    return std::nullopt;
  }

  if (!isString(inbound, "tag", routing::kTunnelInboundTag) || !isString(inbound, "type", "tun") ||
      !isBool(inbound, "auto_route", true) || !isBool(inbound, "strict_route", true) ||
      !isString(inbound, "stack", routing::kTunnelStack) ||
      !isStringSet(inbound, "address", tunnelAddresses())) {
    return std::nullopt;
  }

  // The outbounds' own check also requires the plain direct outbound first.
  const ValueList* outbounds = objectArrayMember(config, "outbounds");
  if (!outbounds || !validateSingBoxOutbounds(*outbounds)) return std::nullopt;

  const ValueMap* dns = objectMember(config, "dns");
  if (!dns || !isString(*dns, "strategy", routing::kDnsStrategy) ||
      !isBool(*dns, "reverse_mapping", true) || !isBool(*dns, "independent_cache", true)) {
    return std::nullopt;
  }
  const ValueList* servers = objectArrayMember(*dns, "servers");
  const ValueList* dnsRules = objectArrayMember(*dns, "rules");
  if (!servers || !dnsRules) return std::nullopt;
  if (!hasSingleSVCBRejectRule(*dnsRules) || !validateDNSRuleOrder(*dnsRules)) return std::nullopt;

  // The tag of the outbound that carries the AI DNS traffic. The route rules must use it too, and
  // in the all-traffic case it must be the route's final.
  const std::optional<std::string> proxyTag = validateSingBoxDNSServers(*servers, *outbounds);
  if (!proxyTag) return std::nullopt;

  const ValueMap* route = objectMember(config, "route");
  if (!route || !isString(*route, "default_domain_resolver", routing::kLocalDnsTag) ||
      !isBool(*route, "auto_detect_interface", true)) {
    return std::nullopt;
  }
  const ValueList* routeRules = objectArrayMember(*route, "rules");
  if (!routeRules) return std::nullopt;

  const auto any = [routeRules](bool (*test)(const ValueMap&)) {
    return std::any_of(routeRules->begin(), routeRules->end(),
                       [test](const Value& rule) { return test(rule.asMap()); });
  };
  // Two kinds of check work together here: allRouteRulesAllowed() refuses any rule of an unknown
  // form, and the others demand that the required rules are present. A list of allowed rules that
  // lacks the DNS hijack passes the first and fails the second.
  if (!allRouteRulesAllowed(*routeRules) || !validateIPv6RejectPlacement(*routeRules) ||
      !any(&Contract::isDNSHijackRule) || !hasResolverBypassRejects(*routeRules) ||
      !hasCaptivePortalRule(*routeRules) || !any(&Contract::isPrivateDirectRule) ||
      !validateSingBoxRouting(*routeRules, *dnsRules, *proxyTag, *outbounds)) {
    return std::nullopt;
  }

  // The DNS final decides which routing is tried; a mismatched route final is not tried as
  // the other one.
  if (isString(*dns, "final", routing::kLocalDnsTag)) {
    if (isString(*route, "final", routing::kDirectTag))
      return TunnelRoutingVerdict::selectedServices;
    return std::nullopt;
  }
  // Names and connections that match no rule go to the AI DNS server and to its own outbound. A
  // route final naming a different proxy outbound fails, even if that outbound is valid.
  if (isString(*dns, "final", routing::kAiDnsTag) && isString(*route, "final", *proxyTag)) {
    return TunnelRoutingVerdict::allTraffic;
  }
  return std::nullopt;
}

// Requires the direct outbound at index 0 and at least one proxy after it, each with a unique tag.
bool Contract::validateSingBoxOutbounds(const ValueList& outbounds) {
  if (outbounds.size() < 2) return false;
  StringSet seen;
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    if (!outbounds[i].isMap()) return false;
    const ValueMap& outbound = outbounds[i].asMap();
    const std::string* tag = stringMember(outbound, "tag");
    // insert() reports false for a tag seen before, so the tags "direct", "a", "a" fail on the
    // third. Later lookups by tag stop at the first match and rely on this.
    if (outbound.empty() || !tag || tag->empty() || !seen.insert(*tag).second) return false;
    if (i == 0) {
      if (*tag != routing::kDirectTag || !isString(outbound, "type", "direct") ||
          !hasKeysExactly(outbound, {"type", "tag"})) {
        return false;
      }
      continue;
    }
    const std::string* server = stringMember(outbound, "server");
    const Value* port = outbound.find("server_port");
    // Ports 0 and 65536 both fail, as does a port written as a string.
    if (*tag == routing::kDirectTag || !isProxyType(outbound) || !server || server->empty() ||
        !port || !port->isInt() || port->asInt() < 1 || port->asInt() > 65535 ||
        !hasVerifiedTls(outbound)) {
      return false;
    }
  }
  return true;
}

// Checks the three DNS servers and returns the tag of the proxy outbound that the AI DNS server
// uses. The items of `servers` must already be known to be objects.
std::optional<std::string> Contract::validateSingBoxDNSServers(const ValueList& servers,
                                                               const ValueList& outbounds) {
  const ValueMap* aiDns = nullptr;
  const ValueMap* fakeIp = nullptr;
  int localCount = 0, aiDnsCount = 0, fakeIpCount = 0;
  for (const auto& item : servers) {
    const ValueMap& server = item.asMap();
    // Tag and type must fit within the same entry. A known tag with another type is counted
    // nowhere and makes the totals below fail.
    if (isString(server, "tag", routing::kLocalDnsTag) && isString(server, "type", "local")) {
      ++localCount;
    } else if (isString(server, "tag", routing::kAiDnsTag) && isString(server, "type", "https")) {
      aiDns = &server;
      ++aiDnsCount;
    } else if (isString(server, "tag", routing::kFakeIpDnsTag) &&
               isString(server, "type", "fakeip")) {
      fakeIp = &server;
      ++fakeIpCount;
    }
  }
  // Three entries with one of each kind leave no room for a duplicate or an unknown server.
  // Passing this also means that both pointers are set before they are dereferenced.
  if (servers.size() != 3 || localCount != 1 || aiDnsCount != 1 || fakeIpCount != 1) {
    return std::nullopt;
  }

  if (!hasKeysExactly(*fakeIp, {"type", "tag", "inet4_range", "inet6_range"}) ||
      !isString(*fakeIp, "inet4_range", routing::kFakeIpInet4Range) ||
      !isString(*fakeIp, "inet6_range", routing::kFakeIpInet6Range)) {
    return std::nullopt;
  }

  const std::string* server = stringMember(*aiDns, "server");
  const std::string* detour = stringMember(*aiDns, "detour");
  // The server's host name has to be resolved locally: asking the AI DNS server for its own
  // address would need the answer first. The detour may be neither direct nor block, as the
  // queries must go through a proxy.
  if (!server || server->empty() || !isString(*aiDns, "domain_resolver", routing::kLocalDnsTag) ||
      !detour || *detour == routing::kDirectTag || *detour == routing::kBlockTag ||
      !hasVerifiedTls(*aiDns)) {
    return std::nullopt;
  }

  for (const auto& item : outbounds) {
    if (!item.isMap() || !isString(item.asMap(), "tag", *detour)) continue;
    const ValueMap& outbound = item.asMap();
    if (!isProxyType(outbound) || !hasVerifiedTls(outbound)) return std::nullopt;
    return *detour;
  }
  // The detour names no existing outbound.
  return std::nullopt;
}

bool Contract::isSVCBRejectRule(const ValueMap& rule) {
  return hasKeysExactly(rule, {"query_type", "action"}) &&
         isStringSet(rule, "query_type", svcbOnly()) && isString(rule, "action", "reject");
}

// Together with validateDNSRuleOrder(), which wants such a rule first, this puts it at index 0 and
// nowhere else.
bool Contract::hasSingleSVCBRejectRule(const ValueList& rules) {
  return std::count_if(rules.begin(), rules.end(),
                       [](const Value& rule) { return isSVCBRejectRule(rule.asMap()); }) == 1;
}

// The caller passes the patterns and list key of the rule to be paired, so a "domain" list never
// pairs with a "domain_suffix" list. The patterns must be equal as a whole; covering a part of
// them is not enough.
bool Contract::isFakeIPRule(const ValueMap& rule, const StringSet& patterns, std::string_view key) {
  return isString(rule, "action", "route") && isString(rule, "server", routing::kFakeIpDnsTag) &&
         isStringSet(rule, "query_type", addressQueries()) &&
         hasKeysExactly(rule, {"query_type", key, "action", "server"}) && listKey(rule) == key &&
         domainPatterns(rule) == patterns;
}

// DNS rules are tried from the top, and an AI DNS rule has no query type, so it would take address
// and HTTPS queries too if it came first. For names x, the order SVCB refusal, fake-IP x,
// HTTPS/SVCB refusal x, AI DNS x passes; with AI DNS x moved to index 2, the refusal is no longer
// before it and the check fails.
bool Contract::validateDNSRuleOrder(const ValueList& rules) {
  if (rules.empty() || !isSVCBRejectRule(rules.front().asMap())) return false;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const ValueMap& rule = rules[i].asMap();
    if (!hasAiDnsShape(rule)) continue;
    const StringSet patterns = domainPatterns(rule);
    if (patterns.empty()) return false;
    const std::string_view key = listKey(rule);
    bool fakeIpBefore = false;
    bool refusalBefore = false;
    for (std::size_t j = 0; j < i; ++j) {
      const ValueMap& earlier = rules[j].asMap();
      fakeIpBefore = fakeIpBefore || isFakeIPRule(earlier, patterns, key);
      refusalBefore = refusalBefore || (isHttpsSvcbRefusal(earlier) && listKey(earlier) == key &&
                                        domainPatterns(earlier) == patterns);
    }
    if (!fakeIpBefore || !refusalBefore) return false;
  }
  return true;
}

// Serves both rule lists: the route passes "outbound" with the direct tag, the DNS passes "server"
// with the local one.
bool Contract::isConnectivityCheckRule(const ValueMap& rule, std::string_view key,
                                       std::string_view value) {
  return hasKeysExactly(rule, {"domain", "action", key}) &&
         isStringArrayExactly(rule, "domain", {routing::kConnectivityCheckHost}) &&
         isString(rule, "action", "route") && isString(rule, key, value);
}

// Domain rules are judged first; for the rest, the exact set of members selects the one form the
// rule may have. A member set that fits no form is refused.
bool Contract::isAllowedRouteRule(const ValueMap& rule) {
  if (isDomainList(rule)) {
    const std::string_view key = listKey(rule);
    if (domainPatterns(rule).empty()) return false;
    const bool routed = isString(rule, "action", "route");
    // A suffix takes in every subdomain, so a root shared by several services must not be sent to
    // a proxy this way. Exact "domain" lists and direct rules are not held to this.
    if (key == "domain_suffix" && routed && !isString(rule, "outbound", routing::kDirectTag)) {
      for (const auto& name : stringSet(rule, key)) {
        if (sharedServiceRoots().contains(name)) return false;
      }
    }
    // One more member, such as a port, would change what the rule matches, so it is refused.
    if (isString(rule, "action", "reject")) return hasKeysExactly(rule, {key, "action"});
    if (routed && stringMember(rule, "outbound")) {
      return hasKeysExactly(rule, {key, "action", "outbound"});
    }
    return false;
  }
  // The checks for hijack, resolver, DoT and private-range rules do not look for surplus members
  // themselves. The exact member sets compared here do that for them, so each form needs both
  // halves.
  if (hasKeysExactly(rule, {"inbound", "port", "action"})) return isDNSHijackRule(rule);
  if (hasKeysExactly(rule, {"inbound", "action", "sniffer"})) {
    return isString(rule, "inbound", routing::kTunnelInboundTag) &&
           isString(rule, "action", "sniff") && isStringSet(rule, "sniffer", sniffers());
  }
  if (hasKeysExactly(rule, {"network", "ip_cidr", "port", "action"})) {
    return isResolverRejectRule(rule);
  }
  if (hasKeysExactly(rule, {"network", "ip_cidr", "action", "no_drop"}))
    return isIPv6RejectRule(rule);
  if (hasKeysExactly(rule, {"network", "port", "action"})) return isDoTRejectRule(rule);
  if (hasKeysExactly(rule, {"ip_cidr", "action", "outbound"})) return isPrivateDirectRule(rule);
  return false;
}

bool Contract::allRouteRulesAllowed(const ValueList& rules) {
  return std::all_of(rules.begin(), rules.end(),
                     [](const Value& rule) { return isAllowedRouteRule(rule.asMap()); });
}

// Here the order inside the list counts: ["udp", "tcp"] fails, unlike in the checks that compare
// sets.
bool Contract::isIPv6RejectRule(const ValueMap& rule) {
  return hasKeysExactly(rule, {"network", "ip_cidr", "action", "no_drop"}) &&
         isStringArrayExactly(rule, "network", {"tcp", "udp"}) &&
         isStringArrayExactly(rule, "ip_cidr", {routing::kGlobalIpv6Range}) &&
         isString(rule, "action", "reject") && isBool(rule, "no_drop", true);
}

// No refusal at all is fine. If there is one, it must be the only one and stand at index 1,
// between the DNS hijack and the sniff rule: the hijack has to come first so that DNS queries sent
// to IPv6 addresses still reach it.
bool Contract::validateIPv6RejectPlacement(const ValueList& rules) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (isIPv6RejectRule(rules[i].asMap())) indices.push_back(i);
  }
  if (indices.empty()) return true;
  return rules.size() >= 3 && indices.size() == 1 && indices.front() == 1 &&
         isString(rules[0].asMap(), "action", "hijack-dns") &&
         isString(rules[2].asMap(), "action", "sniff");
}

bool Contract::isDNSHijackRule(const ValueMap& rule) {
  return isString(rule, "inbound", routing::kTunnelInboundTag) && isInt(rule, "port", 53) &&
         isString(rule, "action", "hijack-dns");
}

// The ranges must match privateNetworkRanges() completely; one missing or one extra fails.
bool Contract::isPrivateDirectRule(const ValueMap& rule) {
  return isString(rule, "action", "route") && isString(rule, "outbound", routing::kDirectTag) &&
         isStringSet(rule, "ip_cidr", privateNetworkRanges());
}

bool Contract::isResolverRejectRule(const ValueMap& rule) {
  return isString(rule, "action", "reject") && isStringSet(rule, "network", tcpUdp()) &&
         isIntSet(rule, "port", blockedResolverPorts()) &&
         isStringSet(rule, "ip_cidr", publicResolverRanges());
}

// The port is the single integer 853, whereas isResolverRejectRule() expects a list of ports, so
// no rule can satisfy both.
bool Contract::isDoTRejectRule(const ValueMap& rule) {
  return isString(rule, "action", "reject") && isStringSet(rule, "network", tcpUdp()) &&
         isInt(rule, "port", 853);
}

// The three refusals may stand anywhere in the list, but each must be present. The DNS-over-HTTPS
// names must fill a single "domain_suffix" list; names spread over two rules do not count.
bool Contract::hasResolverBypassRejects(const ValueList& rules) {
  bool names = false, resolvers = false, dot = false;
  for (const auto& item : rules) {
    const ValueMap& rule = item.asMap();
    names = names || (isString(rule, "action", "reject") &&
                      isStringSet(rule, "domain_suffix", plainDohHostNames()));
    resolvers = resolvers || isResolverRejectRule(rule);
    dot = dot || isDoTRejectRule(rule);
  }
  return names && resolvers && dot;
}

// When the probe host has its own exact rule, this list must leave it out; otherwise it must
// contain it. The shortened set is built once, from a copy.
bool Contract::isCaptivePortalRule(const ValueMap& rule, bool withoutConnectivityCheck) {
  static const StringSet withoutHost = [] {
    StringSet names = plainCaptivePortalNames();
    names.erase(std::string(routing::kConnectivityCheckHost));
    return names;
  }();
  return isString(rule, "action", "route") && isString(rule, "outbound", routing::kDirectTag) &&
         isStringSet(rule, "domain_suffix",
                     withoutConnectivityCheck ? withoutHost : plainCaptivePortalNames());
}

// The presence of the probe rule decides which form of the list is accepted. A probe rule beside a
// list that still holds the host fails, and so does a shortened list without a probe rule.
bool Contract::hasCaptivePortalRule(const ValueList& rules) {
  const bool connectivity = std::any_of(rules.begin(), rules.end(), [](const Value& rule) {
    return isConnectivityCheckRule(rule.asMap(), "outbound", routing::kDirectTag);
  });
  return std::any_of(rules.begin(), rules.end(), [connectivity](const Value& rule) {
    return isCaptivePortalRule(rule.asMap(), connectivity);
  });
}

// A route rule without any outbound also counts as going to the proxy; only the direct tag clears
// it.
bool Contract::routesToProxy(const ValueMap& rule) {
  return !rule.contains("ip_cidr") && isString(rule, "action", "route") &&
         !isString(rule, "outbound", routing::kDirectTag);
}

// Collects the names that the route and the DNS treat in each way, then compares the sets. Both
// lists must have passed the earlier checks, because the positions below rely on the IPv6 refusal
// being absent or single.
bool Contract::validateSingBoxRouting(const ValueList& routeRules, const ValueList& dnsRules,
                                      const std::string& proxyTag, const ValueList& outbounds) {
  const std::string host(routing::kConnectivityCheckHost);
  // The leading "=" marks an exact name, so the sets can hold it apart from the same name used as
  // a suffix.
  const std::string exactHost = "=" + host;
  const std::string parent(routing::kConnectivityCheckParent);

  // 1. Connectivity mode: the exact probe rule in the route and in the DNS, each in its place.
  std::vector<std::size_t> routeChecks, dnsChecks;
  std::size_t ipv6Refusals = 0;
  for (std::size_t i = 0; i < routeRules.size(); ++i) {
    const ValueMap& rule = routeRules[i].asMap();
    if (isConnectivityCheckRule(rule, "outbound", routing::kDirectTag)) routeChecks.push_back(i);
    if (isIPv6RejectRule(rule)) ++ipv6Refusals;
  }
  for (std::size_t i = 0; i < dnsRules.size(); ++i) {
    if (isConnectivityCheckRule(dnsRules[i].asMap(), "server", routing::kLocalDnsTag)) {
      dnsChecks.push_back(i);
    }
  }
  bool connectivity = false;
  if (!routeChecks.empty() || !dnsChecks.empty()) {
    // Both lists must have the probe rule, or neither.
    if (routeChecks.size() != 1 || dnsChecks.size() != 1) return false;
    // The probe rule stands at route index 6, or at 7 when the IPv6 refusal at index 1 pushes the
    // later rules down by one.
    if (routeChecks.front() != 6 + ipv6Refusals || dnsChecks.front() != 2) return false;
    // Rules are tried in order, so an earlier proxy rule could take the probe before its own rule
    // is reached.
    for (std::size_t i = 0; i < routeChecks.front(); ++i) {
      if (routesToProxy(routeRules[i].asMap())) return false;
    }
    // Likewise, neither of the two DNS rules before the probe may answer from the AI DNS or
    // fake-IP server.
    for (std::size_t i = 0; i < 2; ++i) {
      const ValueMap& rule = dnsRules[i].asMap();
      if (isString(rule, "server", routing::kAiDnsTag) ||
          isString(rule, "server", routing::kFakeIpDnsTag)) {
        return false;
      }
    }
    connectivity = true;
  }

  // 2. Outbound tags.
  StringSet outboundTags;
  for (const auto& item : outbounds) {
    if (const std::string* tag = item.isMap() ? stringMember(item.asMap(), "tag") : nullptr) {
      outboundTags.insert(*tag);
    }
  }

  // 3. Route pass.
  StringSet direct, proxied, proxyTags, routeRefused;
  for (const auto& item : routeRules) {
    const ValueMap& rule = item.asMap();
    StringSet patterns = domainPatterns(rule);
    // Rules by port, address or sniffing carry no names and have been checked already. The DNS
    // pass below is stricter and refuses an unknown rule without names.
    if (patterns.empty()) continue;
    const std::string* outbound = stringMember(rule, "outbound");
    if (isString(rule, "action", "route") && outbound) {
      // An outbound that does not exist fails, even if everything else agrees.
      if (!outboundTags.contains(*outbound)) return false;
      if (*outbound == routing::kDirectTag) {
        // merge() moves the names out of `patterns`, so it must not be read after this.
        direct.merge(patterns);
      } else {
        proxied.merge(patterns);
        proxyTags.insert(*outbound);
      }
    } else if (isString(rule, "action", "reject")) {
      routeRefused.merge(patterns);
    } else {
      return false;
    }
  }

  // 4. DNS pass.
  StringSet aiDns, fakeIp, httpsSvcbRefused, dnsRefused;
  for (std::size_t i = 0; i < dnsRules.size(); ++i) {
    const ValueMap& rule = dnsRules[i].asMap();
    // These two kinds are skipped first: the SVCB refusal has no names and would fail the empty
    // check, and the probe rule fits none of the shapes below.
    if (isSVCBRejectRule(rule)) continue;
    if (connectivity && i == dnsChecks.front()) continue;
    StringSet patterns = domainPatterns(rule);
    if (patterns.empty()) return false;
    if (hasAiDnsShape(rule)) {
      aiDns.merge(patterns);
    } else if (isFakeIPRule(rule, patterns, listKey(rule))) {
      fakeIp.merge(patterns);
    } else if (isHttpsSvcbRefusal(rule)) {
      httpsSvcbRefused.merge(patterns);
    } else if (isDomainRefusal(rule)) {
      dnsRefused.merge(patterns);
    } else {
      return false;
    }
  }

  // 5. Nothing both direct and proxied, except the exact probe under its proxied parent.
  bool failed = false;
  for (const auto& d : direct) {
    for (const auto& p : proxied) {
      if (!domainPatternsOverlap(d, p)) continue;
      // With the probe rule in place, "=" plus the host may be direct while its parent is proxied,
      // since the exact rule is tried first. Any other overlap would leave the path of a name to
      // rule order.
      if (!(connectivity && d == exactHost && p == parent)) failed = true;
    }
  }
  // 6. No DNS-over-HTTPS name leaves directly.
  if (setsOverlap(direct, plainDohHostNames())) failed = true;

  // 7. The direct names are the captive-portal probes, the probe host exact in connectivity mode.
  if (connectivity) {
    // The suffix form of the host is swapped for its exact form: {a, host} becomes {a, =host}. Any
    // additional direct name makes the sets differ.
    StringSet expected = plainCaptivePortalNames();
    expected.erase(host);
    expected.insert(exactHost);
    if (direct != expected) return false;
  } else if (proxied.contains(parent)) {
    return false;
  }

  // 8 to 11.
  if (proxied.empty() || !proxyTags.contains(proxyTag)) return false;
  // Each proxied name needs all three DNS treatments. If the route proxies {x, y} and fake-IP
  // covers only {x}, y would be resolved differently from how it is routed, and the check fails.
  if (proxied != aiDns || proxied != fakeIp || proxied != httpsSvcbRefused) return false;
  // The DNS-over-HTTPS names are left out on both sides, so a difference in them does not show
  // here. Any other name must be refused by both or by neither.
  if (without(routeRefused, plainDohHostNames()) != without(dnsRefused, plainDohHostNames())) {
    return false;
  }

  // 12.
  if (failed) return false;
  // Makes up for that exclusion on the DNS side; hasResolverBypassRejects() has already demanded
  // these names in the route.
  return std::all_of(plainDohHostNames().begin(), plainDohHostNames().end(),
                     [&dnsRefused](const std::string& name) { return dnsRefused.contains(name); });
}

}  // namespace nuvrel::host

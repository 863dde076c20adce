// The xray rules of the routing contract: one product shape, selected services only.

#include <QString>
#include <QUrl>
#include <algorithm>

#include "host/tunnel_platform/routing_contract/contract_reading.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"
#include "packages/routing_constants/domain_pattern.h"
#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::host {

namespace routing = nuvrel::app::routing;
using namespace contract;
using Contract = TunnelRoutingContract;

namespace {

// "inboundTag" counts only as an array of strings.
bool hasInboundTag(const ValueMap& rule) {
  const Value* value = rule.find("inboundTag");
  return value && isStringArray(*value);
}

bool isInboundTagExactly(const ValueMap& rule, std::string_view tag) {
  return isStringArrayExactly(rule, "inboundTag", {tag});
}

// "domain" and "ip" count as empty unless they are arrays of strings.
bool hasEntries(const ValueMap& rule, std::string_view key) {
  return !stringSet(rule, key).empty();
}

// A non-empty array of strings that all begin with "domain:".
std::optional<StringSet> prefixedDomains(const ValueMap& server) {
  const Value* value = server.find("domains");
  if (!value || !isStringArray(*value) || value->asList().empty()) return std::nullopt;
  StringSet domains;
  for (const auto& item : value->asList()) {
    if (!item.asString().starts_with(routing::kDomainPrefix)) return std::nullopt;
    domains.insert(item.asString());
  }
  return domains;
}

bool isTcpUdp(const ValueMap& rule) { return isString(rule, "network", "tcp,udp"); }

}  // namespace

std::optional<TunnelRoutingVerdict> Contract::validateXray(const ValueMap& config,
                                                           const ValueMap& inbound) {
  if (!validateXrayInbound(inbound) || config.empty()) return std::nullopt;

  const ValueMap* dns = objectMember(config, "dns");
  if (!dns || dns->empty() || !isBool(*dns, "disableFallbackIfMatch", true)) return std::nullopt;
  const ValueList* servers = objectArrayMember(*dns, "servers");
  if (!servers || !validateXrayDNSServers(*servers)) return std::nullopt;
  const std::optional<StringSet> aiDomains = xrayAIDNSDomains(*servers);
  const std::optional<StringSet> fakeDomains = xrayFakeDNSDomains(*servers);
  if (!aiDomains || !fakeDomains || *aiDomains != *fakeDomains) return std::nullopt;

  const ValueList* outbounds = objectArrayMember(config, "outbounds");
  if (!outbounds || outbounds->empty() ||
      !isString(outbounds->front().asMap(), "tag", routing::kDirectTag) ||
      !hasXrayOutbound(*outbounds, routing::kDirectTag, "freedom") ||
      !hasXrayOutbound(*outbounds, routing::kXrayBlockedTag, "blackhole") ||
      !hasXrayOutbound(*outbounds, routing::kXrayDnsOutTag, "dns")) {
    return std::nullopt;
  }

  const ValueMap* routingObject = objectMember(config, "routing");
  if (!routingObject || routingObject->empty()) return std::nullopt;
  const ValueList* rules = objectArrayMember(*routingObject, "rules");
  if (!rules) return std::nullopt;
  if (std::none_of(rules->begin(), rules->end(),
                   [](const Value& rule) { return isXrayDNSHijackRule(rule.asMap()); }) ||
      !hasXrayResolverBypassBlocks(*rules) || !hasXrayLocalDirectRule(*rules)) {
    return std::nullopt;
  }
  const std::optional<std::string> proxyTag = xrayProxyTag(*rules);
  if (!proxyTag || !hasXrayOutbound(*outbounds, *proxyTag, "vless")) return std::nullopt;
  if (!std::all_of(rules->begin(), rules->end(), [&proxyTag](const Value& rule) {
        return isAllowedXrayRule(rule.asMap(), *proxyTag);
      })) {
    return std::nullopt;
  }
  if (!validateXrayDomainCoverage(*rules, *aiDomains, *proxyTag) ||
      !validateXrayRuleOrder(*rules, *proxyTag) || !isXrayFinalDirectRule(*rules)) {
    return std::nullopt;
  }
  return TunnelRoutingVerdict::selectedServices;
}

bool Contract::validateXrayInbound(const ValueMap& inbound) {
  const ValueMap* sniffing = objectMember(inbound, "sniffing");
  if (!isString(inbound, "tag", routing::kTunnelInboundTag) ||
      !isString(inbound, "protocol", "tun") || !sniffing || !isBool(*sniffing, "enabled", true) ||
      !isBool(*sniffing, "metadataOnly", false) || !isBool(*sniffing, "routeOnly", false)) {
    return false;
  }
  const Value* destOverride = sniffing->find("destOverride");
  if (!destOverride || !isStringArray(*destOverride)) return false;
  const StringSet values = stringSet(*sniffing, "destOverride");
  static constexpr const char* kRequired[] = {"http", "tls", "quic", "fakedns"};
  return std::all_of(std::begin(kRequired), std::end(kRequired),
                     [&values](const char* value) { return values.contains(value); });
}

bool Contract::validateXrayDNSServers(const ValueList& servers) {
  const ValueMap* system = nullptr;
  int systemCount = 0;
  for (const auto& item : servers) {
    if (isString(item.asMap(), "address", "localhost")) {
      system = &item.asMap();
      ++systemCount;
    }
  }
  if (systemCount != 1 || !isBool(*system, "skipFallback", true) || system->contains("domains") ||
      system->contains("tag")) {
    return false;
  }
  return std::all_of(servers.begin(), servers.end(),
                     [](const Value& server) { return isXrayAllowedDNSServer(server.asMap()); });
}

bool Contract::isXrayAllowedDNSServer(const ValueMap& server) {
  return isString(server, "address", "localhost") || isString(server, "address", "fakedns") ||
         isString(server, "tag", routing::kXrayAiDnsTag);
}

bool Contract::isHTTPSResolverURL(std::string_view text) {
  // QUrl lower-cases the scheme, so "exactly https" is checked on the text itself.
  if (!text.starts_with("https:")) return false;
  // QUrl forgets an empty user ("https://@host"); any "@" in the authority counts as a user.
  // The path is not examined, so an "@" there is allowed.
  const std::string_view rest = text.substr(6);
  if (rest.starts_with("//")) {
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (authority.find('@') != std::string_view::npos) return false;
  }
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                 QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
         url.userName().isEmpty() && url.password().isEmpty() && !url.hasQuery() &&
         !url.hasFragment();
}

std::optional<StringSet> Contract::xrayAIDNSDomains(const ValueList& servers) {
  StringSet domains;
  bool any = false;
  for (const auto& item : servers) {
    const ValueMap& server = item.asMap();
    if (!isString(server, "tag", routing::kXrayAiDnsTag)) continue;
    any = true;
    const std::string* address = stringMember(server, "address");
    std::optional<StringSet> own = prefixedDomains(server);
    if (!isBool(server, "skipFallback", true) || !address || !isHTTPSResolverURL(*address) ||
        !own) {
      return std::nullopt;
    }
    domains.merge(*own);
  }
  if (!any) return std::nullopt;
  return domains;
}

std::optional<StringSet> Contract::xrayFakeDNSDomains(const ValueList& servers) {
  std::optional<StringSet> domains;
  int count = 0;
  for (const auto& item : servers) {
    const ValueMap& server = item.asMap();
    if (!isString(server, "address", "fakedns")) continue;
    ++count;
    if (!isBool(server, "skipFallback", true)) return std::nullopt;
    domains = prefixedDomains(server);
    if (!domains) return std::nullopt;
  }
  if (count != 1) return std::nullopt;
  return domains;
}

bool Contract::hasXrayOutbound(const ValueList& outbounds, std::string_view tag,
                               std::string_view protocol) {
  return std::any_of(outbounds.begin(), outbounds.end(), [&](const Value& outbound) {
    return outbound.isMap() && isString(outbound.asMap(), "tag", tag) &&
           isString(outbound.asMap(), "protocol", protocol);
  });
}

bool Contract::isXrayDNSHijackRule(const ValueMap& rule) {
  return isInboundTagExactly(rule, routing::kTunnelInboundTag) && isTcpUdp(rule) &&
         isInt(rule, "port", 53) && isString(rule, "outboundTag", routing::kXrayDnsOutTag);
}

bool Contract::isXrayResolverBlockRule(const ValueMap& rule) {
  return isString(rule, "outboundTag", routing::kXrayBlockedTag) && isTcpUdp(rule) &&
         isString(rule, "port", routing::kXrayResolverPorts) &&
         isStringSet(rule, "ip", publicResolverRanges());
}

bool Contract::isXrayDoTBlockRule(const ValueMap& rule) {
  return isString(rule, "outboundTag", routing::kXrayBlockedTag) && isTcpUdp(rule) &&
         isInt(rule, "port", 853);
}

bool Contract::hasXrayResolverBypassBlocks(const ValueList& rules) {
  bool names = false, resolvers = false, dot = false;
  for (const auto& item : rules) {
    const ValueMap& rule = item.asMap();
    names = names || (isString(rule, "outboundTag", routing::kXrayBlockedTag) &&
                      isStringSet(rule, "domain", coreDohHostNames()));
    resolvers = resolvers || isXrayResolverBlockRule(rule);
    dot = dot || isXrayDoTBlockRule(rule);
  }
  return names && resolvers && dot;
}

bool Contract::hasXrayLocalDirectRule(const ValueList& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const Value& rule) {
    return isString(rule.asMap(), "outboundTag", routing::kDirectTag) &&
           isStringSet(rule.asMap(), "domain", captivePortalNames());
  });
}

std::optional<std::string> Contract::xrayProxyTag(const ValueList& rules) {
  for (const auto& item : rules) {
    const ValueMap& rule = item.asMap();
    const std::string* tag = stringMember(rule, "outboundTag");
    if (!isInboundTagExactly(rule, routing::kXrayAiDnsTag) || !tag) continue;
    if (*tag == routing::kDirectTag || *tag == routing::kXrayBlockedTag ||
        *tag == routing::kXrayDnsOutTag) {
      continue;
    }
    return *tag;
  }
  return std::nullopt;
}

bool Contract::isAllowedXrayRule(const ValueMap& rule, const std::string& proxyTag) {
  const std::string* tag = stringMember(rule, "outboundTag");
  if (!tag) return false;
  if (*tag == routing::kDirectTag) {
    return !rule.contains("port") && !hasInboundTag(rule) &&
           (hasEntries(rule, "domain") || hasEntries(rule, "ip"));
  }
  if (*tag == proxyTag) {
    if (hasEntries(rule, "ip") || rule.contains("port")) return false;
    if (hasInboundTag(rule)) {
      return isInboundTagExactly(rule, routing::kXrayAiDnsTag) && !hasEntries(rule, "domain");
    }
    return hasEntries(rule, "domain");
  }
  return true;
}

bool Contract::validateXrayDomainCoverage(const ValueList& rules, const StringSet& aiDomains,
                                          const std::string& proxyTag) {
  StringSet covered, direct;
  for (const auto& item : rules) {
    const ValueMap& rule = item.asMap();
    const Value* domains = rule.find("domain");
    const std::string* tag = stringMember(rule, "outboundTag");
    if (!domains || !isStringArray(*domains) || !tag) continue;
    StringSet names = stringSet(rule, "domain");
    if (*tag == proxyTag || *tag == routing::kXrayBlockedTag) {
      covered.merge(names);
    } else if (*tag == routing::kDirectTag) {
      direct.merge(names);
    }
  }
  for (const auto& d : direct) {
    const std::string plainDirect = withoutDomainPrefix(d);
    for (const auto& a : aiDomains) {
      const std::string plainAi = withoutDomainPrefix(a);
      if (plainDirect == plainAi || routing::isNameUnder(plainDirect, plainAi) ||
          routing::isNameUnder(plainAi, plainDirect)) {
        return false;
      }
    }
  }
  return covered == aiDomains;
}

bool Contract::validateXrayRuleOrder(const ValueList& rules, const std::string& proxyTag) {
  std::optional<std::size_t> firstDirectAddresses;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const ValueMap& rule = rules[i].asMap();
    if (isString(rule, "outboundTag", routing::kDirectTag) && hasEntries(rule, "ip")) {
      firstDirectAddresses = i;
      break;
    }
  }
  if (!firstDirectAddresses) return false;
  for (std::size_t i = *firstDirectAddresses; i < rules.size(); ++i) {
    const ValueMap& rule = rules[i].asMap();
    if ((isString(rule, "outboundTag", proxyTag) ||
         isString(rule, "outboundTag", routing::kXrayBlockedTag)) &&
        hasEntries(rule, "domain")) {
      return false;
    }
  }
  return true;
}

bool Contract::isXrayFinalDirectRule(const ValueList& rules) {
  if (rules.empty()) return false;
  const ValueMap& last = rules.back().asMap();
  return isString(last, "outboundTag", routing::kDirectTag) &&
         isStringSet(last, "ip", setOf({"0.0.0.0/0", "::/0"}));
}

}  // namespace nuvrel::host

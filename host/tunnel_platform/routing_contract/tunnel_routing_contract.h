#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/failure.h"
#include "base/value.h"

namespace nuvrel::host {

enum class TunnelRoutingVerdict : int {
  noTunnelInbound = 0,
  selectedServices = 1,  // mode ai
  allTraffic = 2,        // mode full
};

// The one refusal of the routing contract; it never says which rule failed.
class TunnelRoutingContractError : public Failure {
 public:
  enum class Case { unsafeConfiguration };

  TunnelRoutingContractError() : Failure("tunnel.unsafe_configuration") {}
  Case errorCase() const noexcept { return Case::unsafeConfiguration; }
};

struct ProviderConfiguration {
  std::string engineId;
  std::string configJson;
  friend bool operator==(const ProviderConfiguration&, const ProviderConfiguration&) = default;
};

// The host's last check of a proxy-engine configuration before it is stored, started or
// applied: it must have exactly the product's shape, and the verdict says which routing it
// gives. Pure functions without state; safe from any thread. Booleans and integers must be
// JSON booleans and integer tokens (1 is not true, 53.0 is not 53).
class TunnelRoutingContract {
 public:
  using StringSet = std::unordered_set<std::string>;

  TunnelRoutingContract() = delete;

  // Throws TunnelRoutingContractError, or the JSON reader's FormatError for a text that is not
  // JSON (duplicate keys included, so the engine and this check cannot read one text two ways;
  // for the same reason keys equal but for letter case, and non-ASCII keys, are refused).
  static TunnelRoutingVerdict validate(std::string_view configJson, std::string_view engineId);
  // The (engine, configuration) of an "applyConfiguration" message whose configuration gives
  // verdict 1 or 2; throws like validate.
  static ProviderConfiguration validateProviderMessage(std::string_view message);
  static bool isTunnelInbound(const ValueMap& inbound);

  // sing-box: the whole configuration; none is a rejection.
  static std::optional<TunnelRoutingVerdict> validateSingBox(const ValueMap& config,
                                                             const ValueMap& inbound);
  static bool validateSingBoxOutbounds(const ValueList& outbounds);
  // DNS servers and rules.
  static std::optional<std::string> validateSingBoxDNSServers(const ValueList& servers,
                                                              const ValueList& outbounds);
  static bool isSVCBRejectRule(const ValueMap& rule);
  static bool hasSingleSVCBRejectRule(const ValueList& rules);
  static bool isFakeIPRule(const ValueMap& rule, const StringSet& patterns, std::string_view key);
  static bool validateDNSRuleOrder(const ValueList& rules);
  static bool isConnectivityCheckRule(const ValueMap& rule, std::string_view key,
                                      std::string_view value);
  // Route rules and the route-DNS cross-check.
  static bool isAllowedRouteRule(const ValueMap& rule);
  static bool allRouteRulesAllowed(const ValueList& rules);
  static bool isIPv6RejectRule(const ValueMap& rule);
  static bool validateIPv6RejectPlacement(const ValueList& rules);
  static bool isDNSHijackRule(const ValueMap& rule);
  static bool isPrivateDirectRule(const ValueMap& rule);
  static bool isResolverRejectRule(const ValueMap& rule);
  static bool isDoTRejectRule(const ValueMap& rule);
  static bool hasResolverBypassRejects(const ValueList& rules);
  static bool isCaptivePortalRule(const ValueMap& rule, bool withoutConnectivityCheck);
  static bool hasCaptivePortalRule(const ValueList& rules);
  static bool routesToProxy(const ValueMap& rule);
  static bool validateSingBoxRouting(const ValueList& routeRules, const ValueList& dnsRules,
                                     const std::string& proxyTag, const ValueList& outbounds);

  // Domain patterns: "=" + name from a "domain" list, the bare name from "domain_suffix".
  // Empty when the rule has no valid list.
  static StringSet domainPatterns(const ValueMap& rule);
  static bool domainPatternsOverlap(std::string_view a, std::string_view b);
  static StringSet stripDomainPrefix(const StringSet& names);

  // xray: only the selected-services routing; none is a rejection.
  static std::optional<TunnelRoutingVerdict> validateXray(const ValueMap& config,
                                                          const ValueMap& inbound);
  static bool validateXrayInbound(const ValueMap& inbound);
  static bool validateXrayDNSServers(const ValueList& servers);
  static bool isXrayAllowedDNSServer(const ValueMap& server);
  static bool isHTTPSResolverURL(std::string_view url);
  static std::optional<StringSet> xrayAIDNSDomains(const ValueList& servers);
  static std::optional<StringSet> xrayFakeDNSDomains(const ValueList& servers);
  static bool hasXrayOutbound(const ValueList& outbounds, std::string_view tag,
                              std::string_view protocol);
  static bool isXrayDNSHijackRule(const ValueMap& rule);
  static bool isXrayResolverBlockRule(const ValueMap& rule);
  static bool isXrayDoTBlockRule(const ValueMap& rule);
  static bool hasXrayResolverBypassBlocks(const ValueList& rules);
  static bool hasXrayLocalDirectRule(const ValueList& rules);
  static std::optional<std::string> xrayProxyTag(const ValueList& rules);
  static bool isAllowedXrayRule(const ValueMap& rule, const std::string& proxyTag);
  static bool validateXrayDomainCoverage(const ValueList& rules, const StringSet& aiDomains,
                                         const std::string& proxyTag);
  static bool validateXrayRuleOrder(const ValueList& rules, const std::string& proxyTag);
  static bool isXrayFinalDirectRule(const ValueList& rules);

  // The built-in lists, built once from the shared routing constants.
  static const StringSet& coreDohHostNames();  // "domain:" form
  static const StringSet& dohHostNames();      // "domain:" form
  static const StringSet& plainDohHostNames();
  static const StringSet& captivePortalNames();  // "domain:" form
  static const StringSet& plainCaptivePortalNames();
  static const StringSet& sharedServiceRoots();
  static const StringSet& publicResolverRanges();
  static const StringSet& privateNetworkRanges();
  static const std::unordered_set<std::int64_t>& blockedResolverPorts();
};

}  // namespace nuvrel::host

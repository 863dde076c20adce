/*
 * Turns a validated profile into the JSON configuration for sing-box, with its digest and mode.
 * render() validates, builds the text, checks its size and hashes it, in that order. The text
 * comes from configurationOf(), which lays out DNS rules, route rules, the tun inbound and two
 * outbounds as a value tree. sing-box acts on the first rule that settles a query or connection,
 * so the order in which rules are pushed is part of their meaning. fitsSizeCap() uses the same
 * text builder on worst-case input, without validation, to tell beforehand whether a selector set
 * can fit.
 */
#include "packages/tunnel_sing_box_adapter/sing_box_configuration_renderer.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/value.h"
#include "packages/routing_constants/routing_constants.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"

namespace nuvrel::app {

namespace {

namespace routing = nuvrel::app::routing;

std::string str(std::string_view value) { return std::string(value); }
std::string str(const QString& value) { return value.toStdString(); }

Value strings(const std::vector<std::string>& values) {
  ValueList list;
  list.reserve(values.size());
  for (const auto& value : values) list.emplace_back(value);
  return list;
}

Value strings(const QStringList& values) {
  ValueList list;
  list.reserve(static_cast<std::size_t>(values.size()));
  for (const auto& value : values) list.emplace_back(value.toStdString());
  return list;
}

// The digest covers the exact text, so sorting keeps it independent of the order in which the
// constants are listed.
std::vector<std::string> sortedPlain(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// One selector kind: the rule key to match on and its names. The kinds stay apart so that each
// gets its own rules.
struct Group {
  const char* key;
  Value list;
};

// Absent transport settings render as empty strings and do not throw; render() rules that case out
// by validating first.
Value proxyOutbound(const TunnelEndpoint& endpoint, const TunnelCredentials& credentials) {
  const std::string server = str(endpoint.server);
  if (endpoint.protocol == TunnelEndpointProtocol::vlessReality) {
    const TunnelRealitySettings reality = endpoint.reality.value_or(TunnelRealitySettings{});
    return ValueMap{
        {"type", "vless"},
        {"tag", str(endpoint.tag)},
        {"server", server},
        {"server_port", endpoint.port},
        {"uuid", str(credentials.uuid())},
        {"flow", "xtls-rprx-vision"},
        {"tls", ValueMap{{"enabled", true},
                         {"insecure", false},
                         {"server_name", str(endpoint.serverName)},
                         {"utls", ValueMap{{"enabled", true}, {"fingerprint", "chrome"}}},
                         {"reality", ValueMap{{"enabled", true},
                                              {"public_key", str(reality.publicKey)},
                                              {"short_id", str(reality.shortId)}}}}},
    };
  }
  const TunnelWebSocketSettings webSocket = endpoint.webSocket.value_or(TunnelWebSocketSettings{});
  return ValueMap{
      {"type", "vless"},
      {"tag", str(endpoint.tag)},
      {"server", server},
      {"server_port", endpoint.port},
      {"uuid", str(credentials.uuid())},
      {"tls",
       ValueMap{{"enabled", true}, {"insecure", false}, {"server_name", str(endpoint.serverName)}}},
      {"transport",
       ValueMap{
           {"type", "ws"}, {"path", str(webSocket.path)}, {"headers", ValueMap{{"Host", server}}}}},
  };
}

// Checks nothing itself. The mode changes just the two "final" entries, for DNS and for routing;
// the rules are the same in both modes.
Value configurationOf(const TunnelProfile& profile, const TunnelCredentials& credentials) {
  const bool full = profile.mode == TunnelRoutingMode::full;
  const QStringList exact = profile.exactHosts();
  const QStringList suffixes = profile.domainSuffixes();
  const std::string host(routing::kConnectivityCheckHost);
  // True when the probe's parent is a proxied suffix. That suffix also covers the probe host,
  // which then needs direct rules of its own ahead of the selector rules.
  const bool connectivity =
      suffixes.contains(QString::fromStdString(str(routing::kConnectivityCheckParent)));
  // The default endpoint avoids calling front() on an empty list, as renderText() can be called
  // without validation.
  const TunnelEndpoint endpoint =
      profile.endpoints.empty() ? TunnelEndpoint{} : profile.endpoints.front();
  const std::string proxyTag = str(endpoint.tag);

  std::vector<Group> groups;
  if (!exact.isEmpty()) groups.push_back({"domain", strings(exact)});
  if (!suffixes.isEmpty()) groups.push_back({"domain_suffix", strings(suffixes)});

  const Value doh = strings(sortedPlain(routing::dohHostNames()));
  std::vector<std::string> portals = sortedPlain(routing::captivePortalNames());
  // The host gets an exact rule below in this case, which takes the place of its suffix entry.
  if (connectivity) std::erase(portals, host);

  ValueList dnsRules;
  dnsRules.push_back(ValueMap{{"query_type", ValueList{"SVCB"}}, {"action", "reject"}});
  dnsRules.push_back(ValueMap{{"domain_suffix", doh}, {"action", "reject"}});
  // Must come before the selector rules: the parent suffix matches this host too and would give it
  // a fake address, while its traffic is meant to leave directly.
  if (connectivity) {
    dnsRules.push_back(ValueMap{
        {"domain", ValueList{host}}, {"action", "route"}, {"server", str(routing::kLocalDnsTag)}});
  }
  // Address queries get a fake address, HTTPS and SVCB queries are refused, and other types go to
  // the resolver behind the proxy. The last rule has no query type and would swallow the first two
  // if it stood earlier. With both selector kinds present this adds six rules.
  for (const auto& group : groups) {
    dnsRules.push_back(ValueMap{{"query_type", ValueList{"A", "AAAA"}},
                                {group.key, group.list},
                                {"action", "route"},
                                {"server", str(routing::kFakeIpDnsTag)}});
    dnsRules.push_back(ValueMap{
        {"query_type", ValueList{"HTTPS", "SVCB"}}, {group.key, group.list}, {"action", "reject"}});
    dnsRules.push_back(ValueMap{
        {group.key, group.list}, {"action", "route"}, {"server", str(routing::kAiDnsTag)}});
  }

  const TunnelDnsPolicy& dns = profile.dns;
  // The DNS-over-HTTPS server is reached through the proxy, but its own name is resolved by the
  // local server, since it could not look itself up. The final server answers what no rule
  // matched: the proxied resolver in full mode, the local one in ai mode.
  ValueMap dnsObject{
      {"servers",
       ValueList{
           ValueMap{{"type", "local"}, {"tag", str(routing::kLocalDnsTag)}},
           ValueMap{{"type", "https"},
                    {"tag", str(routing::kAiDnsTag)},
                    {"server", str(dns.dohServer)},
                    {"server_port", dns.dohPort},
                    {"path", str(dns.dohPath)},
                    {"domain_resolver", str(routing::kLocalDnsTag)},
                    {"detour", proxyTag},
                    {"tls", ValueMap{{"enabled", true},
                                     {"insecure", false},
                                     {"server_name", str(dns.dohServer)}}}},
           ValueMap{{"type", "fakeip"},
                    {"tag", str(routing::kFakeIpDnsTag)},
                    {"inet4_range", str(routing::kFakeIpInet4Range)},
                    {"inet6_range", str(routing::kFakeIpInet6Range)}},
       }},
      {"rules", std::move(dnsRules)},
      {"final", str(full ? routing::kAiDnsTag : routing::kLocalDnsTag)},
      {"strategy", str(routing::kDnsStrategy)},
      {"reverse_mapping", true},
      {"independent_cache", true},
  };

  const std::string tun(routing::kTunnelInboundTag);
  ValueList routeRules;
  // Comes first so that port 53 traffic reaches the DNS rules above. Behind the private-network
  // rule, a query to a resolver on the local network would leave directly and skip them.
  routeRules.push_back(ValueMap{{"inbound", tun}, {"port", 53}, {"action", "hijack-dns"}});
  // Sniffing does not end the matching; it supplies a host name for connections known only by
  // address. The domain rules below depend on it, so it must precede them.
  routeRules.push_back(ValueMap{
      {"inbound", tun}, {"action", "sniff"}, {"sniffer", ValueList{"http", "tls", "quic"}}});
  routeRules.push_back(ValueMap{{"domain_suffix", doh}, {"action", "reject"}});
  ValueList ports;
  for (auto port : routing::blockedResolverPorts()) ports.emplace_back(port);
  // Network, address range and port must all match, so other ports on these addresses fall through
  // to the later rules.
  routeRules.push_back(ValueMap{{"network", ValueList{"tcp", "udp"}},
                                {"ip_cidr", strings(routing::publicResolverRanges())},
                                {"port", std::move(ports)},
                                {"action", "reject"}});
  // Port 853 carries encrypted DNS and is refused for any destination. Standing before the
  // private-network rule, it covers resolvers on the local network as well.
  routeRules.push_back(
      ValueMap{{"network", ValueList{"tcp", "udp"}}, {"port", 853}, {"action", "reject"}});
  routeRules.push_back(ValueMap{{"ip_cidr", strings(routing::privateNetworkRanges())},
                                {"action", "route"},
                                {"outbound", str(routing::kDirectTag)}});
  if (connectivity) {
    routeRules.push_back(ValueMap{
        {"domain", ValueList{host}}, {"action", "route"}, {"outbound", str(routing::kDirectTag)}});
  }
  // Stands before the selector rules and the final outbound, so portal names stay direct in full
  // mode too.
  routeRules.push_back(ValueMap{{"domain_suffix", strings(portals)},
                                {"action", "route"},
                                {"outbound", str(routing::kDirectTag)}});
  // In ai mode these rules are what sends traffic to the proxy, as the rest ends at the direct
  // outbound. In full mode they lead to the same outbound as the final entry.
  for (const auto& group : groups) {
    routeRules.push_back(
        ValueMap{{group.key, group.list}, {"action", "route"}, {"outbound", proxyTag}});
  }

  return ValueMap{
      {"log", ValueMap{{"disabled", true}}},
      {"dns", std::move(dnsObject)},
      {"inbounds", ValueList{ValueMap{
                       {"type", "tun"},
                       {"tag", tun},
                       {"address", ValueList{str(routing::kTunnelInet4Address),
                                             str(routing::kTunnelInet6Address)}},
                       {"auto_route", true},
                       {"strict_route", true},
                       {"stack", str(routing::kTunnelStack)},
                   }}},
      {"outbounds", ValueList{ValueMap{{"type", "direct"}, {"tag", str(routing::kDirectTag)}},
                              proxyOutbound(endpoint, credentials)}},
      {"route",
       ValueMap{
           {"rules", std::move(routeRules)},
           {"final", full ? proxyTag : str(routing::kDirectTag)},
           {"default_domain_resolver", str(routing::kLocalDnsTag)},
           {"auto_detect_interface", true},
       }},
  };
}

// The longest name the validator admits: 253 bytes in four labels.
QString longestHostName() {
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253.
  const QString label(63, QLatin1Char('a'));
  return label + QLatin1Char('.') + label + QLatin1Char('.') + label + QLatin1Char('.') +
         QString(61, QLatin1Char('a'));
}

}  // namespace

// Throws on an invalid profile before any text is built. A text of exactly the maximum size
// passes, and the digest is taken over the very bytes that are returned.
RenderedTunnelConfiguration SingBoxConfigurationRenderer::render(
    const TunnelProfile& profile, const TunnelCredentials& credentials) {
  TunnelProfileValidator::validate(profile, credentials);
  std::string text = renderText(profile, credentials);
  if (text.size() > routing::kMaxConfigurationBytes) throw RenderTooLarge();
  std::string hash = digest(text);
  return RenderedTunnelConfiguration{std::move(text), std::move(hash), profile.mode};
}

std::string SingBoxConfigurationRenderer::renderText(const TunnelProfile& profile,
                                                     const TunnelCredentials& credentials) {
  return writeJson(configurationOf(profile, credentials), JsonStyle::Compact);
}

std::string SingBoxConfigurationRenderer::digest(std::string_view configJson) {
  return sha256Hex(configJson);
}

// Renders both protocols in both modes, four texts at most, and stops at the first that exceeds
// the cap. Other variable fields are set to their greatest permitted length, so the answer depends
// on the given selectors.
bool SingBoxConfigurationRenderer::fitsSizeCap(const QStringList& exactHosts,
                                               const QStringList& domainSuffixes) {
  const QString longest = longestHostName();
  TunnelProfile profile;
  profile.routing.selectedPackIds = {QStringLiteral("worst-case")};
  // One rule can hold the whole set, because the renderer sees only the merged lists. Pack ids do
  // not appear in the text, so their length is irrelevant.
  profile.routing.rules = {{QStringLiteral("worst-case"), exactHosts, domainSuffixes, {}}};
  profile.dns.dohServer = longest;
  profile.dns.dohPort = 65535;
  profile.dns.dohPath = QLatin1Char('/') + QString(127, QLatin1Char('a'));
  const TunnelCredentials credentials(QStringLiteral("ffffffff-ffff-4fff-bfff-ffffffffffff"));
  // 32 bytes take 43 characters of unpadded base64url, and eight hex pairs take 16. The port has
  // five digits, the most a valid one can have.
  const TunnelEndpoint reality{
      QStringLiteral("proxy"),
      TunnelEndpointProtocol::vlessReality,
      longest,
      65535,
      longest,
      TunnelRealitySettings{QString(43, QLatin1Char('A')), QString(16, QLatin1Char('f'))},
      std::nullopt};
  // The port stays at 443, the one value the validator accepts for this protocol. The path has the
  // full 128 characters.
  const TunnelEndpoint webSocket{
      QStringLiteral("proxy"),
      TunnelEndpointProtocol::vlessWsTls,
      longest,
      443,
      longest,
      std::nullopt,
      TunnelWebSocketSettings{QLatin1Char('/') + QString(127, QLatin1Char('a'))}};
  for (const auto& endpoint : {reality, webSocket}) {
    // The modes write different tags as final server and outbound, so their texts can differ in
    // length and both are measured.
    for (auto mode : {TunnelRoutingMode::ai, TunnelRoutingMode::full}) {
      const std::string text =
          renderText(profile.withEndpoint(endpoint).withMode(mode), credentials);
      if (text.size() > routing::kMaxConfigurationBytes) return false;
    }
  }
  return true;
}

}  // namespace nuvrel::app

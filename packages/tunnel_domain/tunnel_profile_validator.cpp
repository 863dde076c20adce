/*
 * Decides whether a profile and its credentials may be rendered, by running fixed checks in order
 * and throwing at the first that fails. The small predicates judge single texts, and require()
 * turns a false result into a TunnelProfileInvalid that carries a rule name. The record is checked
 * first, then the selectors merged from its routing rules, which are rewritten as patterns and
 * compared with the shared roots, captive-portal names and DNS-over-HTTPS names. Some checks guard
 * later ones against reading an absent element, so their order matters. No state is kept between
 * calls.
 */
#include "packages/tunnel_domain/tunnel_profile_validator.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "base/encoding.h"
#include "packages/routing_constants/domain_pattern.h"
#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::app {

namespace {

namespace routing = nuvrel::app::routing;

// Takes a fixed rule name, not the offending value, so a hostname or user id does not reach the
// exception.
[[noreturn]] void refuse(const char* reason) {
  throw TunnelProfileInvalid(QString::fromLatin1(reason));
}

void require(bool condition, const char* reason) {
  if (!condition) refuse(reason);
}

bool matches(const QRegularExpression& pattern, const QString& text) {
  return pattern.match(text).hasMatch();
}

// Accepts 2 to 32 characters, as the first and last are matched apart from the up to 30 between
// them: "ab" passes, while "a" and "ab-" do not.
bool isPackId(const QString& id) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[a-z][a-z0-9-]{0,30}[a-z0-9]")));
  return matches(pattern, id);
}

bool isShortId(const QString& id) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("(?:[0-9a-f]{2}){1,8}")));
  return matches(pattern, id);
}

// Splitting "/a/../b" gives "", "a", ".." and "b", and the third is refused. The empty segments
// from a leading or trailing slash are allowed; a double slash is caught before the split.
bool hasCleanSegments(const QString& path) {
  if (path.contains(QLatin1String("//"))) return false;
  for (const auto& segment : path.split(QLatin1Char('/'))) {
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  }
  return true;
}

// Needs at least one character after the slash, so "/" alone is refused here although isDohPath
// accepts it. The longest path is 128 characters.
bool isTransportPath(const QString& path) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("/[A-Za-z0-9._~/-]{1,127}")));
  return matches(pattern, path) && hasCleanSegments(path);
}

bool isDohPath(const QString& path) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("/[A-Za-z0-9._~/-]{0,127}")));
  return matches(pattern, path) && hasCleanSegments(path);
}

// Position 14 is the version digit and position 19 the variant digit. The canonical check must run
// first, because at() needs both positions to exist.
bool isUuidV4(const QString& uuid) {
  if (!isCanonicalUuid(uuid)) return false;
  const QChar variant = uuid.at(19);
  return uuid.at(14) == QLatin1Char('4') && QStringLiteral("89ab").contains(variant);
}

QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

bool isPort(int port) { return port >= 1 && port <= 65535; }

void validateEndpoint(const TunnelEndpoint& endpoint) {
  require(endpoint.tag == QLatin1String("proxy"), "profile.endpoint_tag");
  require(TunnelProfileValidator::isValidServerHostname(endpoint.server),
          "profile.endpoint_server");
  require(TunnelProfileValidator::isValidServerHostname(endpoint.serverName),
          "profile.endpoint_server_name");
  require(isPort(endpoint.port), "profile.endpoint_port");
  switch (endpoint.protocol) {
    case TunnelEndpointProtocol::vlessReality:
      // Must precede the next check, which dereferences the reality settings; require() throws
      // when they are absent.
      require(endpoint.reality.has_value() && !endpoint.webSocket.has_value(),
              "profile.endpoint_transport");
      require(base64UrlDecode(endpoint.reality->publicKey, 32).has_value() &&
                  isShortId(endpoint.reality->shortId),
              "profile.endpoint_reality");
      break;
    case TunnelEndpointProtocol::vlessWsTls:
      require(endpoint.webSocket.has_value() && !endpoint.reality.has_value(),
              "profile.endpoint_transport");
      require(endpoint.port == 443, "profile.endpoint_port");
      // The renderer takes the TLS server name from serverName and the Host header from server, so
      // this equality keeps the two in agreement.
      require(endpoint.serverName == endpoint.server, "profile.endpoint_server_name");
      require(isTransportPath(endpoint.webSocket->path), "profile.endpoint_websocket");
      break;
  }
}

void validateRoutingPolicy(const TunnelRoutingPolicy& routing) {
  require(routing.catalogRevision >= 1, "profile.routing_revision");
  const QStringList& packs = routing.selectedPackIds;
  // Finding no neighbours with !(a < b) means the ids are strictly ascending, so one pass refuses
  // both disorder and repeats: {"ai", "ai"} and {"b1", "a1"} both fail. An empty list passes.
  require(
      std::all_of(packs.begin(), packs.end(), isPackId) &&
          std::adjacent_find(packs.begin(), packs.end(),
                             [](const auto& a, const auto& b) { return !(a < b); }) == packs.end(),
      "profile.routing_packs");
  // A rule must belong to a selected pack, but a selected pack need not have a rule.
  for (const auto& rule : routing.rules) {
    require(packs.contains(rule.packId) && rule.action == TunnelRouteAction::proxy,
            "profile.routing_rule");
  }
}

void validateSelectors(const QStringList& names, const char* countReason) {
  require(names.size() <= static_cast<qsizetype>(routing::kMaxDomainListEntries), countReason);
  for (const auto& name : names) {
    require(routing::isDomainName(name.toStdString()), "profile.selector_invalid");
  }
}

// "=" + name for exact hosts, the bare name for suffixes: the routing contract's patterns.
std::vector<std::string> patternsOf(const QStringList& exact, const QStringList& suffixes) {
  std::vector<std::string> patterns;
  patterns.reserve(static_cast<std::size_t>(exact.size() + suffixes.size()));
  // Appending to a prefix string rather than "=" + temporary: GCC 12 at -O3 reports a bogus
  // overlapping copy (-Wrestrict) for the latter.
  for (const auto& host : exact) patterns.push_back(std::string("=").append(host.toStdString()));
  for (const auto& suffix : suffixes) patterns.push_back(suffix.toStdString());
  return patterns;
}

}  // namespace

// The dot requirement adds the second label: "localhost" is refused even if it is a valid domain
// name.
bool TunnelProfileValidator::isValidServerHostname(const QString& host) {
  const std::string name = host.toStdString();
  return routing::isDomainName(name) && name.find('.') != std::string::npos;
}

void TunnelProfileValidator::validate(const TunnelProfile& profile,
                                      const TunnelCredentials& credentials) {
  // 1. Record rules.
  require(profile.schemaVersion == 1, "profile.schema_version");
  // Guards front() on the next line, which is undefined for an empty vector.
  require(profile.endpoints.size() == 1, "profile.endpoint_count");
  validateEndpoint(profile.endpoints.front());
  require(isUuidV4(credentials.uuid()), "profile.credentials");
  validateRoutingPolicy(profile.routing);
  require(profile.fallback.aiFailureMode == QLatin1String("closed"), "profile.fallback");
  require(profile.telemetry.engineLogDisabled, "profile.telemetry");
  const TunnelDnsPolicy& dns = profile.dns;
  // The renderer writes these three values from the constants and not from the profile, so a
  // differing profile would otherwise be overridden silently.
  require(dns.strategy == text(routing::kDnsStrategy) &&
              dns.fakeIpv4Range == text(routing::kFakeIpInet4Range) &&
              dns.fakeIpv6Range == text(routing::kFakeIpInet6Range),
          "profile.dns_fixed");

  // 2. Selectors.
  const QStringList exact = profile.exactHosts();
  const QStringList suffixes = profile.domainSuffixes();
  validateSelectors(exact, "profile.selector_count");
  validateSelectors(suffixes, "profile.selector_count");
  // Holds in full mode too: a profile without selectors is refused whatever its mode.
  require(!exact.isEmpty() || !suffixes.isEmpty(), "profile.selector_count");

  // 3. A shared root as a proxied suffix would take other services' traffic along.
  for (const auto& root : routing::sharedServiceRoots()) {
    // Looks at suffixes alone; the same name as an exact host is not refused by this step.
    require(!suffixes.contains(QString::fromStdString(root)), "profile.shared_service_root");
  }

  // 4. Captive-portal probes and local names must leave directly; only the parent of the
  // connectivity probe may be proxied, with the probe itself kept direct by its own rule.
  const std::string host(routing::kConnectivityCheckHost);
  const std::string parent(routing::kConnectivityCheckParent);
  const std::vector<std::string> patterns = patternsOf(exact, suffixes);
  for (const auto& pattern : patterns) {
    for (const auto& portal : routing::captivePortalNames()) {
      if (!routing::domainPatternsOverlap(pattern, portal)) continue;
      // The exemption needs the bare parent suffix. An exact-host pattern starts with "=", so it
      // cannot equal the parent and any overlap it has is refused.
      require(pattern == parent && portal == host, "profile.captive_portal_overlap");
    }
  }

  // 5. Keeps the refusals of DNS-over-HTTPS names effective.
  for (const auto& pattern : patterns) {
    for (const auto& doh : routing::dohHostNames()) {
      require(!routing::domainPatternsOverlap(pattern, doh), "profile.doh_overlap");
    }
  }

  // 6. The resolver the proxy reaches.
  require(isValidServerHostname(dns.dohServer) && isPort(dns.dohPort) && isDohPath(dns.dohPath),
          "profile.dns_resolver");
}

}  // namespace nuvrel::app

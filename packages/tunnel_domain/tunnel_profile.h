#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

enum class TunnelEndpointProtocol { vlessReality, vlessWsTls };

// "vless_reality" / "vless_ws_tls".
QString nameOf(TunnelEndpointProtocol value);
std::optional<TunnelEndpointProtocol> tunnelEndpointProtocolFromName(const QString& name);

struct TunnelRealitySettings {
  QString publicKey;  // unpadded base64url of 32 bytes
  QString shortId;    // 1 to 8 lower-case hex byte pairs
  friend bool operator==(const TunnelRealitySettings&, const TunnelRealitySettings&) = default;
};

struct TunnelWebSocketSettings {
  QString path;
  friend bool operator==(const TunnelWebSocketSettings&, const TunnelWebSocketSettings&) = default;
};

struct TunnelEndpoint {
  QString tag = QStringLiteral("proxy");
  TunnelEndpointProtocol protocol = TunnelEndpointProtocol::vlessReality;
  QString server;
  int port = 443;
  QString serverName;
  std::optional<TunnelRealitySettings> reality;      // vless_reality only
  std::optional<TunnelWebSocketSettings> webSocket;  // vless_ws_tls only
  friend bool operator==(const TunnelEndpoint&, const TunnelEndpoint&) = default;
};

enum class TunnelRouteAction { proxy };

struct TunnelRouteRule {
  QString packId;
  QStringList exactHosts;
  QStringList domainSuffixes;
  TunnelRouteAction action = TunnelRouteAction::proxy;
  friend bool operator==(const TunnelRouteRule&, const TunnelRouteRule&) = default;
};

struct TunnelRoutingPolicy {
  std::int64_t catalogRevision = 1;
  QStringList selectedPackIds;  // sorted and distinct
  std::vector<TunnelRouteRule> rules;
  friend bool operator==(const TunnelRoutingPolicy&, const TunnelRoutingPolicy&) = default;
};

struct TunnelDnsPolicy {
  QString dohServer;
  int dohPort = 443;
  QString dohPath = QStringLiteral("/dns-query");
  QString strategy = QStringLiteral("ipv4_only");
  QString fakeIpv4Range = QStringLiteral("198.19.0.0/16");
  QString fakeIpv6Range = QStringLiteral("fdfe:dcba:9876:1::/64");
  friend bool operator==(const TunnelDnsPolicy&, const TunnelDnsPolicy&) = default;
};

struct TunnelFallbackPolicy {
  QString aiFailureMode = QStringLiteral("closed");
  friend bool operator==(const TunnelFallbackPolicy&, const TunnelFallbackPolicy&) = default;
};

struct TunnelTelemetryPolicy {
  bool engineLogDisabled = true;
  friend bool operator==(const TunnelTelemetryPolicy&, const TunnelTelemetryPolicy&) = default;
};

// The engine-neutral description of one tunnel. Only TunnelProfileValidator decides whether a
// profile may be rendered; building one checks nothing.
struct TunnelProfile {
  int schemaVersion = 1;
  TunnelRoutingMode mode = TunnelRoutingMode::ai;
  std::vector<TunnelEndpoint> endpoints;
  TunnelRoutingPolicy routing;
  TunnelDnsPolicy dns;
  TunnelFallbackPolicy fallback;
  TunnelTelemetryPolicy telemetry;

  TunnelProfile withMode(TunnelRoutingMode value) const;
  TunnelProfile withRouting(TunnelRoutingPolicy value) const;
  TunnelProfile withEndpoint(TunnelEndpoint value) const;

  // Sorted distinct union of all rules' selectors.
  QStringList exactHosts() const;
  QStringList domainSuffixes() const;

  friend bool operator==(const TunnelProfile&, const TunnelProfile&) = default;
};

// The VLESS user id of the connection; kept apart from the profile and never part of any text
// form or log line.
class TunnelCredentials {
 public:
  explicit TunnelCredentials(QString uuid) : uuid_(std::move(uuid)) {}
  const QString& uuid() const noexcept { return uuid_; }
  friend bool operator==(const TunnelCredentials&, const TunnelCredentials&) = default;

 private:
  QString uuid_;
};

}  // namespace nuvrel::app

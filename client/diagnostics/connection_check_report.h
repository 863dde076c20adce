#pragma once

#include <QString>
#include <QUrl>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/diagnostics/connection_check_snapshot_reader.h"
#include "client/diagnostics/vpn_path_probe.h"

namespace nuvrel::app {

// The websites whose reachability the check measures, in their order.
enum class ConnectionSite {
  kGoogle,
  kYoutube,
  kInstagram,
  kThreads,
  kBaidu,
  kTaobao,
  kBilibili,
  kWechat
};

inline constexpr std::array<ConnectionSite, 8> kConnectionSites = {
    ConnectionSite::kGoogle,   ConnectionSite::kYoutube, ConnectionSite::kInstagram,
    ConnectionSite::kThreads,  ConnectionSite::kBaidu,   ConnectionSite::kTaobao,
    ConnectionSite::kBilibili, ConnectionSite::kWechat};

// "google", "youtube", ...
QString connectionSiteName(ConnectionSite site);
bool connectionSiteMainland(ConnectionSite site);

// One probe's outcome: "ok" or a "diagnostic." code, and the status when one was answered.
struct ConnectionCheckResult {
  QString code = QStringLiteral("ok");
  std::optional<int> httpStatus;

  friend bool operator==(const ConnectionCheckResult&, const ConnectionCheckResult&) = default;
};

struct SiteReachability {
  ConnectionSite site = ConnectionSite::kGoogle;
  // None when the site could not be reached.
  std::optional<std::int64_t> latencyMs;

  friend bool operator==(const SiteReachability&, const SiteReachability&) = default;
};

// Where a trace page says a request left from.
struct AiEgressLocation {
  QString country;
  std::optional<QString> colo;

  // The "loc" and "colo" lines of a trace page; none unless exactly one usable "loc" line.
  static std::optional<AiEgressLocation> parse(const QString& text);
  QString toString() const;

  friend bool operator==(const AiEgressLocation&, const AiEgressLocation&) = default;
};

struct ConnectionCheckReport {
  ConnectionCheckSnapshot snapshot;
  ConnectionCheckResult controlPlane;
  ConnectionCheckResult ai;
  ConnectionCheckResult claude;
  std::optional<AiEgressLocation> aiLocation;
  std::optional<AiEgressLocation> claudeLocation;
  std::optional<AiEgressLocation> generalLocation;
  std::vector<SiteReachability> sites;
  VpnPathCheckResult vpnPath;

  friend bool operator==(const ConnectionCheckReport&, const ConnectionCheckReport&) = default;
};

// The fixed outside services the check probes; tests point every one at loopback.
struct ConnectionCheckTargets {
  QUrl ai;
  QUrl claude;
  QUrl aiTrace;
  QUrl claudeTrace;
  QUrl generalTrace;
  // In kConnectionSites order.
  std::array<QUrl, 8> sites;

  static const ConnectionCheckTargets& defaults();
  QUrl site(ConnectionSite which) const { return sites[static_cast<std::size_t>(which)]; }
};

}  // namespace nuvrel::app

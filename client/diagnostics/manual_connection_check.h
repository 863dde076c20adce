#pragma once

#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "client/diagnostics/connection_check_report.h"
#include "client/diagnostics/connection_check_snapshot_reader.h"
#include "client/diagnostics/connection_check_transport.h"
#include "client/diagnostics/vpn_path_probe.h"

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::app {

class ConnectionEvents;

struct ManualConnectionCheckSettings {
  // The runtime environment's control-plane origin; http is accepted on loopback only in
  // development.
  QUrl controlPlaneOrigin;
  bool development = false;
  std::shared_ptr<ConnectionCheckSnapshotReader> snapshotReader;
  // MethodChannelVpnPathProbe::run and cancel in the product.
  std::function<Future<std::optional<VpnProbeReply>>()> vpnPathProbe;
  std::function<void()> cancelProbe;
  bool skipSitesUnlessDisconnected = false;
  // Default: a new IoConnectionCheckTransport each.
  std::function<std::shared_ptr<ConnectionCheckTransport>()> transportFactory;
  std::function<std::shared_ptr<ConnectionTraceTransport>()> traceTransportFactory;
  ConnectionCheckTargets targets = ConnectionCheckTargets::defaults();
  // Defaults: ConnectionEvents::instance() and its scheduler.
  ConnectionEvents* events = nullptr;
};

// Whether the service and the AI services can be reached and traffic really goes through the
// tunnel: a snapshot, three probes in turn, then traces, sites and the VPN path together,
// all within 26 s and cancellable at any moment. Never sends credentials; every step is one
// event of one "check" attempt.
class ManualConnectionCheck {
 public:
  static constexpr std::chrono::milliseconds kDnsLimit{3000};
  static constexpr std::chrono::milliseconds kHttpsLimit{5000};
  static constexpr std::chrono::milliseconds kRunLimit{26000};
  static constexpr std::chrono::milliseconds kTraceLimit{4000};
  static constexpr std::chrono::milliseconds kSiteLimit{5000};
  static constexpr std::chrono::milliseconds kVpnPathLimit{8000};

  // Throws ArgumentError when the origin is not a usable control-plane origin.
  explicit ManualConnectionCheck(ManualConnectionCheckSettings settings);
  ~ManualConnectionCheck();
  ManualConnectionCheck(const ManualConnectionCheck&) = delete;
  ManualConnectionCheck& operator=(const ManualConnectionCheck&) = delete;

  // Joins the run in flight, else starts one.
  Future<ConnectionCheckReport> run();
  // Cancels the run in flight (its report then says cancelled) and the path probe.
  void cancel();
  bool running() const;

  const QUrl& healthUri() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace nuvrel::app

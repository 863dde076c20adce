#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/value.h"
#include "embedder/method_channel.h"

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::app {

// A probe's raw reply and the node name read when it started.
struct VpnProbeReply {
  Value reply;
  std::optional<QString> nodeName;
};

enum class VpnPathStatus {
  kDisconnected,
  kConfirmed,
  kFailed,
  kTimedOut,
  kUnavailable,
  kChanged,
  kCancelled,
};

struct VpnPathCheckResult {
  VpnPathStatus status = VpnPathStatus::kUnavailable;
  std::optional<std::int64_t> durationMs;
  QString egressMatch = QStringLiteral("unknown");
  std::optional<QString> nodeName;

  // Every reply that cannot be trusted.
  static VpnPathCheckResult unavailable() { return {}; }
  // The host's probe reply checked strictly; any other shape is unavailable().
  static VpnPathCheckResult fromNative(const Value& value,
                                       std::optional<QString> nodeName = std::nullopt);

  friend bool operator==(const VpnPathCheckResult&, const VpnPathCheckResult&) = default;
};

// The only body the direct probe accepts: one object of the five keys, each written once in
// the raw text (a parser would merge duplicates silently), with the nonce sent.
bool validDirectProbeBody(const QString& body, const QString& nonce);

struct DirectProbeOptions {
  // Default: Scheduler::defaultScheduler().
  Scheduler* scheduler = nullptr;
  // Default trust unless set (tests: the loopback server's certificate).
  std::optional<QSslConfiguration> tls;
};

// Asks the control plane over the ordinary network whether the node's probe endpoint is
// healthy. Anything but https answers false without a request; an unexpected answer is false;
// a network failure or time-out propagates.
Future<bool> directVpnProbeEndpointHealthy(QUrl origin, QString nodeId,
                                           DirectProbeOptions options = {});

// The VPN path probe through the host over the authentication channel: at most one probe in
// flight, a cancelled one settled (or given up on) before the next is sent.
class MethodChannelVpnPathProbe {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/auth";
  static constexpr std::chrono::milliseconds kProbeLimit{8000};

  struct Settings {
    QUrl origin;
    std::function<Future<std::optional<QString>>()> currentNodeId;
    std::function<Future<std::optional<QString>>()> currentNodeName;
    // Default: directVpnProbeEndpointHealthy(origin, nodeId).
    std::function<Future<bool>(QString nodeId)> directProbe;
    // Default: Scheduler::defaultScheduler().
    Scheduler* scheduler = nullptr;
  };

  MethodChannelVpnPathProbe(MethodChannel channel, Settings settings);

  // None when no probe was sent (no node, not https, another probe in flight, or cancelled
  // while waiting). Fails on a channel failure or after 8 s.
  Future<std::optional<VpnProbeReply>> run();
  // Abandons the probe in flight and tells the host.
  void cancel();
  // True for a confirmed path; false for a failed path to a healthy node; else none.
  Future<std::optional<bool>> reachable();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nuvrel::app

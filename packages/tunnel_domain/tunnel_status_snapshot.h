#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "base/value.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

// The host's attested tunnel status ("readStatus" on the tunnel channel).
struct TunnelStatusSnapshot {
  TunnelStatus status = TunnelStatus::disconnected;
  bool isInactive = true;
  std::optional<QString> engineVersion;
  std::optional<std::int64_t> footprintBytes;
  bool trafficAvailable = false;
  std::optional<QString> engineId;
  // Only a well-formed digest (64 lower-case hex) and only "ai" or "full" are kept; anything
  // else reads as none, which the engine treats as unverified.
  std::optional<QString> configurationDigest;
  std::optional<TunnelRoutingMode> routingMode;
  std::optional<std::int64_t> uplinkBytes;
  std::optional<std::int64_t> downlinkBytes;
  std::optional<std::int64_t> startedAtMilliseconds;

  // Strict: keys within the reply's set, each of its type, counters >= 0, "status" required.
  // An unknown status name reads as failed. Throws TunnelEngineException
  // "native.status_failed" otherwise.
  static TunnelStatusSnapshot fromChannel(const Value& reply);

  friend bool operator==(const TunnelStatusSnapshot&, const TunnelStatusSnapshot&) = default;
};

// One change of the engine's status; the code is set only when the engine itself stopped a
// connection it could not verify.
struct TunnelStatusChange {
  TunnelStatus status = TunnelStatus::disconnected;
  std::optional<QString> failureCode;
  friend bool operator==(const TunnelStatusChange&, const TunnelStatusChange&) = default;
};

}  // namespace nuvrel::app

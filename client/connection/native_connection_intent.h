#pragma once

#include <QString>
#include <cstdint>

#include "base/value.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

// The identity of one native connection, sent with every native channel call.
struct NativeConnectionIntent {
  QString requestId;
  QString tenantId;
  QString userId;
  QString sessionId;
  QString operationId;
  QString deviceId;
  QString nodeId;
  TunnelRoutingMode mode = TunnelRoutingMode::ai;
  std::int64_t generation = 1;
  std::int64_t configurationRevision = 1;

  // Whether the host would accept it: the request id's form, lower-case UUIDs, a user id of
  // 1 to 256 UTF-8 bytes, and both integers within 1 to 2147483647.
  bool isValid() const;
  // The ten keys, integers as 64-bit integers.
  Value toChannel() const;
  // Strict: exactly the ten keys, each of its type and rule; none otherwise.
  static std::optional<NativeConnectionIntent> fromChannel(const Value& value);

  friend bool operator==(const NativeConnectionIntent&, const NativeConnectionIntent&) = default;
};

// The host's install record as the journal and the retirement queue answer it.
struct NativeInstallRecord {
  bool materialReady = false;
  bool stopRequested = false;
  NativeConnectionIntent intent;
  friend bool operator==(const NativeInstallRecord&, const NativeInstallRecord&) = default;
};

}  // namespace nuvrel::app

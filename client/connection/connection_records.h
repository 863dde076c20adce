#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "client/diagnostics/connection_events.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

struct NativeLatencyEndpoint {
  QString host;
  int port = 0;
  friend bool operator==(const NativeLatencyEndpoint&, const NativeLatencyEndpoint&) = default;
};

// A node of the public list, offered before a device exists.
struct GuestNodeSummary {
  QString nodeId;
  QString displayName;
  QString region;
  // Distinct, in the service's order.
  std::vector<TunnelRoutingMode> modes;
  bool selectable = false;
  std::optional<QString> reason;

  bool supports(TunnelRoutingMode mode) const;
  friend bool operator==(const GuestNodeSummary&, const GuestNodeSummary&) = default;
};

struct GuestNodeInventory {
  std::vector<GuestNodeSummary> nodes;
  std::optional<QString> suggestedNodeId;
  const GuestNodeSummary* find(const QString& nodeId) const;
  friend bool operator==(const GuestNodeInventory&, const GuestNodeInventory&) = default;
};

// A node this device may connect to.
struct NativeNodeSummary {
  QString nodeId;
  QString displayName;
  QString region;
  std::optional<QString> reason;
  std::int64_t configurationRevision = 1;
  std::vector<TunnelRoutingMode> modes;
  bool selectable = false;
  std::optional<NativeLatencyEndpoint> latencyProbe;

  bool supports(TunnelRoutingMode mode) const;
  friend bool operator==(const NativeNodeSummary&, const NativeNodeSummary&) = default;
};

struct NativeNodeInventory {
  std::vector<NativeNodeSummary> nodes;
  std::optional<QString> suggestedNodeId;
  const NativeNodeSummary* find(const QString& nodeId) const;
  friend bool operator==(const NativeNodeInventory&, const NativeNodeInventory&) = default;
};

// The device as the service knows it, with the node chosen for the next connect. Each load
// gives a new object: holders compare enrollments by identity.
struct NativeDeviceEnrollment {
  QString deviceId;
  std::optional<NativeNodeSummary> selectedNode;
  std::vector<NativeNodeSummary> nodes;
  std::optional<QString> suggestedNodeId;
};

using SharedEnrollment = std::shared_ptr<const NativeDeviceEnrollment>;

EnrollmentDiagnostics enrollmentDiagnostics(const NativeDeviceEnrollment& enrollment);
EnrollmentDiagnostics enrollmentDiagnostics(const SharedEnrollment& enrollment);

struct ConnectionNodeAddress {
  QString hostname;
  int port = 0;
  friend bool operator==(const ConnectionNodeAddress&, const ConnectionNodeAddress&) = default;
};

struct RealityTransport {
  QString publicKey;
  QString serverName;
  QString shortId;
  friend bool operator==(const RealityTransport&, const RealityTransport&) = default;
};

struct WebSocketTransport {
  QString host;
  QString serverName;
  int port = 443;
  QString path;
  friend bool operator==(const WebSocketTransport&, const WebSocketTransport&) = default;
};

// The service's answer to a prepared connection. The credential is reachable only through
// credential(); the text form leaves it out.
class ConnectionConfiguration {
 public:
  ConnectionConfiguration(QString operationId, std::int64_t generation,
                          std::int64_t configurationRevision, QString nodeId,
                          TunnelRoutingMode mode, ConnectionNodeAddress node,
                          std::variant<RealityTransport, WebSocketTransport> transport,
                          QString credential);

  const QString& operationId() const noexcept { return operationId_; }
  std::int64_t generation() const noexcept { return generation_; }
  std::int64_t configurationRevision() const noexcept { return configurationRevision_; }
  const QString& nodeId() const noexcept { return nodeId_; }
  TunnelRoutingMode mode() const noexcept { return mode_; }
  const ConnectionNodeAddress& node() const noexcept { return node_; }
  const std::variant<RealityTransport, WebSocketTransport>& transport() const noexcept {
    return transport_;
  }
  const QString& credential() const noexcept { return credential_; }

  QString toString() const;
  friend bool operator==(const ConnectionConfiguration&, const ConnectionConfiguration&) = default;

 private:
  QString operationId_;
  std::int64_t generation_;
  std::int64_t configurationRevision_;
  QString nodeId_;
  TunnelRoutingMode mode_;
  ConnectionNodeAddress node_;
  std::variant<RealityTransport, WebSocketTransport> transport_;
  QString credential_;
};

// The stored session as the connection engine needs it; the composition root adapts the
// secure store's session to it.
struct ConnectionSession {
  QString userId;
  QString idToken;
  QString refreshToken;
  friend bool operator==(const ConnectionSession&, const ConnectionSession&) = default;
};

// The tenant and session ids carried in a native session token.
struct SessionTokenKey {
  QString tenantId;
  QString sessionId;
  QString text() const { return tenantId + QLatin1Char('.') + sessionId; }
  friend bool operator==(const SessionTokenKey&, const SessionTokenKey&) = default;
};

// The key of the session's token (the identity token when it is opaque, "n3.", else the
// refresh token), or none when the token has no key.
std::optional<SessionTokenKey> sessionTokenKey(const ConnectionSession& session);

// 8-4-4-4-12 lower-case hexadecimal digits, any version.
bool isLowerCaseUuid(const QString& text);
// The same with version 4 and the RFC 4122 variant.
bool isLowerCaseUuidV4(const QString& text);

// The account a request belongs to: idempotency keys are never shared between two.
struct AccountScope {
  QString tenantId;
  QString userId;
  friend bool operator==(const AccountScope&, const AccountScope&) = default;
};

}  // namespace nuvrel::app

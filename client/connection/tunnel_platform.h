#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "packages/tunnel_domain/tunnel_enums.h"
#include "packages/tunnel_domain/tunnel_status_snapshot.h"

namespace nuvrel::app {

// One event of the tunnel stream: the attested status and the system's own.
struct TunnelEvent {
  TunnelStatus status = TunnelStatus::disconnected;
  TunnelStatus osStatus = TunnelStatus::disconnected;
  friend bool operator==(const TunnelEvent&, const TunnelEvent&) = default;
};

// The host's tunnel operations as the engine and the tunnel control need them. Failures are
// TunnelEngineException with the host's code unless a method says otherwise.
class TunnelPlatform {
 public:
  using EventCallback = std::function<void(const TunnelEvent&)>;

  virtual ~TunnelPlatform() = default;

  // "completed", "approvalRequired" or "rebootRequired".
  virtual Future<QString> installExtension() = 0;
  virtual Future<SystemExtensionStatus> readExtensionStatus() = 0;
  virtual Future<void> openExtensionSettings() = 0;
  // "native.status_unavailable" when the host cannot be asked, "native.status_failed" for a
  // malformed answer.
  virtual Future<TunnelStatusSnapshot> readStatus() = 0;
  // The system's status name; StateError "Diagnostic OS status unavailable" otherwise.
  virtual Future<QString> readDiagnosticStatus() = 0;
  // Completes once the host confirmed the start; a "vpn.conflict" keeps the host's message.
  virtual Future<void> startTunnel(QString configJson) = 0;
  virtual Future<void> stop() = 0;
  [[nodiscard]] virtual Subscription events(EventCallback onEvent) = 0;
  // Always none in this system: the host keeps no recovery metadata for the application.
  virtual Future<std::optional<QString>> readRecoveryMetadata() = 0;
  // Failures are ignored.
  virtual Future<void> markManualStop() = 0;
};

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <optional>

#include <functional>
#include "base/async/future.h"
#include "base/async/subscription.h"
#include "packages/tunnel_domain/tunnel_enums.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "packages/tunnel_domain/tunnel_profile.h"
#include "packages/tunnel_domain/tunnel_status_snapshot.h"

namespace nuvrel::app {

// What the tunnel engine and the tunnel repository both offer; the repository exists so that
// the tunnel control holder can be tested over a fake.
class TunnelOperations {
 public:
  using StatusCallback = std::function<void(const TunnelStatusChange&)>;

  virtual ~TunnelOperations() = default;

  virtual TunnelStatus status() const = 0;
  [[nodiscard]] virtual Subscription statusChanges(StatusCallback onChange) = 0;
  // Completes once the started tunnel is verified.
  virtual Future<void> start(TunnelProfile profile) = 0;
  virtual Future<void> stop(bool pauseOnly = false) = 0;
  // True when a running tunnel matches, false when it does not, none when it cannot be read.
  virtual Future<std::optional<bool>> adoptNativeConnection(TunnelRoutingMode mode,
                                                            QString digest) = 0;
  virtual Future<void> verifyStarted(TunnelRoutingMode mode, QString digest) = 0;
  virtual Future<TunnelStatusSnapshot> readStatus() = 0;
  virtual bool isTunnelActive() const = 0;
  virtual Future<void> handleSystemEvent(TunnelSystemEvent event) = 0;
};

// The engine that renders, starts, verifies and stops the tunnel.
class TunnelEngine : public TunnelOperations {};

// What the tunnel control holder uses.
class TunnelRepository : public TunnelOperations {};

}  // namespace nuvrel::app

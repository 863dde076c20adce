#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/async/broadcast_stream.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "client/connection/product_configuration_attestation.h"
#include "client/connection/tunnel_platform.h"
#include "packages/tunnel_application/tunnel_engine.h"

namespace nuvrel::app {

// Renders the configuration of a profile, starts the tunnel (through the native connection
// runtime when it is given its hooks, else on the tunnel channel), and trusts it only once the
// host attests the very digest and mode that were rendered.
class MacOsSingBoxTunnelEngine final : public TunnelEngine {
 public:
  struct NativeStartRequest {
    std::string configJson;
    std::string digest;
    TunnelRoutingMode mode = TunnelRoutingMode::ai;
  };
  enum class LocalStopResult { stopped, noNativeConnection };

  using CredentialSource = std::function<Future<TunnelCredentials>()>;
  using NativeStart = std::function<Future<void>(NativeStartRequest)>;
  using NativeLocalStop = std::function<Future<LocalStopResult>(bool pauseOnly)>;

  static constexpr std::chrono::milliseconds kPollInterval{500};
  static constexpr std::chrono::milliseconds kVerificationWindow{45000};
  static constexpr std::chrono::milliseconds kStopWait{30000};

  MacOsSingBoxTunnelEngine(TunnelPlatform& platform, ProductConfigurationAttestation& attestation,
                           CredentialSource credentials, std::function<void()> onConnected,
                           NativeStart start = {}, NativeLocalStop localStop = {},
                           Scheduler& scheduler = Scheduler::defaultScheduler());

  TunnelStatus status() const override { return status_; }
  Subscription statusChanges(StatusCallback onChange) override;
  Future<void> start(TunnelProfile profile) override;
  Future<void> stop(bool pauseOnly = false) override;
  Future<std::optional<bool>> adoptNativeConnection(TunnelRoutingMode mode,
                                                    QString digest) override;
  Future<void> verifyStarted(TunnelRoutingMode mode, QString digest) override;
  Future<TunnelStatusSnapshot> readStatus() override { return platform_.readStatus(); }
  bool isTunnelActive() const override;
  Future<void> handleSystemEvent(TunnelSystemEvent event) override;

 private:
  enum class Reading { matching, transient, other, unreadable };

  Future<void> startExclusive(TunnelProfile profile);
  Future<void> verifyExclusive(TunnelRoutingMode mode, QString digest);
  Future<std::optional<bool>> adoptExclusive(TunnelRoutingMode mode, QString digest);
  Future<void> reverifyExclusive();
  Future<void> wakeExclusive();
  // Polls until the snapshot matches the expectation (true) or the window ends (false).
  Future<bool> pollUntilVerified();
  // Polls; at the end of the window stops the tunnel and fails "native.configuration_unverified".
  Future<void> verifyOrStop();
  // A full stop that fails closed and publishes the code of the unverified connection.
  Future<void> stopUnverified();
  Future<void> stopInternal(bool pauseOnly);
  Future<void> ownStop();
  Future<Reading> classify();
  // The status, or none when it cannot be read.
  Future<std::optional<TunnelStatusSnapshot>> readStatusOrNone();

  void onEvent(const TunnelEvent& event);
  void setStatus(TunnelStatus status, std::optional<QString> failureCode = std::nullopt);

  TunnelPlatform& platform_;
  ProductConfigurationAttestation& attestation_;
  CredentialSource credentials_;
  std::function<void()> onConnected_;
  NativeStart nativeStart_;
  NativeLocalStop nativeLocalStop_;
  Scheduler& scheduler_;

  TunnelStatus status_ = TunnelStatus::disconnected;
  std::optional<TunnelStatus> lastOsStatus_;
  // A start or a verification is running: a "connected" event is not yet trusted.
  int verifying_ = 0;
  bool reverifying_ = false;
  BroadcastStream<TunnelStatusChange> changes_;
  Subscription events_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

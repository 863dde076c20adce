#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "base/async/single_flight.h"
#include "base/async/subscription.h"
#include "client/connection/native_connection_runtime.h"
#include "client/connection/native_routing_preferences.h"
#include "client/connection/tunnel_platform.h"
#include "client/diagnostics/connection_events.h"
#include "client/presentation/cubit.h"
#include "packages/tunnel_application/tunnel_engine.h"

namespace nuvrel::app {

// The English texts the error message is made of, until the screens' catalogue is joined in.
struct TunnelMessageTexts {
  std::function<QString(const QString& key)> ui;
  std::function<QString(const QString& code)> tunnelStartFailedCode;
};

struct TunnelControlState {
  TunnelStatus status = TunnelStatus::disconnected;
  TunnelRoutingMode routingMode = TunnelRoutingMode::ai;
  bool isBusy = false;
  bool accessAvailable = false;
  bool accessResolved = false;
  std::optional<QString> installedNodeId;
  bool isObservingExistingConnection = false;
  SystemExtensionStatus extensionStatus = SystemExtensionStatus::checking;
  std::optional<QString> extensionMessageKey;
  std::optional<QString> errorMessageKey;
  std::optional<QString> errorMessageParameter;
  std::optional<std::chrono::seconds> connectionDuration;
  // Whether the holder was built with a native connection runtime.
  bool hasNativeRuntime = false;

  // The English text of errorMessageKey (with its code for "tunnelStartFailedCode").
  std::optional<QString> errorMessage(const TunnelMessageTexts& texts) const;
  friend bool operator==(const TunnelControlState&, const TunnelControlState&) = default;
};

// What the holder works with; the members marked (runtime) are empty without a native runtime.
struct TunnelControlCollaborators {
  TunnelControlCollaborators(TunnelPlatform& platform, TunnelOperations& tunnel)
      : tunnelPlatform(platform), repository(tunnel) {}

  TunnelPlatform& tunnelPlatform;
  TunnelOperations& repository;
  NativeRoutingPreferences* routingPreferences = nullptr;  // (runtime)
  std::function<Future<TunnelProfile>()> profileSource;
  std::function<Future<void>()> defaultPreparation;
  std::function<Future<void>(TunnelRoutingMode)> prepareForMode;  // (runtime)
  std::function<Future<void>(TunnelRoutingMode, NativeRebuildContext, std::function<bool()>)>
      rebuildPreparation;                                                      // (runtime)
  std::function<std::optional<NativeRebuildContext>()> captureRebuildContext;  // (runtime)
  std::function<std::optional<NativeRebuildContext>(NativeRebuildContext)> captureFromPrevious;
  std::function<Future<void>(NativeRebuildContext)> completeRebuild;                // (runtime)
  std::function<Future<void>(NativeRebuildContext)> cancelRebuild;                  // (runtime)
  std::function<void()> invalidate;                                                 // (runtime)
  std::function<std::optional<QString>()> installedNode;                            // (runtime)
  std::function<Future<std::optional<QString>>(TunnelRoutingMode)> startInstalled;  // (runtime)
  std::function<Future<NativeRestoreOutcome>(TunnelRoutingMode)> adoptExisting;     // (runtime)
  // VPN path reachability: true, false, or none when no probe could be sent.
  std::function<Future<std::optional<bool>>()> reachable;
  // The routing catalog's connect gate; true without one.
  std::function<bool()> connectGate;
  // Connect failures by stage: "installedStart", "prepare", "configuration", "tunnelStart".
  std::function<void(const QString& stage, std::exception_ptr failure)> reportConnectFailure;
};

// The connection as the screens see it: decides when a connect is allowed, drives connect,
// disconnect, restore and rebuild, and follows the tunnel's status. Never throws to callers.
class TunnelControlCubit final : public Cubit<TunnelControlState> {
 public:
  using Hook = std::function<Future<void>()>;
  // Listens to the tri-state authorization; emits the current value on listen.
  using AccessSource =
      std::function<Subscription(std::function<void(std::optional<bool>)> onValue)>;
  using EngineStep = std::function<Future<void>(TunnelSystemEvent)>;

  // An opaque rebuild context: the runtime's, with the holder's generations and mode.
  struct RebuildContext {
    NativeRebuildContext native;
    std::uint64_t connectionGeneration = 0;
    std::uint64_t accessGeneration = 0;
    TunnelRoutingMode mode = TunnelRoutingMode::ai;
    friend bool operator==(const RebuildContext&, const RebuildContext&) = default;
  };

  static constexpr std::chrono::milliseconds kTick{1000};
  static constexpr std::chrono::milliseconds kExtensionPoll{1000};
  static constexpr int kExtensionPolls = 300;
  static constexpr std::chrono::milliseconds kResumeWait{10000};
  // How long a sign-out's stop confirmation waits for a stop still running beside it.
  static constexpr std::chrono::milliseconds kPendingStopWait{10000};
  static constexpr std::chrono::milliseconds kReachabilityGap{2000};
  static constexpr std::chrono::milliseconds kRebuildPoll{100};
  static constexpr std::chrono::milliseconds kRebuildWait{25000};
  static constexpr std::chrono::milliseconds kSettingsLimit{2000};

  TunnelControlCubit(TunnelControlCollaborators collaborators,
                     Scheduler& scheduler = Scheduler::defaultScheduler(),
                     ConnectionEvents& events = ConnectionEvents::instance());
  ~TunnelControlCubit() override;

  // The update recovery's cancellation hooks, installed once it exists.
  void setRoutingModeCancellation(Hook hook) { routingModeCancellation_ = std::move(hook); }
  void setConnectCancellation(Hook hook) { connectCancellation_ = std::move(hook); }
  void setDisconnectCancellation(Hook hook) { disconnectCancellation_ = std::move(hook); }

  // Throws StateError on a second call.
  void monitorAccessAvailability(AccessSource source);

  void holdConnectionsUntilAuthorized();
  void allowConnectionsAfterAuthentication();
  void blockConnectionsForSecureSignOut();
  void allowConnectionsAfterSecureSignOut();
  Future<bool> disconnectAndConfirm();
  bool shouldResumeAfterProfileMutation() const;
  Future<void> resumeAfterConfirmedProfileMutation(bool resume);

  Future<void> connect();
  Future<void> connectIfExtensionReady();
  Future<void> refreshExtensionStatus(bool pollInstalling = false);
  Future<void> continueExtensionSetup();
  std::optional<std::uint64_t> pendingExtensionConnectIntent() const;
  void cancelExtensionSetup(std::uint64_t intent);
  Future<void> openExtensionSettings();

  Future<void> disconnect(bool manual = true);
  Future<void> disconnectWithDiagnostics() { return disconnect(false); }
  Future<void> selectRoutingMode(TunnelRoutingMode mode, bool manual = true);
  Future<void> restoreExistingConnection();
  // Without a runtime only.
  Future<void> handleSystemEvent(TunnelSystemEvent event, EngineStep engineStep);

  std::optional<RebuildContext> captureRebuildContext();
  bool isRebuildContextCurrent(const RebuildContext& context) const;
  Future<bool> rebuildConnection(std::optional<RebuildContext> context);
  std::optional<RebuildContext> retryRebuildContext(const RebuildContext& context);
  Future<void> cancelConnectionRebuild();

  bool hasNativeRuntime() const { return bool(collaborators_.adoptExisting); }
  std::uint64_t connectGeneration() const { return connectGeneration_; }
  void close() override;

 public:
  struct AttemptEnd {
    QString outcome;  // "succeeded", "failed", "superseded", "cancelled"
    QString code = QStringLiteral("ok");
  };

 private:
  enum class StopKind { safety, full };

  void publish(TunnelControlState next);
  // GCC 12 takes a reset optional of the edited state for uninitialised once an edit is inlined
  // here (the mode choice's); the move reads only engaged values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  template <class F>
  void change(F&& edit) {
    TunnelControlState next = state();
    edit(next);
    publish(std::move(next));
  }
#pragma GCC diagnostic pop
  bool isActive() const;
  bool barrierRaised() const { return holdBarrier_ || secureSignOutBarrier_; }
  void raiseSignOutBarrier();
  void releaseSignOutBarrierWhenSettled();
  void cancelPendingExtensionIntent();
  // Runs an update-recovery hook; its failures are its own.
  Future<void> runHook(Hook hook);
  // Publishes the start of a connect or rebuild; the new connection generation.
  std::uint64_t beginConnecting();
  Future<void> traced(const QString& action, std::function<Future<AttemptEnd>()> body);
  Future<bool> stopTunnel(StopKind kind);
  Future<void> waitForStops();
  Future<void> safetyStopInBackground(bool accessLoss);

  Future<void> connectFlow(bool allowInstall, bool cancelRecovery);
  Future<AttemptEnd> connectAttempt(bool allowInstall);
  Future<std::optional<AttemptEnd>> extensionGate(bool allowInstall);
  Future<void> refreshOnce(bool pollInstalling);
  Future<void> reachabilityCheck(std::uint64_t connectionGeneration);
  Future<AttemptEnd> disconnectAttempt();
  Future<void> restoreFlow();
  Future<AttemptEnd> restoreAttempt();
  Future<void> selectModeFlow(TunnelRoutingMode mode, bool manual);
  Future<bool> rebuildFlow(RebuildContext context);
  Future<bool> disconnectAndConfirmFlow();
  Future<void> resumeFlow(bool resume);
  Future<void> settingsFlow();
  Future<void> tick(std::uint64_t ticker);
  void startTicker();
  void onTunnelChange(const TunnelStatusChange& change);
  void applyFailure(const std::exception_ptr& failure, const QString& stage);

  TunnelControlCollaborators collaborators_;
  Scheduler& scheduler_;
  ConnectionEvents& events_;
  Hook routingModeCancellation_;
  Hook connectCancellation_;
  Hook disconnectCancellation_;

  Future<void> modeRead_ = Future<void>::ready();
  bool holdBarrier_ = true;
  bool secureSignOutBarrier_ = false;
  bool secureSignOutSettled_ = false;
  std::uint64_t connectGeneration_ = 0;
  std::uint64_t accessGeneration_ = 0;
  std::uint64_t connectionGeneration_ = 0;
  std::set<std::uint64_t> invalidatedConnections_;
  std::optional<std::uint64_t> pendingExtensionIntent_;
  int pendingStops_ = 0;
  std::vector<Completer<void>> stopWaiters_;
  bool startPending_ = false;
  int operations_ = 0;
  bool connectRunning_ = false;
  std::optional<RebuildContext> failedRebuild_;
  std::optional<bool> lastAccess_;
  bool accessMonitored_ = false;
  Subscription accessSubscription_;
  Subscription tunnelSubscription_;
  SingleFlight<void> restoreFlight_;
  SingleFlight<void> refreshFlight_;
  SingleFlight<void> settingsFlight_;
  Future<void> connectChain_ = Future<void>::ready();
  std::uint64_t ticker_ = 0;
  Scheduler::Clock::time_point connectedAt_{};
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

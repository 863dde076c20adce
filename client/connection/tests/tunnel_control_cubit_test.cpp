#include "client/connection/tunnel_control_cubit.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/async/broadcast_stream.h"
#include "client/connection/tests/connection_test_support.h"
#include "client/platform/in_memory_preferences_store.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The tunnel channel as tunnel control uses it: the extension and the system's status.
class ScriptedTunnelPlatform final : public TunnelPlatform {
 public:
  Future<QString> installExtension() override {
    ++installs;
    if (installFailure) {
      return Future<QString>::failed(TunnelEngineException(TunnelFailure{*installFailure}));
    }
    extension = afterInstall;
    return Future<QString>::ready(installAnswer);
  }
  Future<SystemExtensionStatus> readExtensionStatus() override {
    ++extensionReads;
    if (!installingReads.empty()) {
      const auto next = installingReads.front();
      installingReads.pop_front();
      return Future<SystemExtensionStatus>::ready(next);
    }
    return Future<SystemExtensionStatus>::ready(extension);
  }
  Future<void> openExtensionSettings() override { return Future<void>::ready(); }
  Future<TunnelStatusSnapshot> readStatus() override {
    return Future<TunnelStatusSnapshot>::failed(StateError(QStringLiteral("unused")));
  }
  Future<QString> readDiagnosticStatus() override { return Future<QString>::ready(osStatus); }
  Future<void> startTunnel(QString) override { return Future<void>::ready(); }
  Future<void> stop() override { return Future<void>::ready(); }
  Subscription events(EventCallback) override { return {}; }
  Future<std::optional<QString>> readRecoveryMetadata() override {
    return Future<std::optional<QString>>::ready(std::nullopt);
  }
  Future<void> markManualStop() override {
    ++manualStops;
    return Future<void>::ready();
  }

  SystemExtensionStatus extension = SystemExtensionStatus::enabled;
  SystemExtensionStatus afterInstall = SystemExtensionStatus::enabled;
  std::deque<SystemExtensionStatus> installingReads;
  QString installAnswer = QStringLiteral("completed");
  std::optional<std::string> installFailure;
  QString osStatus = QStringLiteral("disconnected");
  int installs = 0;
  int extensionReads = 0;
  int manualStops = 0;
};

// The engine behind the repository: starts, stops and status changes by script.
class ScriptedTunnel final : public TunnelOperations {
 public:
  TunnelStatus status() const override { return status_; }
  Subscription statusChanges(StatusCallback onChange) override {
    return changes_.subscribe(std::move(onChange));
  }
  Future<void> start(TunnelProfile) override {
    ++starts;
    if (startHold) return startHold->future();
    if (startFailure) return Future<void>::failed(*startFailure);
    status_ = TunnelStatus::connected;
    active = true;
    return Future<void>::ready();
  }
  Future<void> stop(bool pauseOnly) override {
    (pauseOnly ? pauses : stops) += 1;
    if (stopHold) return stopHold->future();
    if (!pauseOnly && fullStopHold) return fullStopHold->future();
    if (stopFails) {
      return Future<void>::failed(NativeConnectionFailure("connection.local_stop_required"));
    }
    status_ = TunnelStatus::disconnected;
    active = false;
    return Future<void>::ready();
  }
  Future<std::optional<bool>> adoptNativeConnection(TunnelRoutingMode, QString) override {
    return Future<std::optional<bool>>::ready(true);
  }
  Future<void> verifyStarted(TunnelRoutingMode, QString digest) override {
    verified.push_back(digest);
    status_ = TunnelStatus::connected;
    active = true;
    return Future<void>::ready();
  }
  Future<TunnelStatusSnapshot> readStatus() override {
    return Future<TunnelStatusSnapshot>::failed(StateError(QStringLiteral("unused")));
  }
  bool isTunnelActive() const override { return active; }
  Future<void> handleSystemEvent(TunnelSystemEvent) override { return Future<void>::ready(); }

  void reset() {
    status_ = TunnelStatus::disconnected;
    active = false;
    starts = stops = pauses = 0;
    stopFails = false;
    startFailure.reset();
    startHold.reset();
    stopHold.reset();
    fullStopHold.reset();
    verified.clear();
  }

  void emitChange(TunnelStatus status, std::optional<QString> code = std::nullopt) {
    status_ = status;
    active = status != TunnelStatus::disconnected;
    changes_.emit({status, code});
  }

  TunnelStatus status_ = TunnelStatus::disconnected;
  bool active = false;
  int starts = 0;
  int stops = 0;
  int pauses = 0;
  bool stopFails = false;
  std::optional<std::exception_ptr> startFailure;
  std::optional<Completer<void>> startHold;
  std::optional<Completer<void>> stopHold;
  // Holds only the full stops (a user's disconnect), not the pauses.
  std::optional<Completer<void>> fullStopHold;
  std::vector<QString> verified;

 private:
  BroadcastStream<TunnelStatusChange> changes_;
};

class TunnelControlTest : public EventLogOnManualTime {
 protected:
  TunnelControlTest() { build(true); }

  void build(bool withRuntime) {
    cubit_.reset();
    TunnelControlCollaborators c(platform_, tunnel_);
    c.profileSource = [] { return Future<TunnelProfile>::ready(TunnelProfile{}); };
    c.defaultPreparation = [this] { return prepare(TunnelRoutingMode::ai); };
    c.reachable = [this] {
      ++probes;
      std::optional<bool> answer =
          reachability.empty() ? std::optional<bool>(true) : reachability.front();
      if (!reachability.empty()) reachability.pop_front();
      return Future<std::optional<bool>>::ready(answer);
    };
    c.connectGate = [this] { return gate; };
    c.reportConnectFailure = [this](const QString& stage, std::exception_ptr) {
      reportedStages.push_back(stage);
    };
    if (withRuntime) {
      c.routingPreferences = &preferences_;
      c.prepareForMode = [this](TunnelRoutingMode mode) { return prepare(mode); };
      c.rebuildPreparation = [this](TunnelRoutingMode mode, NativeRebuildContext,
                                    std::function<bool()>) {
        ++rebuilds;
        return prepare(mode);
      };
      c.captureRebuildContext = [] { return std::optional(NativeRebuildContext{}); };
      c.captureFromPrevious = [](NativeRebuildContext previous) { return std::optional(previous); };
      c.completeRebuild = [](NativeRebuildContext) { return Future<void>::ready(); };
      c.cancelRebuild = [](NativeRebuildContext) { return Future<void>::ready(); };
      c.invalidate = [] {};
      c.installedNode = [this] { return installedNode; };
      c.startInstalled = [this](TunnelRoutingMode) {
        return Future<std::optional<QString>>::ready(installedDigest);
      };
      c.adoptExisting = [this](TunnelRoutingMode) {
        ++adoptions;
        if (adoptHold) return adoptHold->future();
        return Future<NativeRestoreOutcome>::ready(adoptOutcome);
      };
    }
    cubit_ = std::make_unique<TunnelControlCubit>(std::move(c), scheduler_, log_);
    subscription_ = cubit_->stream([this](const TunnelControlState& s) { states_.push_back(s); });
    cubit_->setConnectCancellation([this] {
      ++connectCancellations;
      return Future<void>::ready();
    });
  }

  Future<void> prepare(TunnelRoutingMode mode) {
    prepared.push_back(mode);
    if (prepareFailure) return Future<void>::failed(*prepareFailure);
    return Future<void>::ready();
  }

  // Authorized, with access, extension known.
  void ready(bool access = true) {
    cubit_->monitorAccessAvailability([access](auto onValue) {
      onValue(access);
      return Subscription();
    });
    cubit_->allowConnectionsAfterAuthentication();
    run(cubit_->refreshExtensionStatus());
  }

  void connect() { run(cubit_->connect()); }
  const TunnelControlState& state() const { return cubit_->state(); }

  std::vector<std::string> traceOutcomes(const std::string& action) const {
    std::vector<std::string> outcomes;
    for (const auto& event : events()) {
      // A retry of a failed attempt is recorded under "retry".
      const std::string recorded = field(event, "action");
      if ((recorded == action || recorded == "retry") && field(event, "outcome") != "started" &&
          field(event, "stage") == "action") {
        outcomes.push_back(field(event, "outcome"));
      }
    }
    return outcomes;
  }

  ScriptedTunnelPlatform platform_;
  ScriptedTunnel tunnel_;
  InMemoryPreferencesStore store_;
  NativeRoutingPreferences preferences_{store_};
  std::unique_ptr<TunnelControlCubit> cubit_;
  Subscription subscription_;
  std::vector<TunnelControlState> states_;
  std::vector<TunnelRoutingMode> prepared;
  std::optional<std::exception_ptr> prepareFailure;
  std::vector<QString> reportedStages;
  std::deque<std::optional<bool>> reachability;
  std::optional<QString> installedNode = kNodeA;
  std::optional<QString> installedDigest;
  NativeRestoreOutcome adoptOutcome = NativeRestoreOutcome::notAdopted(false);
  std::optional<Completer<NativeRestoreOutcome>> adoptHold;
  bool gate = true;
  int probes = 0;
  int rebuilds = 0;
  int adoptions = 0;
  int connectCancellations = 0;
};

TEST_F(TunnelControlTest, ConnectsAndDisconnects) {
  ready();
  connect();
  EXPECT_EQ(state().status, TunnelStatus::connected);
  EXPECT_FALSE(state().isBusy);
  EXPECT_EQ(state().installedNodeId, kNodeA);
  EXPECT_EQ(state().connectionDuration, 0s);
  EXPECT_EQ(prepared, std::vector<TunnelRoutingMode>{TunnelRoutingMode::ai});
  scheduler_.advance(3s);
  EXPECT_EQ(state().connectionDuration, 3s);
  run(cubit_->disconnect());
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().installedNodeId, std::nullopt);
  EXPECT_EQ(state().connectionDuration, std::nullopt);
  EXPECT_EQ(tunnel_.stops, 1);
  EXPECT_EQ(platform_.manualStops, 1);
  EXPECT_EQ(traceOutcomes("connect"), std::vector<std::string>{"succeeded"});
  EXPECT_EQ(traceOutcomes("disconnect"), std::vector<std::string>{"succeeded"});
  // Every change is observed as the application status.
  bool observedConnected = false;
  for (const auto& event : events()) {
    if (field(event, "stage") == "appStatus" && field(event, "status") == "connected") {
      observedConnected = true;
    }
  }
  EXPECT_TRUE(observedConnected);
}

TEST_F(TunnelControlTest, GuardsEndAConnectWithoutChange) {
  // Held until authorized: superseded.
  connect();
  EXPECT_EQ(tunnel_.starts, 0);
  ready(false);
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("signedDeviceAccessUnavailable"));
  build(true);
  ready();
  gate = false;
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("reviewWebsiteChoices"));
  gate = true;
  connect();
  connect();  // while connected
  EXPECT_EQ(tunnel_.starts, 1);
  cubit_->close();
  run(cubit_->connect());
  EXPECT_EQ(tunnel_.starts, 1);
  EXPECT_EQ(traceOutcomes("connect"), (std::vector<std::string>{"superseded", "failed", "failed",
                                                                "succeeded", "superseded"}));
}

TEST_F(TunnelControlTest, BarriersSupersedeAndCountRaises) {
  ready();
  tunnel_.startHold.emplace();
  auto running = cubit_->connect();
  scheduler_.runUntilIdle();
  EXPECT_EQ(state().status, TunnelStatus::connecting);
  cubit_->holdConnectionsUntilAuthorized();
  tunnel_.startHold->complete();
  run(running);
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_GE(tunnel_.pauses, 1);
  EXPECT_EQ(traceOutcomes("connect").back(), "superseded");

  const auto before = cubit_->connectGeneration();
  cubit_->blockConnectionsForSecureSignOut();
  cubit_->blockConnectionsForSecureSignOut();
  EXPECT_EQ(cubit_->connectGeneration(), before + 1);

  // Allowed while a safety stop is pending: the sign-out barrier stays until it ends.
  connect();
  EXPECT_EQ(tunnel_.starts, 1);
  tunnel_.stopHold.emplace();
  tunnel_.active = true;
  auto confirm = cubit_->disconnectAndConfirm();
  scheduler_.runUntilIdle();
  cubit_->allowConnectionsAfterAuthentication();
  connect();
  EXPECT_EQ(tunnel_.starts, 1);
  tunnel_.stopHold->complete();
  tunnel_.stopHold.reset();
  tunnel_.active = false;
  run(confirm);
  connect();
  EXPECT_EQ(tunnel_.starts, 2);
}

TEST_F(TunnelControlTest, ExtensionGate) {
  struct Case {
    SystemExtensionStatus status;
    bool connect;  // connect() rather than connectIfExtensionReady()
    int starts;
    int installs;
    std::optional<QString> extensionMessage;
  };
  using S = SystemExtensionStatus;
  const std::vector<Case> cases = {
      {S::enabled, true, 1, 0, std::nullopt},
      {S::enabled, false, 1, 0, std::nullopt},
      {S::notInstalled, true, 1, 1, std::nullopt},
      {S::notInstalled, false, 0, 0, std::nullopt},
      {S::denied, true, 1, 1, std::nullopt},
      {S::awaitingApproval, true, 0, 0, QStringLiteral("approveExtension")},
      {S::awaitingApproval, false, 0, 0, QStringLiteral("approveExtension")},
      {S::rebootRequired, true, 0, 0, std::nullopt},
      {S::policyBlocked, false, 0, 0, std::nullopt},
      {S::unavailable, true, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.status).toStdString() + (c.connect ? " connect" : " ifReady"));
    tunnel_.reset();
    platform_.extension = c.status;
    platform_.installs = 0;
    connectCancellations = 0;
    build(true);
    ready();
    run(c.connect ? cubit_->connect() : cubit_->connectIfExtensionReady());
    EXPECT_EQ(tunnel_.starts, c.starts);
    EXPECT_EQ(platform_.installs, c.installs);
    if (c.starts == 0) {
      EXPECT_EQ(state().extensionMessageKey, c.extensionMessage);
    }
    // Only connect cancels the update recovery.
    EXPECT_EQ(connectCancellations, c.connect ? 1 : 0);
  }
}

TEST_F(TunnelControlTest, PendingIntentResumesOnRefreshOnlyWhenCurrentAndApproved) {
  platform_.extension = SystemExtensionStatus::awaitingApproval;
  ready();
  connect();
  ASSERT_TRUE(cubit_->pendingExtensionConnectIntent().has_value());
  platform_.extension = SystemExtensionStatus::enabled;
  gate = false;
  run(cubit_->refreshExtensionStatus());
  scheduler_.runUntilIdle();
  EXPECT_EQ(tunnel_.starts, 0);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("reviewWebsiteChoices"));

  platform_.extension = SystemExtensionStatus::awaitingApproval;
  run(cubit_->refreshExtensionStatus());
  gate = true;
  connect();
  cubit_->holdConnectionsUntilAuthorized();  // no longer current
  cubit_->allowConnectionsAfterAuthentication();
  platform_.extension = SystemExtensionStatus::enabled;
  run(cubit_->refreshExtensionStatus());
  scheduler_.runUntilIdle();
  EXPECT_EQ(tunnel_.starts, 0);

  platform_.extension = SystemExtensionStatus::awaitingApproval;
  run(cubit_->refreshExtensionStatus());
  connect();
  platform_.extension = SystemExtensionStatus::enabled;
  run(cubit_->refreshExtensionStatus());
  scheduler_.runUntilIdle();
  EXPECT_EQ(tunnel_.starts, 1);
  EXPECT_EQ(state().status, TunnelStatus::connected);
}

TEST_F(TunnelControlTest, InstallingExtensionIsPolledEverySecond) {
  platform_.extension = SystemExtensionStatus::enabled;
  platform_.installingReads.assign(5, SystemExtensionStatus::installing);
  run(cubit_->refreshExtensionStatus(true));
  EXPECT_EQ(platform_.extensionReads, 6);
  EXPECT_EQ(state().extensionStatus, SystemExtensionStatus::enabled);
}

TEST_F(TunnelControlTest, DisconnectAndConfirmAndResume) {
  ready();
  for (const char* os : {"disconnected", "failed"}) {
    platform_.osStatus = QString::fromLatin1(os);
    EXPECT_TRUE(run(cubit_->disconnectAndConfirm())) << os;
  }
  platform_.osStatus = QStringLiteral("connected");
  EXPECT_FALSE(run(cubit_->disconnectAndConfirm()));
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("confirmTunnelStoppedFailed"));

  platform_.osStatus = QStringLiteral("disconnected");
  tunnel_.stopHold.emplace();
  auto pending = cubit_->disconnectAndConfirm();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(cubit_->shouldResumeAfterProfileMutation());
  const auto started = scheduler_.now();
  run(cubit_->resumeAfterConfirmedProfileMutation(true));
  EXPECT_EQ(scheduler_.now() - started, 10s);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("tunnelPreviousFinishing"));
  tunnel_.stopHold->complete();
  tunnel_.stopHold.reset();
  EXPECT_TRUE(run(pending));
  run(cubit_->resumeAfterConfirmedProfileMutation(true));
  EXPECT_EQ(state().status, TunnelStatus::connected);
}

// A secure sign-out's stop right after other stops began (a disconnect's, a pause a
// bootstrap's hold started): it confirms once those have settled, not while they still run.
TEST_F(TunnelControlTest, AConfirmedStopWaitsForTheStopsAlreadyRunning) {
  ready();
  connect();
  platform_.osStatus = QStringLiteral("disconnected");
  tunnel_.stopHold.emplace();
  cubit_->blockConnectionsForSecureSignOut();
  scheduler_.runUntilIdle();
  ASSERT_EQ(tunnel_.pauses, 1) << "the block's safety stop runs";
  Completer<void> earlier = std::move(*tunnel_.stopHold);
  tunnel_.stopHold.reset();
  auto confirm = cubit_->disconnectAndConfirm();
  scheduler_.runUntilIdle();
  EXPECT_FALSE(confirm.isReady()) << "the earlier stop still runs";
  earlier.complete();
  EXPECT_TRUE(run(confirm));
  EXPECT_FALSE(state().errorMessageKey.has_value());
}

// A sign-out confirmed while the user's disconnect still waits for the host: the confirmation
// waits for that stop to end instead of failing at once, and only a stop still running after
// the wait leaves the tunnel unconfirmed.
TEST_F(TunnelControlTest, DisconnectAndConfirmWaitsForAUserStopStillRunning) {
  ready();
  platform_.osStatus = QStringLiteral("disconnected");
  connect();
  tunnel_.fullStopHold.emplace();
  auto disconnecting = cubit_->disconnect(true);
  scheduler_.runUntilIdle();
  auto confirm = cubit_->disconnectAndConfirm();
  scheduler_.advance(3s);
  EXPECT_FALSE(confirm.isReady());
  tunnel_.fullStopHold->complete();
  tunnel_.fullStopHold.reset();
  tunnel_.emitChange(TunnelStatus::disconnected);
  EXPECT_TRUE(run(confirm));
  run(disconnecting);
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().errorMessageKey, std::nullopt);

  connect();
  tunnel_.fullStopHold.emplace();
  auto stuck = cubit_->disconnect(true);
  scheduler_.runUntilIdle();
  const auto started = scheduler_.now();
  EXPECT_FALSE(run(cubit_->disconnectAndConfirm()));
  EXPECT_EQ(scheduler_.now() - started, TunnelControlCubit::kPendingStopWait);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("confirmTunnelStoppedFailed"));
  tunnel_.fullStopHold->complete();
  tunnel_.fullStopHold.reset();
  run(stuck);
}

TEST_F(TunnelControlTest, RestoreOutcomes) {
  struct Case {
    NativeRestoreOutcome outcome;
    bool active;
    TunnelStatus status;
    std::optional<QString> error;
    std::optional<QString> installed;
  };
  const std::vector<Case> cases = {
      {NativeRestoreOutcome::adopted(kNodeB), true, TunnelStatus::connected, std::nullopt, kNodeB},
      {NativeRestoreOutcome::notAdopted(true), false, TunnelStatus::disconnected, std::nullopt,
       kNodeA},
      {NativeRestoreOutcome::notAdopted(true), true, TunnelStatus::disconnected,
       QStringLiteral("activeTunnelRestoreFailed"), std::nullopt},
      {NativeRestoreOutcome::notAdopted(false), true, TunnelStatus::disconnected,
       QStringLiteral("activeModeUnknown"), std::nullopt},
      {NativeRestoreOutcome::unknown(), true, TunnelStatus::disconnected, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    tunnel_.reset();
    tunnel_.active = c.active;
    adoptOutcome = c.outcome;
    build(true);
    ready();
    run(cubit_->restoreExistingConnection());
    EXPECT_EQ(state().status, c.status);
    EXPECT_EQ(state().errorMessageKey, c.error);
    EXPECT_EQ(state().installedNodeId, c.installed);
    EXPECT_FALSE(state().isObservingExistingConnection);
  }
  // Single flight.
  adoptions = 0;
  adoptHold.emplace();
  auto first = cubit_->restoreExistingConnection();
  auto second = cubit_->restoreExistingConnection();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(state().isObservingExistingConnection);
  adoptHold->complete(NativeRestoreOutcome::unknown());
  run(first);
  run(second);
  EXPECT_EQ(adoptions, 1);
}

TEST_F(TunnelControlTest, NetworkChangeReverifiesWithoutADrop) {
  ready();
  connect();
  scheduler_.advance(5s);
  states_.clear();
  adoptHold.emplace();
  auto restore = cubit_->restoreExistingConnection();
  scheduler_.advance(2s);
  adoptHold->complete(NativeRestoreOutcome::adopted(kNodeA));
  run(restore);
  for (const auto& s : states_) EXPECT_NE(s.status, TunnelStatus::disconnected);
  EXPECT_EQ(state().status, TunnelStatus::connected);
  EXPECT_EQ(state().connectionDuration, 7s);

  // A failed re-verification stops it, fail closed.
  adoptHold.reset();
  adoptOutcome = NativeRestoreOutcome::notAdopted(true);
  run(cubit_->restoreExistingConnection());
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("activeTunnelRestoreFailed"));
}

TEST_F(TunnelControlTest, ReachabilityAfterAReuse) {
  struct Case {
    std::deque<std::optional<bool>> answers;
    int probes;
    int rebuilds;
  };
  const std::vector<Case> cases = {
      {{false, false}, 2, 1}, {{false, true}, 2, 0}, {{std::nullopt}, 1, 0}, {{true}, 1, 0}};
  for (const Case& c : cases) {
    tunnel_.reset();
    build(true);
    ready();
    installedDigest = QString(64, QLatin1Char('a'));
    reachability = c.answers;
    probes = 0;
    rebuilds = 0;
    connect();
    scheduler_.advance(3s);
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(rebuilds, c.rebuilds);
    EXPECT_EQ(tunnel_.verified.size(), 1u);
  }
}

TEST_F(TunnelControlTest, RebuildContextsGoStale) {
  ready();
  connect();
  const auto context = cubit_->captureRebuildContext();
  ASSERT_TRUE(context.has_value());
  EXPECT_TRUE(cubit_->isRebuildContextCurrent(*context));
  run(cubit_->disconnect());
  connect();
  const auto fresh = cubit_->captureRebuildContext();
  EXPECT_FALSE(cubit_->isRebuildContextCurrent(*context));  // another connection
  ASSERT_TRUE(fresh.has_value());
  run(cubit_->cancelConnectionRebuild());
  EXPECT_FALSE(cubit_->isRebuildContextCurrent(*fresh));
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
}

TEST_F(TunnelControlTest, FollowingTheTunnel) {
  ready();
  connect();
  tunnel_.emitChange(TunnelStatus::reconnecting);
  EXPECT_EQ(state().status, TunnelStatus::reconnecting);
  EXPECT_TRUE(state().connectionDuration.has_value());
  tunnel_.emitChange(TunnelStatus::connected);
  EXPECT_EQ(state().status, TunnelStatus::connected);
  tunnel_.emitChange(TunnelStatus::disconnected);
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().installedNodeId, kNodeA);  // still startable
  EXPECT_EQ(state().errorMessageKey, std::nullopt);
  tunnel_.emitChange(TunnelStatus::connected);  // nothing while disconnected
  EXPECT_EQ(state().status, TunnelStatus::disconnected);

  tunnel_.reset();
  connect();
  tunnel_.emitChange(TunnelStatus::failed);
  EXPECT_EQ(state().status, TunnelStatus::failed);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("tunnelReportedError"));
  run(cubit_->disconnect());
  connect();
  tunnel_.emitChange(TunnelStatus::disconnected, QStringLiteral("native.configuration_unverified"));
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("tunnelReportedError"));
  EXPECT_EQ(state().installedNodeId, std::nullopt);
}

TEST_F(TunnelControlTest, ConnectFailureMessages) {
  struct Case {
    std::exception_ptr failure;
    QString key;
    std::optional<QString> parameter;
  };
  auto native = [](const char* code) {
    return std::make_exception_ptr(NativeConnectionFailure(code));
  };
  const std::vector<Case> cases = {
      {native("routing.selection_unavailable"), QStringLiteral("reviewWebsiteChoices"), {}},
      {native("connection.stop_pending"), QStringLiteral("waitPreviousStop"), {}},
      {native("connection.local_stop_required"), QStringLiteral("confirmTunnelStoppedFailed"), {}},
      {native("connection.owner_changed"), QStringLiteral("signInAgainDevice"), {}},
      {native("authentication.required"), QStringLiteral("signInAgainDevice"), {}},
      {native("connection.node_unavailable"), QStringLiteral("tunnelStartFailedCode"),
       QStringLiteral("connection.node_unavailable")},
      // Stored data damaged on this computer (set aside by the host), and a full disk.
      {native("connection.native_invalid"), QStringLiteral("storedDataDamaged"), {}},
      {std::make_exception_ptr(NativeConnectionFailure("connection.native_unavailable",
                                                       std::nullopt, std::nullopt,
                                                       QString::fromLatin1(kStorageFullMessage))),
       QStringLiteral("diskFull"),
       {}},
      {std::make_exception_ptr(TunnelEngineException(TunnelFailure{"vpn.conflict"},
                                                     QStringLiteral("Another VPN is active."))),
       QStringLiteral("anotherVpnActive"),
       {}},
      {std::make_exception_ptr(
           TunnelEngineException(TunnelFailure{"vpn.configuration_permission_unavailable"})),
       QStringLiteral("vpnConfigurationPermissionUnavailable"),
       {}},
      {std::make_exception_ptr(
           TunnelEngineException(TunnelFailure{"update.preparation_in_progress"})),
       QStringLiteral("tunnelStartFailedCode"), QStringLiteral("unknown")},
      {std::make_exception_ptr(StateError(QStringLiteral("Nuvrel runtime is not configured."))),
       QStringLiteral("startTunnelFailed"),
       {}},
  };
  ready();
  for (const Case& c : cases) {
    prepareFailure = c.failure;
    connect();
    EXPECT_EQ(state().errorMessageKey, c.key);
    EXPECT_EQ(state().errorMessageParameter, c.parameter);
    EXPECT_EQ(state().status, TunnelStatus::disconnected);
  }
  EXPECT_EQ(reportedStages.back(), QStringLiteral("prepare"));
  // The install step's refusal asks for the VPN permission.
  prepareFailure.reset();
  tunnel_.startFailure =
      std::make_exception_ptr(NativeConnectionFailure("connection.native_unavailable"));
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("vpnPermissionRequired"));
  EXPECT_EQ(reportedStages.back(), QStringLiteral("tunnelStart"));
  // A full disk at the start is no permission problem.
  tunnel_.startFailure = std::make_exception_ptr(
      NativeConnectionFailure("connection.native_unavailable", std::nullopt, std::nullopt,
                              QString::fromLatin1(kStorageFullMessage)));
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("diskFull"));
  // A cancelled connect is traced so.
  tunnel_.startFailure = std::make_exception_ptr(NativeConnectionFailure("connection.cancelled"));
  connect();
  EXPECT_EQ(traceOutcomes("connect").back(), "cancelled");
}

TEST_F(TunnelControlTest, AccessLossPausesAndClearsTheInstalledNode) {
  std::function<void(std::optional<bool>)> push;
  cubit_->monitorAccessAvailability([&push](auto onValue) {
    push = onValue;
    onValue(true);
    return Subscription();
  });
  EXPECT_THROW(cubit_->monitorAccessAvailability([](auto) { return Subscription(); }), StateError);
  cubit_->allowConnectionsAfterAuthentication();
  run(cubit_->refreshExtensionStatus());
  connect();
  push(std::nullopt);
  EXPECT_FALSE(state().accessResolved);
  EXPECT_EQ(state().status, TunnelStatus::connected);
  push(false);
  scheduler_.runUntilIdle();
  EXPECT_EQ(tunnel_.pauses, 1);
  EXPECT_EQ(state().status, TunnelStatus::disconnected);
  EXPECT_EQ(state().installedNodeId, std::nullopt);
  connect();
  EXPECT_EQ(state().errorMessageKey, QStringLiteral("signedDeviceAccessUnavailable"));
}

TEST_F(TunnelControlTest, StoredModeIsReadBeforeConnectAndManualChoiceWins) {
  store_.seed(QString::fromLatin1(NativeRoutingPreferences::kModeKey), QStringLiteral("full"));
  build(true);
  ready();
  EXPECT_EQ(state().routingMode, TunnelRoutingMode::full);
  run(cubit_->selectRoutingMode(TunnelRoutingMode::ai));
  EXPECT_EQ(std::get<QString>(store_.entries().at(NativeRoutingPreferences::kModeKey)),
            QStringLiteral("ai"));
  connect();
  EXPECT_EQ(prepared.back(), TunnelRoutingMode::ai);
  run(cubit_->selectRoutingMode(TunnelRoutingMode::full));  // ignored while connected
  EXPECT_EQ(state().routingMode, TunnelRoutingMode::ai);
}

TEST_F(TunnelControlTest, WithoutARuntime) {
  build(false);
  EXPECT_FALSE(state().hasNativeRuntime);
  ready();
  run(cubit_->restoreExistingConnection());
  EXPECT_EQ(adoptions, 0);
  connect();
  EXPECT_EQ(state().status, TunnelStatus::connected);
  tunnel_.status_ = TunnelStatus::reconnecting;
  run(cubit_->handleSystemEvent(TunnelSystemEvent::wake,
                                [](TunnelSystemEvent) { return Future<void>::ready(); }));
  EXPECT_EQ(state().status, TunnelStatus::reconnecting);
}

TEST(TunnelControlStateTest, ErrorMessageComesFromTheCatalogue) {
  TunnelMessageTexts texts{[](const QString& key) { return QStringLiteral("text:") + key; },
                           [](const QString& code) { return QStringLiteral("code:") + code; }};
  TunnelControlState state;
  EXPECT_EQ(state.errorMessage(texts), std::nullopt);
  state.errorMessageKey = QStringLiteral("waitPreviousStop");
  EXPECT_EQ(state.errorMessage(texts), QStringLiteral("text:waitPreviousStop"));
  state.errorMessageKey = QStringLiteral("tunnelStartFailedCode");
  state.errorMessageParameter = QStringLiteral("connection.unavailable");
  EXPECT_EQ(state.errorMessage(texts), QStringLiteral("code:connection.unavailable"));
}

}  // namespace
}  // namespace nuvrel::app

// The tunnel control cubit over a scripted tunnel channel and tunnel operations, on manual
// time, for the cubit's tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include "base/async/broadcast_stream.h"
#include "client/connection/tests/connection_test_support.h"
#include "client/connection/tunnel_control_cubit.h"
#include "client/platform/in_memory_preferences_store.h"

namespace nuvrel::app::test {

// The tunnel channel as tunnel control uses it: the extension and the system's status.
class ScriptedTunnelPlatform final : public TunnelPlatform {
 public:
  // A scripted failure leaves extension as it was. A successful install moves it to afterInstall
  // whatever installAnswer says, so a test of an unfinished install has to set both.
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
    // Queued readings are used up one per call before extension counts. With two entries queued,
    // the third read is the first to return extension.
    if (!installingReads.empty()) {
      const auto next = installingReads.front();
      installingReads.pop_front();
      return Future<SystemExtensionStatus>::ready(next);
    }
    return Future<SystemExtensionStatus>::ready(extension);
  }
  Future<void> openExtensionSettings() override { return Future<void>::ready(); }
  // Fails on purpose, so a path that came to depend on this read would see an error and not an
  // invented snapshot.
  Future<TunnelStatusSnapshot> readStatus() override {
    return Future<TunnelStatusSnapshot>::failed(StateError(QStringLiteral("unused")));
  }
  Future<QString> readDiagnosticStatus() override { return Future<QString>::ready(osStatus); }
  Future<void> startTunnel(QString) override { return Future<void>::ready(); }
  Future<void> stop() override { return Future<void>::ready(); }
  // The callback is dropped. Status changes reach the cubit through ScriptedTunnel::emitChange
  // instead.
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
  // The call is counted first, then a hold wins over a failure. A held start leaves status_ and
  // active alone even after the test completes it, so the test sets them itself, for example with
  // emitChange.
  Future<void> start(TunnelProfile) override {
    ++starts;
    if (startHold) return startHold->future();
    if (startFailure) return Future<void>::failed(*startFailure);
    // Set without emitting on changes_, so a subscriber hears nothing of a plain start. The same
    // holds for stop and verifyStarted.
    status_ = TunnelStatus::connected;
    active = true;
    return Future<void>::ready();
  }
  // The cubit passes pauseOnly for its safety stops, so those count in pauses and full stops in
  // stops. stopHold catches both kinds, and a held stop changes neither status_ nor active.
  Future<void> stop(bool pauseOnly) override {
    (pauseOnly ? pauses : stops) += 1;
    if (stopHold) return stopHold->future();
    if (!pauseOnly && fullStopHold) return fullStopHold->future();
    // A failing stop keeps status_ and active, so a tunnel that was up still reads as up
    // afterwards.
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

  // Clears the scripts and counters but keeps the subscribers of changes_, so a cubit already
  // built goes on listening.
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

  // The fields are set before the event goes out, because a listener may ask status() or
  // isTunnelActive() while handling it. Every status but disconnected counts as active here,
  // failed included.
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
    // The old cubit goes before the new one is made, so two never listen to the same tunnel.
    // Recorded states, counters and scripts are kept across a rebuild.
    cubit_.reset();
    TunnelControlCollaborators c(platform_, tunnel_);
    c.profileSource = [] { return Future<TunnelProfile>::ready(TunnelProfile{}); };
    c.defaultPreparation = [this] { return prepare(TunnelRoutingMode::ai); };
    c.reachable = [this] {
      ++probes;
      // An empty queue answers true, and a queued nullopt means that no probe could be sent. With
      // {false, nullopt} queued, three probes give false, none, then true.
      std::optional<bool> answer =
          reachability.empty() ? std::optional<bool>(true) : reachability.front();
      if (!reachability.empty()) reachability.pop_front();
      return Future<std::optional<bool>>::ready(answer);
    };
    c.connectGate = [this] { return gate; };
    c.reportConnectFailure = [this](const QString& stage, std::exception_ptr) {
      reportedStages.push_back(stage);
    };
    // Without this block adoptExisting stays empty, which is what hasNativeRuntime() tests, and
    // the null routingPreferences makes the constructor skip reading the stored mode.
    if (withRuntime) {
      c.routingPreferences = &preferences_;
      c.prepareForMode = [this](TunnelRoutingMode mode) { return prepare(mode); };
      c.rebuildPreparation = [this](TunnelRoutingMode mode, NativeRebuildContext,
                                    std::function<bool()>) {
        // A rebuild also passes through prepare, so it shows up both in rebuilds and in prepared,
        // and prepareFailure fails it too.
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
        // Counted before the hold, so a test can see that adoption has begun while its outcome is
        // still open. The held outcome comes from the completer, not from adoptOutcome.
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

  // The mode is recorded before the failure is looked at, so prepared lists failed attempts as
  // well. The default preparation appears as ai.
  Future<void> prepare(TunnelRoutingMode mode) {
    prepared.push_back(mode);
    if (prepareFailure) return Future<void>::failed(*prepareFailure);
    return Future<void>::ready();
  }

  // Authorized, with access, extension known.
  void ready(bool access = true) {
    // The value arrives during the call and the empty subscription never brings another. As
    // monitoring may begin only once per cubit, ready() can be called once after each build().
    cubit_->monitorAccessAvailability([access](auto onValue) {
      onValue(access);
      return Subscription();
    });
    // A new cubit starts with its hold barrier raised, and this lowers it.
    cubit_->allowConnectionsAfterAuthentication();
    run(cubit_->refreshExtensionStatus());
  }

  void connect() { run(cubit_->connect()); }
  const TunnelControlState& state() const { return cubit_->state(); }

  // Collects the final outcomes in recorded order, leaving out "started" and the inner stages. A
  // failed connect followed by a successful retry gives {"failed", "succeeded"}. Retries match
  // whatever action is asked for, so a test that retries several actions cannot tell them apart
  // here.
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

  // The cubit keeps references to the platform and the tunnel and a pointer to the preferences.
  // Members are destroyed in reverse order, so these must stay declared above cubit_.
  ScriptedTunnelPlatform platform_;
  ScriptedTunnel tunnel_;
  InMemoryPreferencesStore store_;
  NativeRoutingPreferences preferences_{store_};
  std::unique_ptr<TunnelControlCubit> cubit_;
  Subscription subscription_;
  // Holds the states in the order they were delivered, so a test can check passing states that
  // state() no longer shows.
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

}  // namespace nuvrel::app::test

#include "client/connection/tunnel_control_cubit.h"

#include <algorithm>

#include "base/async/timeout.h"
#include "client/diagnostics/connection_event_schema.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {

using namespace std::chrono_literals;

namespace {

const QString kSucceeded = QStringLiteral("succeeded");
const QString kFailed = QStringLiteral("failed");
const QString kSuperseded = QStringLiteral("superseded");

bool isUp(TunnelStatus status) {
  return status == TunnelStatus::connecting || status == TunnelStatus::connected ||
         status == TunnelStatus::reconnecting;
}

bool isHeld(TunnelStatus status) {
  return status == TunnelStatus::connected || status == TunnelStatus::reconnecting;
}

struct FailureFacts {
  std::optional<QString> code;
  QString message;
};

FailureFacts factsOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StateError& error) {
    // A state error carries a sentence, not a code the screens could show.
    return {std::nullopt, error.message()};
  } catch (const Failure& error) {
    return {QString::fromStdString(error.code()), error.message()};
  } catch (...) {
    return {};
  }
}

bool isOwnSchemaCode(const QString& code) {
  const auto& own = ConnectionEventSchema::ownCodes();
  const std::string text = code.toStdString();
  return std::find(own.begin(), own.end(), text) != own.end();
}

TunnelControlCubit::AttemptEnd ended(QString outcome, QString code = QStringLiteral("ok")) {
  return {std::move(outcome), std::move(code)};
}

struct Message {
  QString key;
  std::optional<QString> parameter;
};

// The message a failed connect shows.
Message messageFor(const FailureFacts& facts, const QString& stage) {
  if (!facts.code) return {QStringLiteral("startTunnelFailed"), std::nullopt};
  const QString& code = *facts.code;
  if (code == QLatin1String("routing.selection_unavailable")) {
    return {QStringLiteral("reviewWebsiteChoices"), std::nullopt};
  }
  if (code == QLatin1String("connection.stop_pending")) {
    return {QStringLiteral("waitPreviousStop"), std::nullopt};
  }
  if (code == QLatin1String("connection.local_stop_required")) {
    return {QStringLiteral("confirmTunnelStoppedFailed"), std::nullopt};
  }
  if (code == QLatin1String("connection.login_required") ||
      code == QLatin1String("connection.owner_changed") ||
      code.startsWith(QLatin1String("authentication.")) ||
      code == QLatin1String("auth.invalid_session")) {
    return {QStringLiteral("signInAgainDevice"), std::nullopt};
  }
  // Stored data that was damaged (set aside by the host) or a full disk: not a permission or
  // network problem, and the message says so.
  if (code == QLatin1String("connection.native_invalid")) {
    return {QStringLiteral("storedDataDamaged"), std::nullopt};
  }
  if (facts.message == QLatin1String(kStorageFullMessage)) {
    return {QStringLiteral("diskFull"), std::nullopt};
  }
  if (code == QLatin1String("connection.native_unavailable") &&
      stage == QLatin1String("tunnelStart")) {
    return {QStringLiteral("vpnPermissionRequired"), std::nullopt};
  }
  if ((code == QLatin1String("vpn.conflict") || code == QLatin1String("connection.conflict")) &&
      facts.message == QLatin1String("Another VPN is active.")) {
    return {QStringLiteral("anotherVpnActive"), std::nullopt};
  }
  if (code == QLatin1String("vpn.configuration_permission_unavailable")) {
    return {QStringLiteral("vpnConfigurationPermissionUnavailable"), std::nullopt};
  }
  const QString kept = isOwnSchemaCode(code) ? code : safeRuntimeConnectFailureCode(code);
  return {QStringLiteral("tunnelStartFailedCode"), kept};
}

// Host codes outside the accepted ones are kept for the message and recorded as "unknown".
QString recordedCode(const std::exception_ptr& failure) {
  const FailureFacts facts = factsOf(failure);
  return facts.code ? *facts.code : QStringLiteral("unknown");
}

}  // namespace

std::optional<QString> TunnelControlState::errorMessage(const TunnelMessageTexts& texts) const {
  if (!errorMessageKey) return std::nullopt;
  if (*errorMessageKey == QLatin1String("tunnelStartFailedCode") && errorMessageParameter &&
      texts.tunnelStartFailedCode) {
    return texts.tunnelStartFailedCode(*errorMessageParameter);
  }
  if (!texts.ui) return std::nullopt;
  return texts.ui(*errorMessageKey);
}

TunnelControlCubit::TunnelControlCubit(TunnelControlCollaborators collaborators,
                                       Scheduler& scheduler, ConnectionEvents& events)
    : Cubit(TunnelControlState{}),
      collaborators_(std::move(collaborators)),
      scheduler_(scheduler),
      events_(events) {
  change([this](TunnelControlState& s) { s.hasNativeRuntime = hasNativeRuntime(); });
  tunnelSubscription_ = collaborators_.repository.statusChanges(
      [this](const TunnelStatusChange& change) { onTunnelChange(change); });
  if (collaborators_.routingPreferences != nullptr) {
    // The constructor cannot wait for the stored mode: restore, connect and a mode choice do.
    modeRead_ = [](TunnelControlCubit* self, LifetimeToken alive) -> Future<void> {
      Future<TunnelRoutingMode> read = self->collaborators_.routingPreferences->readRoutingMode();
      try {
        const TunnelRoutingMode mode = co_await alive.guard(read);
        self->change([mode](TunnelControlState& s) { s.routingMode = mode; });
      } catch (const OwnerGoneError&) {
        throw;
      } catch (...) {
      }
    }(this, guard_.token());
  }
}

TunnelControlCubit::~TunnelControlCubit() { guard_.invalidate(); }

void TunnelControlCubit::close() {
  accessSubscription_ = {};
  tunnelSubscription_ = {};
  ++ticker_;
  Cubit::close();
}

void TunnelControlCubit::publish(TunnelControlState next) {
  if (isClosed()) return;
  const TunnelStatus before = state().status;
  const bool changed = !(next == state());
  emit(std::move(next));
  if (!changed) return;
  events_.observeStatus(DiagnosticStage::kAppStatus, nameOf(state().status));
  if (isHeld(state().status) && !isHeld(before)) startTicker();
}

bool TunnelControlCubit::isActive() const {
  return isUp(state().status) || isUp(collaborators_.repository.status()) || startPending_;
}

// ---------------------------------------------------------------------------------------------
// Duration

void TunnelControlCubit::startTicker() {
  if (!state().connectionDuration) {
    connectedAt_ = scheduler_.now();
    change([](TunnelControlState& s) { s.connectionDuration = 0s; });
  }
  tick(++ticker_);
}

Future<void> TunnelControlCubit::tick(std::uint64_t ticker) {
  const LifetimeToken alive = guard_.token();
  while (true) {
    co_await alive.guard(scheduler_.delay(kTick));
    if (ticker != ticker_ || isClosed() || !isHeld(state().status)) co_return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(scheduler_.now() - connectedAt_);
    change([elapsed](TunnelControlState& s) { s.connectionDuration = elapsed; });
  }
}

// ---------------------------------------------------------------------------------------------
// Stops

Future<bool> TunnelControlCubit::stopTunnel(StopKind kind) {
  const LifetimeToken alive = guard_.token();
  ++pendingStops_;
  bool ok = true;
  try {
    co_await alive.guard(collaborators_.repository.stop(kind == StopKind::safety));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    ok = false;
  }
  if (--pendingStops_ == 0) {
    for (auto& waiter : std::exchange(stopWaiters_, {})) waiter.complete();
    releaseSignOutBarrierWhenSettled();
  }
  co_return ok;
}

Future<void> TunnelControlCubit::waitForStops() {
  if (pendingStops_ == 0) return Future<void>::ready();
  stopWaiters_.emplace_back();
  return stopWaiters_.back().future();
}

Future<void> TunnelControlCubit::safetyStopInBackground(bool accessLoss) {
  const LifetimeToken alive = guard_.token();
  const bool ok = co_await alive.guard(stopTunnel(StopKind::safety));
  if (isClosed()) co_return;
  if (ok) {
    change([accessLoss](TunnelControlState& s) {
      s.status = TunnelStatus::disconnected;
      s.isBusy = false;
      s.connectionDuration.reset();
      // The install stays startable, but without access the screens must not offer it.
      if (accessLoss) s.installedNodeId.reset();
    });
  } else {
    change([accessLoss](TunnelControlState& s) {
      s.status = TunnelStatus::failed;
      s.isBusy = false;
      s.errorMessageKey = accessLoss ? QStringLiteral("stopExpiredAccessFailed")
                                     : QStringLiteral("stopTunnelSafelyFailed");
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Access and barriers

void TunnelControlCubit::monitorAccessAvailability(AccessSource source) {
  if (accessMonitored_)
    throw StateError(QStringLiteral("Access availability is already monitored."));
  accessMonitored_ = true;
  accessSubscription_ = source([this](std::optional<bool> value) {
    if (isClosed() || (lastAccess_.has_value() && value == *lastAccess_) ||
        (!lastAccess_.has_value() && accessGeneration_ > 0 && !value)) {
      return;
    }
    lastAccess_ = value;
    ++accessGeneration_;
    change([value](TunnelControlState& s) {
      s.accessResolved = value.has_value();
      s.accessAvailable = value.value_or(false);
    });
    if (value == false && isActive()) safetyStopInBackground(true);
  });
}

void TunnelControlCubit::cancelPendingExtensionIntent() { pendingExtensionIntent_.reset(); }

void TunnelControlCubit::holdConnectionsUntilAuthorized() {
  holdBarrier_ = true;
  ++connectGeneration_;
  cancelPendingExtensionIntent();
  if (startPending_) safetyStopInBackground(false);
}

void TunnelControlCubit::allowConnectionsAfterAuthentication() {
  holdBarrier_ = false;
  secureSignOutSettled_ = true;
  releaseSignOutBarrierWhenSettled();
}

void TunnelControlCubit::releaseSignOutBarrierWhenSettled() {
  if (secureSignOutSettled_ && pendingStops_ == 0) secureSignOutBarrier_ = false;
}

void TunnelControlCubit::raiseSignOutBarrier() {
  if (!secureSignOutBarrier_) ++connectGeneration_;
  secureSignOutBarrier_ = true;
}

void TunnelControlCubit::blockConnectionsForSecureSignOut() {
  cancelPendingExtensionIntent();
  secureSignOutSettled_ = false;
  raiseSignOutBarrier();
  if (isActive()) safetyStopInBackground(false);
}

void TunnelControlCubit::allowConnectionsAfterSecureSignOut() { secureSignOutBarrier_ = false; }

Future<bool> TunnelControlCubit::disconnectAndConfirm() { return disconnectAndConfirmFlow(); }

Future<bool> TunnelControlCubit::disconnectAndConfirmFlow() {
  const LifetimeToken alive = guard_.token();
  if (isClosed()) co_return false;
  raiseSignOutBarrier();
  change([](TunnelControlState& s) {
    s.isBusy = true;
    s.errorMessageKey.reset();
    s.errorMessageParameter.reset();
    s.extensionMessageKey.reset();
  });
  const bool stopped = co_await alive.guard(stopTunnel(StopKind::safety));
  // Stops begun before (a disconnect's still waiting for the host, or a pause a bootstrap's
  // hold started) decide, not the moment the safety stop returned; a stop still running after
  // a bounded wait leaves the tunnel unconfirmed.
  if (pendingStops_ > 0) {
    Future<void> settled = withTimeout(scheduler_, waitForStops(), kPendingStopWait);
    try {
      co_await alive.guard(settled);
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
  }
  std::optional<QString> os;
  try {
    os = co_await alive.guard(collaborators_.tunnelPlatform.readDiagnosticStatus());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
  if (isClosed()) co_return false;
  // The system's invalid state counts as stopped, as the host itself counts it.
  const bool confirmed = stopped && pendingStops_ == 0 && os &&
                         (*os == QLatin1String("disconnected") || *os == QLatin1String("failed"));
  if (confirmed) {
    change([](TunnelControlState& s) {
      s.isBusy = false;
      s.status = TunnelStatus::disconnected;
      s.connectionDuration.reset();
    });
  } else {
    change([](TunnelControlState& s) {
      s.isBusy = false;
      s.errorMessageKey = QStringLiteral("confirmTunnelStoppedFailed");
    });
  }
  co_return confirmed;
}

bool TunnelControlCubit::shouldResumeAfterProfileMutation() const {
  return !isClosed() && (isActive() || pendingStops_ > 0);
}

Future<void> TunnelControlCubit::resumeAfterConfirmedProfileMutation(bool resume) {
  return resumeFlow(resume);
}

Future<void> TunnelControlCubit::resumeFlow(bool resume) {
  const LifetimeToken alive = guard_.token();
  if (isClosed()) co_return;
  if (resume) {
    try {
      co_await alive.guard(withTimeout(scheduler_, waitForStops(), kResumeWait));
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      secureSignOutBarrier_ = false;
      change([](TunnelControlState& s) {
        s.errorMessageKey = QStringLiteral("tunnelPreviousFinishing");
      });
      co_return;
    }
  }
  secureSignOutBarrier_ = false;
  if (resume) co_await alive.guard(connectIfExtensionReady());
}

// ---------------------------------------------------------------------------------------------
// Connect

Future<void> TunnelControlCubit::traced(const QString& action,
                                        std::function<Future<AttemptEnd>()> body) {
  const LifetimeToken alive = guard_.token();
  auto end = std::make_shared<AttemptEnd>();
  TraceCallbacks<AttemptEnd> callbacks;
  callbacks.success = [](const AttemptEnd& e) {
    return std::optional<bool>(e.outcome == kSucceeded);
  };
  callbacks.outcome = [](const AttemptEnd& e) { return std::optional<QString>(e.outcome); };
  callbacks.failureCode = [end] { return std::optional<QString>(end->code); };
  callbacks.status = [this] { return std::optional<QString>(nameOf(state().status)); };
  std::function<Future<AttemptEnd>()> recorded = [body, end]() -> Future<AttemptEnd> {
    return [](std::function<Future<AttemptEnd>()> run,
              std::shared_ptr<AttemptEnd> into) -> Future<AttemptEnd> {
      AttemptEnd result = co_await run();
      *into = result;
      co_return result;
    }(body, end);
  };
  Future<AttemptEnd> work = events_.trace(action, recorded, callbacks);
  try {
    co_await alive.guard(work);
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
}

Future<void> TunnelControlCubit::runHook(Hook hook) {
  const LifetimeToken alive = guard_.token();
  if (!hook) co_return;
  try {
    co_await alive.guard(hook());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // The update recovery reports its own failures.
  }
}

std::uint64_t TunnelControlCubit::beginConnecting() {
  const std::uint64_t connection = ++connectionGeneration_;
  connectRunning_ = true;
  ++operations_;
  change([](TunnelControlState& s) {
    s.status = TunnelStatus::connecting;
    s.isBusy = true;
    s.errorMessageKey.reset();
    s.errorMessageParameter.reset();
    s.extensionMessageKey.reset();
  });
  return connection;
}

Future<void> TunnelControlCubit::connect() { return connectFlow(true, true); }

Future<void> TunnelControlCubit::connectIfExtensionReady() { return connectFlow(false, false); }

Future<void> TunnelControlCubit::connectFlow(bool allowInstall, bool cancelRecovery) {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(modeRead_);
  if (isClosed()) co_return;
  if (cancelRecovery) co_await alive.guard(runHook(connectCancellation_));
  if (state().errorMessageKey == QStringLiteral("vpnPermissionRequired")) {
    change([](TunnelControlState& s) { s.errorMessageKey.reset(); });
  }
  std::function<Future<AttemptEnd>()> body = [this, allowInstall] {
    return connectAttempt(allowInstall);
  };
  co_await alive.guard(traced(QStringLiteral("connect"), body));
}

Future<std::optional<TunnelControlCubit::AttemptEnd>> TunnelControlCubit::extensionGate(
    bool allowInstall) {
  const LifetimeToken alive = guard_.token();
  bool installedOnce = false;
  while (true) {
    if (state().extensionStatus == SystemExtensionStatus::checking ||
        state().extensionStatus == SystemExtensionStatus::installing) {
      co_await alive.guard(refreshOnce(true));
    }
    switch (state().extensionStatus) {
      case SystemExtensionStatus::enabled:
        co_return std::nullopt;
      case SystemExtensionStatus::awaitingApproval:
        pendingExtensionIntent_ = connectGeneration_;
        change([](TunnelControlState& s) {
          s.extensionMessageKey = QStringLiteral("approveExtension");
        });
        co_return ended(kSuperseded);
      case SystemExtensionStatus::notInstalled:
      case SystemExtensionStatus::repairRequired:
      case SystemExtensionStatus::denied: {
        if (!allowInstall || installedOnce) co_return ended(kSuperseded);
        installedOnce = true;
        QString answer;
        std::optional<QString> installError;
        try {
          answer = co_await alive.guard(collaborators_.tunnelPlatform.installExtension());
        } catch (const OwnerGoneError&) {
          throw;
        } catch (...) {
          installError = factsOf(std::current_exception()).code.value_or(QStringLiteral("unknown"));
        }
        if (installError) {
          const QString code = *installError;
          QString key = QStringLiteral("extensionInstallFailed");
          if (code == QLatin1String("extension.denied")) key = QStringLiteral("extensionDenied");
          if (code == QLatin1String("extension.policy_blocked")) {
            key = QStringLiteral("extensionPolicyBlocked");
          }
          if (code == QLatin1String("extension.fatal_repair_required")) {
            key = QStringLiteral("extensionRepairContactSupport");
          }
          change([key](TunnelControlState& s) { s.extensionMessageKey = key; });
          co_await alive.guard(refreshOnce(false));
          co_return ended(kFailed, code);
        }
        if (answer == QLatin1String("completed")) {
          change([](TunnelControlState& s) {
            s.extensionMessageKey = QStringLiteral("extensionInstalled");
          });
          co_await alive.guard(refreshOnce(false));
          continue;
        }
        if (answer == QLatin1String("approvalRequired")) {
          pendingExtensionIntent_ = connectGeneration_;
          change([](TunnelControlState& s) {
            s.extensionStatus = SystemExtensionStatus::awaitingApproval;
            s.extensionMessageKey = QStringLiteral("approveExtension");
          });
          co_return ended(kSuperseded);
        }
        change([](TunnelControlState& s) {
          s.extensionStatus = SystemExtensionStatus::rebootRequired;
          s.extensionMessageKey = QStringLiteral("restartExtension");
        });
        co_return ended(kSuperseded);
      }
      default:
        co_return ended(kFailed, QStringLiteral("native.status_unavailable"));
    }
  }
}

Future<TunnelControlCubit::AttemptEnd> TunnelControlCubit::connectAttempt(bool allowInstall) {
  const LifetimeToken alive = guard_.token();
  // 1, 2.
  if (isClosed() || state().isBusy || isUp(state().status) ||
      state().status == TunnelStatus::disconnecting || connectRunning_) {
    co_return ended(kSuperseded);
  }
  if (barrierRaised()) co_return ended(kSuperseded);
  // 3, 4. Refused without access even with an install at hand.
  if (!state().accessResolved || !state().accessAvailable) {
    change([](TunnelControlState& s) {
      s.errorMessageKey = QStringLiteral("signedDeviceAccessUnavailable");
    });
    co_return ended(kFailed, QStringLiteral("connection.access_denied"));
  }
  if (collaborators_.connectGate && !collaborators_.connectGate()) {
    change(
        [](TunnelControlState& s) { s.errorMessageKey = QStringLiteral("reviewWebsiteChoices"); });
    co_return ended(kFailed, QStringLiteral("routing.selection_unavailable"));
  }
  // 5.
  connectRunning_ = true;
  const std::optional<AttemptEnd> gated = co_await alive.guard(extensionGate(allowInstall));
  connectRunning_ = false;
  if (gated) co_return *gated;
  if (isClosed() || barrierRaised() || state().isBusy || isUp(state().status)) {
    co_return ended(kSuperseded);
  }
  // 6.
  const std::uint64_t g = connectGeneration_;
  const std::uint64_t connection = beginConnecting();
  struct Finish {
    Finish(TunnelControlCubit* owner, LifetimeToken token) : self(owner), alive(std::move(token)) {}
    TunnelControlCubit* self;
    LifetimeToken alive;
    ~Finish() {
      if (!alive.isAlive()) return;
      self->connectRunning_ = false;
      self->startPending_ = false;
      --self->operations_;
    }
  } finish(this, alive);
  auto superseded = [&]() { return isClosed() || connectGeneration_ != g; };
  // 6a. An own tunnel that runs without the holder is stopped first.
  if (collaborators_.repository.isTunnelActive()) {
    const bool stopped = co_await alive.guard(stopTunnel(StopKind::full));
    if (!stopped) {
      change([](TunnelControlState& s) {
        s.status = TunnelStatus::failed;
        s.isBusy = false;
        s.errorMessageKey = QStringLiteral("disconnectExistingTunnel");
      });
      co_return ended(kFailed, QStringLiteral("connection.local_stop_required"));
    }
  }
  if (superseded()) {
    change([](TunnelControlState& s) {
      s.status = TunnelStatus::disconnected;
      s.isBusy = false;
    });
    co_return ended(kSuperseded);
  }
  QString stage = QStringLiteral("installedStart");
  const TunnelRoutingMode mode = state().routingMode;
  bool reused = false;
  std::exception_ptr failure;
  startPending_ = true;
  try {
    std::optional<QString> digest;
    if (collaborators_.startInstalled) {
      digest = co_await alive.guard(collaborators_.startInstalled(mode));
    }
    if (digest) {
      reused = true;
      co_await alive.guard(collaborators_.repository.verifyStarted(mode, *digest));
    } else {
      stage = QStringLiteral("prepare");
      if (collaborators_.prepareForMode) {
        co_await alive.guard(collaborators_.prepareForMode(mode));
      } else {
        co_await alive.guard(collaborators_.defaultPreparation());
      }
      if (superseded()) throw NativeConnectionFailure("connection.cancelled");
      stage = QStringLiteral("configuration");
      TunnelProfile profile = co_await alive.guard(collaborators_.profileSource());
      if (superseded()) throw NativeConnectionFailure("connection.cancelled");
      stage = QStringLiteral("tunnelStart");
      co_await alive.guard(collaborators_.repository.start(std::move(profile)));
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  startPending_ = false;
  if (superseded()) {
    // What was started must not outlive the attempt that gave up.
    co_await alive.guard(stopTunnel(StopKind::safety));
    if (!isClosed()) {
      change([](TunnelControlState& s) {
        s.status = TunnelStatus::disconnected;
        s.isBusy = false;
        s.connectionDuration.reset();
      });
    }
    co_return ended(kSuperseded);
  }
  if (!failure) {
    const std::optional<QString> node =
        collaborators_.installedNode ? collaborators_.installedNode() : std::nullopt;
    connectedAt_ = scheduler_.now();
    change([node](TunnelControlState& s) {
      s.status = TunnelStatus::connected;
      s.isBusy = false;
      s.installedNodeId = node;
      s.connectionDuration = 0s;
    });
    if (reused) reachabilityCheck(connection);
    co_return ended(kSucceeded);
  }
  // 10.
  if (collaborators_.reportConnectFailure) collaborators_.reportConnectFailure(stage, failure);
  const bool stopped = co_await alive.guard(stopTunnel(StopKind::full));
  const Message message = messageFor(factsOf(failure), stage);
  change([stopped, message](TunnelControlState& s) {
    s.status = stopped ? TunnelStatus::disconnected : TunnelStatus::failed;
    s.isBusy = false;
    s.connectionDuration.reset();
    s.errorMessageKey = stopped ? message.key : QStringLiteral("stopTunnelSafelyFailed");
    s.errorMessageParameter = stopped ? message.parameter : std::nullopt;
  });
  const QString code = recordedCode(failure);
  co_return ended(
      code == QLatin1String("connection.cancelled") ? QStringLiteral("cancelled") : kFailed, code);
}

Future<void> TunnelControlCubit::reachabilityCheck(std::uint64_t connection) {
  const LifetimeToken alive = guard_.token();
  if (!collaborators_.reachable) co_return;
  const std::optional<bool> first = co_await alive.guard(collaborators_.reachable());
  if (first != false) co_return;
  co_await alive.guard(scheduler_.delay(kReachabilityGap));
  if (isClosed() || state().status != TunnelStatus::connected ||
      connectionGeneration_ != connection) {
    co_return;
  }
  const std::optional<bool> second = co_await alive.guard(collaborators_.reachable());
  if (second != false) co_return;
  co_await alive.guard(rebuildConnection(captureRebuildContext()));
}

// ---------------------------------------------------------------------------------------------
// Extension

Future<void> TunnelControlCubit::refreshExtensionStatus(bool pollInstalling) {
  if (isClosed()) return Future<void>::ready();
  return refreshFlight_.run([this, pollInstalling] {
    return [](TunnelControlCubit* self, bool poll, LifetimeToken alive) -> Future<void> {
      co_await alive.guard(self->refreshOnce(poll));
      if (self->isClosed() || self->state().extensionStatus != SystemExtensionStatus::enabled) {
        co_return;
      }
      // A connect that waited for the approval resumes when it is still current.
      const std::optional<std::uint64_t> intent = self->pendingExtensionConnectIntent();
      if (!intent) co_return;
      self->pendingExtensionIntent_.reset();
      if (self->collaborators_.connectGate && !self->collaborators_.connectGate()) {
        self->change([](TunnelControlState& s) {
          s.errorMessageKey = QStringLiteral("reviewWebsiteChoices");
        });
        co_return;
      }
      self->connectIfExtensionReady();
    }(this, pollInstalling, guard_.token());
  });
}

Future<void> TunnelControlCubit::refreshOnce(bool pollInstalling) {
  const LifetimeToken alive = guard_.token();
  if (state().status == TunnelStatus::disconnected &&
      (state().extensionStatus == SystemExtensionStatus::awaitingApproval ||
       state().extensionStatus == SystemExtensionStatus::denied)) {
    change([](TunnelControlState& s) { s.extensionStatus = SystemExtensionStatus::checking; });
  }
  for (int polls = 0;; ++polls) {
    SystemExtensionStatus status = SystemExtensionStatus::unavailable;
    try {
      status = co_await alive.guard(collaborators_.tunnelPlatform.readExtensionStatus());
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
    if (isClosed()) co_return;
    change([status](TunnelControlState& s) {
      s.extensionStatus = status;
      if (status == SystemExtensionStatus::enabled) {
        s.extensionMessageKey.reset();
        if (s.errorMessageKey == QStringLiteral("extensionSettingsUnavailable")) {
          s.errorMessageKey.reset();
        }
      }
    });
    if (!pollInstalling || status != SystemExtensionStatus::installing ||
        polls + 1 >= kExtensionPolls) {
      co_return;
    }
    co_await alive.guard(scheduler_.delay(kExtensionPoll));
  }
}

std::optional<std::uint64_t> TunnelControlCubit::pendingExtensionConnectIntent() const {
  if (isClosed() || barrierRaised() || !state().accessResolved || !state().accessAvailable ||
      pendingExtensionIntent_ != connectGeneration_) {
    return std::nullopt;
  }
  return pendingExtensionIntent_;
}

void TunnelControlCubit::cancelExtensionSetup(std::uint64_t intent) {
  if (isClosed() || pendingExtensionIntent_ != intent) return;
  pendingExtensionIntent_.reset();
  change([](TunnelControlState& s) { s.extensionMessageKey.reset(); });
}

Future<void> TunnelControlCubit::continueExtensionSetup() {
  if (isClosed() || state().isBusy || state().status != TunnelStatus::disconnected ||
      state().extensionStatus != SystemExtensionStatus::awaitingApproval) {
    return Future<void>::ready();
  }
  const bool allowed = !barrierRaised() && state().accessResolved && state().accessAvailable &&
                       (!collaborators_.connectGate || collaborators_.connectGate());
  if (allowed) {
    pendingExtensionIntent_ = connectGeneration_;
  } else {
    pendingExtensionIntent_.reset();
  }
  return openExtensionSettings();
}

Future<void> TunnelControlCubit::openExtensionSettings() {
  if (isClosed()) return Future<void>::ready();
  return settingsFlight_.run([this] { return settingsFlow(); });
}

Future<void> TunnelControlCubit::settingsFlow() {
  const LifetimeToken alive = guard_.token();
  try {
    co_await alive.guard(withTimeout(
        scheduler_, collaborators_.tunnelPlatform.openExtensionSettings(), kSettingsLimit));
    change([](TunnelControlState& s) {
      if (s.errorMessageKey == QStringLiteral("extensionSettingsUnavailable")) {
        s.errorMessageKey.reset();
      }
    });
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    change([](TunnelControlState& s) {
      s.errorMessageKey = QStringLiteral("extensionSettingsUnavailable");
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Disconnect and routing mode

Future<void> TunnelControlCubit::disconnect(bool manual) {
  const LifetimeToken alive = guard_.token();
  if (isClosed()) co_return;
  if (manual) {
    co_await alive.guard(runHook(disconnectCancellation_));
    try {
      co_await alive.guard(collaborators_.tunnelPlatform.markManualStop());
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
  }
  std::function<Future<AttemptEnd>()> body = [this] { return disconnectAttempt(); };
  co_await alive.guard(traced(QStringLiteral("disconnect"), body));
}

Future<TunnelControlCubit::AttemptEnd> TunnelControlCubit::disconnectAttempt() {
  const LifetimeToken alive = guard_.token();
  ++connectGeneration_;
  if (isClosed()) co_return ended(kSuperseded);
  if (state().status == TunnelStatus::disconnected &&
      collaborators_.repository.status() == TunnelStatus::disconnected && !startPending_ &&
      !collaborators_.repository.isTunnelActive()) {
    co_return ended(kSucceeded);
  }
  ++operations_;
  change([](TunnelControlState& s) { s.isBusy = true; });
  std::exception_ptr failure;
  ++pendingStops_;
  try {
    co_await alive.guard(collaborators_.repository.stop(false));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (--pendingStops_ == 0) {
    for (auto& waiter : std::exchange(stopWaiters_, {})) waiter.complete();
    releaseSignOutBarrierWhenSettled();
  }
  --operations_;
  if (!failure) {
    change([](TunnelControlState& s) {
      s.status = TunnelStatus::disconnected;
      s.isBusy = false;
      s.installedNodeId.reset();
      s.connectionDuration.reset();
    });
    co_return ended(kSucceeded);
  }
  const QString code = recordedCode(failure);
  change([code](TunnelControlState& s) {
    s.isBusy = false;
    s.status = TunnelStatus::failed;
    s.errorMessageKey = code == QLatin1String("connection.local_stop_required")
                            ? QStringLiteral("confirmTunnelStoppedFailed")
                            : QStringLiteral("stopTunnelFailed");
  });
  co_return ended(kFailed, code);
}

Future<void> TunnelControlCubit::selectRoutingMode(TunnelRoutingMode mode, bool manual) {
  return selectModeFlow(mode, manual);
}

Future<void> TunnelControlCubit::selectModeFlow(TunnelRoutingMode mode, bool manual) {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(modeRead_);
  if (isClosed() || state().isBusy || isUp(state().status)) co_return;
  if (manual) {
    co_await alive.guard(runHook(routingModeCancellation_));
    if (collaborators_.routingPreferences != nullptr) {
      try {
        co_await alive.guard(collaborators_.routingPreferences->writeRoutingMode(mode));
      } catch (const OwnerGoneError&) {
        throw;
      } catch (...) {
      }
    }
  }
  if (isClosed()) co_return;
  ++connectGeneration_;
  change([mode](TunnelControlState& s) {
    s.routingMode = mode;
    s.errorMessageKey.reset();
    s.errorMessageParameter.reset();
    s.extensionMessageKey.reset();
    s.installedNodeId.reset();
  });
  if (hasNativeRuntime()) co_await alive.guard(restoreExistingConnection());
}

// ---------------------------------------------------------------------------------------------
// Restore

Future<void> TunnelControlCubit::restoreExistingConnection() {
  if (isClosed()) return Future<void>::ready();
  return restoreFlight_.run([this] { return restoreFlow(); });
}

Future<void> TunnelControlCubit::restoreFlow() {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(modeRead_);
  if (isClosed() || !hasNativeRuntime() || connectRunning_ || state().isBusy) co_return;
  std::function<Future<AttemptEnd>()> body = [this] { return restoreAttempt(); };
  co_await alive.guard(traced(QStringLiteral("restore"), body));
}

Future<TunnelControlCubit::AttemptEnd> TunnelControlCubit::restoreAttempt() {
  const LifetimeToken alive = guard_.token();
  const std::uint64_t g = connectGeneration_;
  const TunnelRoutingMode mode = state().routingMode;
  // A connection the holder already holds is re-verified without being dropped meanwhile.
  const bool held = isHeld(state().status) && state().installedNodeId.has_value();
  if (!held) {
    ++operations_;
    change([](TunnelControlState& s) { s.isObservingExistingConnection = true; });
  }
  struct Finish {
    Finish(TunnelControlCubit* owner, LifetimeToken token, bool wasHeld)
        : self(owner), alive(std::move(token)), held(wasHeld) {}
    TunnelControlCubit* self;
    LifetimeToken alive;
    bool held;
    ~Finish() {
      if (held || !alive.isAlive()) return;
      --self->operations_;
      self->change([](TunnelControlState& s) { s.isObservingExistingConnection = false; });
    }
  } finish(this, alive, held);
  NativeRestoreOutcome outcome;
  try {
    outcome = co_await alive.guard(collaborators_.adoptExisting(mode));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    change([](TunnelControlState& s) {
      s.errorMessageKey = QStringLiteral("activeTunnelRestoreFailed");
    });
    co_return ended(kFailed, recordedCode(std::current_exception()));
  }
  if (isClosed() || connectGeneration_ != g || connectRunning_) co_return ended(kSuperseded);
  switch (outcome.kind) {
    case NativeRestoreOutcome::Kind::adopted: {
      const QString node = outcome.nodeId.value_or(QString());
      change([node](TunnelControlState& s) {
        s.status = TunnelStatus::connected;
        s.installedNodeId = node;
      });
      reachabilityCheck(connectionGeneration_);
      co_return ended(kSucceeded);
    }
    case NativeRestoreOutcome::Kind::unknown:
      co_return ended(kSucceeded);
    case NativeRestoreOutcome::Kind::notAdopted:
      break;
  }
  if (!collaborators_.repository.isTunnelActive()) {
    if (held) co_return ended(kSucceeded);
    const std::optional<QString> node =
        collaborators_.installedNode ? collaborators_.installedNode() : std::nullopt;
    change([node](TunnelControlState& s) {
      s.status = TunnelStatus::disconnected;
      s.installedNodeId = node;
      s.connectionDuration.reset();
    });
    co_return ended(kSucceeded);
  }
  // Fail closed: an active tunnel the holder cannot adopt is stopped.
  const bool stopped = co_await alive.guard(stopTunnel(StopKind::full));
  const bool hadRecord = outcome.hadRecord || held;
  change([stopped, hadRecord](TunnelControlState& s) {
    s.status = stopped ? TunnelStatus::disconnected : TunnelStatus::failed;
    s.installedNodeId.reset();
    s.connectionDuration.reset();
    s.errorMessageKey = !stopped    ? QStringLiteral("stopTunnelSafelyFailed")
                        : hadRecord ? QStringLiteral("activeTunnelRestoreFailed")
                                    : QStringLiteral("activeModeUnknown");
  });
  co_return ended(kFailed, QStringLiteral("connection.local_stop_required"));
}

Future<void> TunnelControlCubit::handleSystemEvent(TunnelSystemEvent event, EngineStep engineStep) {
  const LifetimeToken alive = guard_.token();
  if (isClosed()) co_return;
  Future<void> stepping = engineStep(event);
  co_await alive.guard(std::move(stepping));
  const TunnelStatus status = collaborators_.repository.status();
  change([status](TunnelControlState& s) { s.status = status; });
}

// ---------------------------------------------------------------------------------------------
// Following the tunnel

void TunnelControlCubit::onTunnelChange(const TunnelStatusChange& change) {
  if (isClosed() || operations_ > 0) return;
  const TunnelStatus before = state().status;
  if (before == TunnelStatus::disconnected) return;
  const bool unverified = change.failureCode == QStringLiteral("native.configuration_unverified");
  if (unverified && isHeld(before)) {
    this->change([status = change.status](TunnelControlState& s) {
      s.status = status;
      s.errorMessageKey = QStringLiteral("tunnelReportedError");
      s.installedNodeId.reset();
      s.connectionDuration.reset();
    });
    return;
  }
  switch (change.status) {
    case TunnelStatus::reconnecting:
    case TunnelStatus::connecting:
    case TunnelStatus::disconnecting:
      if (!isHeld(before)) return;
      this->change([status = change.status](TunnelControlState& s) {
        s.status = status;
        if (status != TunnelStatus::reconnecting) s.connectionDuration.reset();
      });
      return;
    case TunnelStatus::connected:
      if (before != TunnelStatus::reconnecting && before != TunnelStatus::connecting) return;
      this->change([](TunnelControlState& s) { s.status = TunnelStatus::connected; });
      return;
    case TunnelStatus::disconnected: {
      // A drop without a user action gives nothing up: the install stays startable.
      const std::optional<QString> node =
          collaborators_.installedNode ? collaborators_.installedNode() : std::nullopt;
      this->change([node](TunnelControlState& s) {
        s.status = TunnelStatus::disconnected;
        s.installedNodeId = node;
        s.connectionDuration.reset();
        s.errorMessageKey.reset();
        s.errorMessageParameter.reset();
      });
      return;
    }
    case TunnelStatus::failed:
      if (!isHeld(before)) return;
      this->change([](TunnelControlState& s) {
        s.status = TunnelStatus::failed;
        s.errorMessageKey = QStringLiteral("tunnelReportedError");
        s.connectionDuration.reset();
      });
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Rebuilds

std::optional<TunnelControlCubit::RebuildContext> TunnelControlCubit::captureRebuildContext() {
  if (isClosed() || state().isBusy || !isUp(state().status) ||
      !isUp(collaborators_.repository.status()) || !collaborators_.captureRebuildContext ||
      invalidatedConnections_.contains(connectionGeneration_)) {
    return std::nullopt;
  }
  const std::uint64_t access = accessGeneration_;
  const TunnelRoutingMode mode = state().routingMode;
  const std::optional<NativeRebuildContext> native = collaborators_.captureRebuildContext();
  if (!native || access != accessGeneration_ || mode != state().routingMode || state().isBusy) {
    return std::nullopt;
  }
  return RebuildContext{*native, connectionGeneration_, access, mode};
}

bool TunnelControlCubit::isRebuildContextCurrent(const RebuildContext& context) const {
  const bool failedRetry =
      failedRebuild_ && failedRebuild_->connectionGeneration == context.connectionGeneration;
  // A context of an earlier connection must not rebuild a newer one.
  const bool sameConnection = context.connectionGeneration == connectionGeneration_;
  return !isClosed() && (sameConnection || failedRetry) &&
         !invalidatedConnections_.contains(context.connectionGeneration) &&
         context.accessGeneration == accessGeneration_ && !state().isBusy &&
         (isUp(state().status) || failedRetry) && context.mode == state().routingMode &&
         state().accessResolved && state().accessAvailable;
}

Future<bool> TunnelControlCubit::rebuildConnection(std::optional<RebuildContext> context) {
  if (!context || !isRebuildContextCurrent(*context) || connectRunning_ ||
      state().extensionStatus != SystemExtensionStatus::enabled ||
      !collaborators_.rebuildPreparation) {
    return Future<bool>::ready(false);
  }
  return rebuildFlow(*context);
}

Future<bool> TunnelControlCubit::rebuildFlow(RebuildContext context) {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(runHook(connectCancellation_));
  const std::uint64_t g = connectGeneration_;
  const std::uint64_t connection = beginConnecting();
  std::exception_ptr failure;
  QString stage = QStringLiteral("prepare");
  try {
    co_await alive.guard(collaborators_.repository.stop(false));
    std::function<bool()> current = [this, connection, g] {
      return connectionGeneration_ == connection && connectGeneration_ == g &&
             !invalidatedConnections_.contains(connection);
    };
    co_await alive.guard(collaborators_.rebuildPreparation(context.mode, context.native, current));
    stage = QStringLiteral("configuration");
    TunnelProfile profile = co_await alive.guard(collaborators_.profileSource());
    stage = QStringLiteral("tunnelStart");
    co_await alive.guard(collaborators_.repository.start(std::move(profile)));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  connectRunning_ = false;
  --operations_;
  const bool cancelled = connectGeneration_ != g || invalidatedConnections_.contains(connection);
  if (failure || cancelled) {
    if (failure && collaborators_.reportConnectFailure) {
      collaborators_.reportConnectFailure(stage, failure);
    }
    failedRebuild_ = context;
    failedRebuild_->connectionGeneration = connection;
    Message message;
    if (failure) message = messageFor(factsOf(failure), stage);
    change([message, failure](TunnelControlState& s) {
      s.status = TunnelStatus::disconnected;
      s.isBusy = false;
      s.installedNodeId.reset();
      s.connectionDuration.reset();
      if (failure) {
        s.errorMessageKey = message.key;
        s.errorMessageParameter = message.parameter;
      }
    });
    co_return false;
  }
  const std::optional<QString> node =
      collaborators_.installedNode ? collaborators_.installedNode() : std::nullopt;
  change([node](TunnelControlState& s) {
    s.status = TunnelStatus::connected;
    s.isBusy = false;
    s.installedNodeId = node;
  });
  failedRebuild_.reset();
  if (collaborators_.completeRebuild) {
    try {
      co_await alive.guard(collaborators_.completeRebuild(context.native));
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      change([](TunnelControlState& s) {
        s.errorMessageKey = QStringLiteral("reconnectCleanupIncomplete");
      });
    }
  }
  co_return state().status == TunnelStatus::connected;
}

std::optional<TunnelControlCubit::RebuildContext> TunnelControlCubit::retryRebuildContext(
    const RebuildContext& context) {
  if (!failedRebuild_ || !(failedRebuild_->native == context.native) ||
      !collaborators_.captureFromPrevious) {
    return captureRebuildContext();
  }
  const std::optional<NativeRebuildContext> native =
      collaborators_.captureFromPrevious(context.native);
  if (!native) return std::nullopt;
  return RebuildContext{*native, failedRebuild_->connectionGeneration, accessGeneration_,
                        state().routingMode};
}

Future<void> TunnelControlCubit::cancelConnectionRebuild() {
  const LifetimeToken alive = guard_.token();
  invalidatedConnections_.insert(connectionGeneration_);
  if (collaborators_.cancelRebuild) {
    const std::optional<NativeRebuildContext> native = collaborators_.captureRebuildContext
                                                           ? collaborators_.captureRebuildContext()
                                                           : std::nullopt;
    NativeRebuildContext recorded = native.value_or(NativeRebuildContext{});
    try {
      co_await alive.guard(collaborators_.cancelRebuild(recorded));
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      change([](TunnelControlState& s) { s.errorMessageKey = QStringLiteral("stopTunnelFailed"); });
    }
  }
  co_await alive.guard(disconnect(false));
}

}  // namespace nuvrel::app

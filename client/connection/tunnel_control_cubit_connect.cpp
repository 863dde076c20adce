// The connect of TunnelControlCubit with its extension gate, the extension setup, the
// disconnect and the routing mode choice.
#include "base/async/timeout.h"
#include "client/connection/tunnel_control_cubit_internal.h"

namespace nuvrel::app {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Connect

Future<void> TunnelControlCubit::traced(const QString& action,
                                        std::function<Future<AttemptEnd>()> body) {
  // The token is taken before the first suspension. OwnerGoneError has to travel on, because code
  // that runs after it would touch a cubit that no longer exists.
  const LifetimeToken alive = guard_.token();
  // The failureCode callback gets no argument, so the result is also kept in this shared object.
  // It holds the defaults of AttemptEnd until the body has returned.
  auto end = std::make_shared<AttemptEnd>();
  TraceCallbacks<AttemptEnd> callbacks;
  callbacks.success = [](const AttemptEnd& e) {
    return std::optional<bool>(e.outcome == kSucceeded);
  };
  callbacks.outcome = [](const AttemptEnd& e) { return std::optional<QString>(e.outcome); };
  callbacks.failureCode = [end] { return std::optional<QString>(end->code); };
  callbacks.status = [this] { return std::optional<QString>(nameOf(state().status)); };
  std::function<Future<AttemptEnd>()> recorded = [body, end]() -> Future<AttemptEnd> {
    // The inner lambda gets run and into as parameters, not captures: a coroutine copies its
    // parameters into its frame, while captures stay in the lambda object, which may be gone when
    // the coroutine resumes.
    return [](std::function<Future<AttemptEnd>()> run,
              std::shared_ptr<AttemptEnd> into) -> Future<AttemptEnd> {
      AttemptEnd result = co_await run();
      *into = result;
      co_return result;
    }(body, end);
  };
  Future<AttemptEnd> work = events_.trace(action, recorded, callbacks);
  try {
    // Other errors end here, so connect(), disconnect() and the restore complete normally after a
    // failed attempt. Callers learn the result from the state.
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
  // Numbers the connection, unlike connectGeneration_, which moves when the user's intent changes.
  // The caller must later lower operations_ and clear connectRunning_: connectAttempt does it in
  // Finish, rebuildFlow by hand. While operations_ is above zero, onTunnelChange ignores tunnel
  // reports.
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

// Used to resume after an approval: it starts no install and leaves connectCancellation_ alone, so
// it can only succeed when the extension already reads enabled.
Future<void> TunnelControlCubit::connectIfExtensionReady() { return connectFlow(false, false); }

Future<void> TunnelControlCubit::connectFlow(bool allowInstall, bool cancelRecovery) {
  const LifetimeToken alive = guard_.token();
  // connectAttempt takes the mode from the state, so modeRead_ has to finish first. selectModeFlow
  // and restoreFlow wait for it too.
  co_await alive.guard(modeRead_);
  if (isClosed()) co_return;
  if (cancelRecovery) co_await alive.guard(runHook(connectCancellation_));
  // beginConnecting clears messages too, but only after every check has passed. This one has to go
  // even when the attempt is refused early.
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
  // Allows one install per attempt. If the install answers "completed" but the next read still
  // says notInstalled, the second round ends as superseded instead of installing again without
  // end.
  bool installedOnce = false;
  while (true) {
    if (state().extensionStatus == SystemExtensionStatus::checking ||
        state().extensionStatus == SystemExtensionStatus::installing) {
      // Waits through a running install by polling. If it still reads installing after the last
      // poll, the switch takes the default branch and the attempt fails.
      co_await alive.guard(refreshOnce(true));
    }
    switch (state().extensionStatus) {
      case SystemExtensionStatus::enabled:
        // No value means the connect may go on. Any value is the final result of connectAttempt.
        co_return std::nullopt;
      case SystemExtensionStatus::awaitingApproval:
        // Remembers which intent waits for the approval. With 4 stored here, a disconnect or a
        // mode change raises connectGeneration_ to 5, and refreshExtensionStatus then no longer
        // resumes the connect.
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
          // factsOf finds no code in a StateError or a foreign exception. Such failures count as
          // "unknown" and keep the general extensionInstallFailed message.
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
          // The refresh clears extensionMessageKey only when the status reads enabled, so the
          // failure message set just before survives in the other cases.
          co_await alive.guard(refreshOnce(false));
          co_return ended(kFailed, code);
        }
        if (answer == QLatin1String("completed")) {
          change([](TunnelControlState& s) {
            s.extensionMessageKey = QStringLiteral("extensionInstalled");
          });
          // The answer alone does not open the gate: the status is read again and the next round
          // decides on it. An enabled status also clears the extensionInstalled message.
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
        // Any answer other than the two above is treated as needing a restart. Until a refresh
        // reads another status, a later connect takes the default branch and fails.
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
  // A missing connectGate counts as permission. A refusal ends the attempt before the extension is
  // looked at, so nothing gets installed for it.
  if (collaborators_.connectGate && !collaborators_.connectGate()) {
    change(
        [](TunnelControlState& s) { s.errorMessageKey = QStringLiteral("reviewWebsiteChoices"); });
    co_return ended(kFailed, QStringLiteral("routing.selection_unavailable"));
  }
  // 5.
  connectRunning_ = true;
  // The gate may suspend for a whole install. Meanwhile connectRunning_ holds off another connect,
  // a restore and a rebuild, although the state shows nothing busy.
  const std::optional<AttemptEnd> gated = co_await alive.guard(extensionGate(allowInstall));
  connectRunning_ = false;
  if (gated) co_return *gated;
  // Read again because the cubit may have closed, the barrier may have risen or the tunnel may
  // have come up while the gate was suspended.
  if (isClosed() || barrierRaised() || state().isBusy || isUp(state().status)) {
    co_return ended(kSuperseded);
  }
  // 6.
  const std::uint64_t g = connectGeneration_;
  const std::uint64_t connection = beginConnecting();
  // Takes back the counters of beginConnecting on every way out, also when OwnerGoneError unwinds
  // the coroutine. It then must not touch the cubit, hence its own token. It leaves isBusy alone,
  // so each exit below clears that flag itself.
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
    // Without a confirmed stop no second tunnel is started. The state becomes failed rather than
    // disconnected, because the old tunnel may still run.
    if (!stopped) {
      change([](TunnelControlState& s) {
        s.status = TunnelStatus::failed;
        s.isBusy = false;
        s.errorMessageKey = QStringLiteral("disconnectExistingTunnel");
      });
      co_return ended(kFailed, QStringLiteral("connection.local_stop_required"));
    }
  }
  // The stop above suspends, so a disconnect may have come in. Nothing has been started yet, and
  // resetting the state is enough.
  if (superseded()) {
    change([](TunnelControlState& s) {
      s.status = TunnelStatus::disconnected;
      s.isBusy = false;
    });
    co_return ended(kSuperseded);
  }
  // Names the step in progress and must be set before the step runs. reportConnectFailure receives
  // it, and messageFor reads connection.native_unavailable as a missing VPN permission only under
  // "tunnelStart".
  QString stage = QStringLiteral("installedStart");
  const TunnelRoutingMode mode = state().routingMode;
  bool reused = false;
  std::exception_ptr failure;
  // Keeps disconnectAttempt from answering "already disconnected" while a start is under way that
  // the repository does not show yet.
  startPending_ = true;
  try {
    std::optional<QString> digest;
    // A digest means the installed configuration was started and only has to be verified. Without
    // one, the full path of preparation, profile and start follows.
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
      // The throw only leaves the try block. superseded() stays true below, so this error is
      // neither reported nor shown, and the attempt ends as superseded.
      if (superseded()) throw NativeConnectionFailure("connection.cancelled");
      stage = QStringLiteral("configuration");
      TunnelProfile profile = co_await alive.guard(collaborators_.profileSource());
      if (superseded()) throw NativeConnectionFailure("connection.cancelled");
      stage = QStringLiteral("tunnelStart");
      // No check follows the start inside the block. The one after it also covers a disconnect
      // that arrived during the start, and stops the tunnel.
      co_await alive.guard(collaborators_.repository.start(std::move(profile)));
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  startPending_ = false;
  // Comes before the look at failure, so an outdated attempt shows no error for a connect that was
  // already given up.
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
    // Only the reused installation is probed, since it skipped preparation and a fresh profile.
    // The check is not awaited: the attempt counts as succeeded now, and a rebuild may follow
    // later.
    if (reused) reachabilityCheck(connection);
    co_return ended(kSucceeded);
  }
  // 10.
  if (collaborators_.reportConnectFailure) collaborators_.reportConnectFailure(stage, failure);
  const bool stopped = co_await alive.guard(stopTunnel(StopKind::full));
  const Message message = messageFor(factsOf(failure), stage);
  change([stopped, message](TunnelControlState& s) {
    // A failed stop outranks the reason of the failed start: the user then sees
    // stopTunnelSafelyFailed without a parameter, since a tunnel may still be running.
    s.status = stopped ? TunnelStatus::disconnected : TunnelStatus::failed;
    s.isBusy = false;
    s.connectionDuration.reset();
    s.errorMessageKey = stopped ? message.key : QStringLiteral("stopTunnelSafelyFailed");
    s.errorMessageParameter = stopped ? message.parameter : std::nullopt;
  });
  // A collaborator can report connection.cancelled although this attempt is still current. That is
  // recorded as "cancelled", while a StateError gives "failed" with the code "unknown".
  const QString code = recordedCode(failure);
  co_return ended(
      code == QLatin1String("connection.cancelled") ? QStringLiteral("cancelled") : kFailed, code);
}

Future<void> TunnelControlCubit::reachabilityCheck(std::uint64_t connection) {
  const LifetimeToken alive = guard_.token();
  if (!collaborators_.reachable) co_return;
  const std::optional<bool> first = co_await alive.guard(collaborators_.reachable());
  // Only a definite false counts. An empty optional differs from false, so an undecided probe ends
  // the check just as a reachable one does.
  if (first != false) co_return;
  co_await alive.guard(scheduler_.delay(kReachabilityGap));
  // The gap may outlast the connection. If this check began for connection 7 and number 8 is up
  // now, its first result says nothing about the new one.
  if (isClosed() || state().status != TunnelStatus::connected ||
      connectionGeneration_ != connection) {
    co_return;
  }
  const std::optional<bool> second = co_await alive.guard(collaborators_.reachable());
  if (second != false) co_return;
  // One failed probe is not enough, the second has to fail too. If no context can be captured,
  // rebuildConnection answers false and changes nothing.
  co_await alive.guard(rebuildConnection(captureRebuildContext()));
}

// ---------------------------------------------------------------------------------------------
// Extension

Future<void> TunnelControlCubit::refreshExtensionStatus(bool pollInstalling) {
  if (isClosed()) return Future<void>::ready();
  return refreshFlight_.run([this, pollInstalling] {
    // The cubit, the flag and the token go in as parameters, so they live in the coroutine frame
    // and not in the lambda that created it.
    return [](TunnelControlCubit* self, bool poll, LifetimeToken alive) -> Future<void> {
      co_await alive.guard(self->refreshOnce(poll));
      if (self->isClosed() || self->state().extensionStatus != SystemExtensionStatus::enabled) {
        co_return;
      }
      // A connect that waited for the approval resumes when it is still current.
      const std::optional<std::uint64_t> intent = self->pendingExtensionConnectIntent();
      if (!intent) co_return;
      // Cleared before the connect starts, so one approval resumes one connect and a later refresh
      // finds nothing to repeat.
      self->pendingExtensionIntent_.reset();
      if (self->collaborators_.connectGate && !self->collaborators_.connectGate()) {
        self->change([](TunnelControlState& s) {
          s.errorMessageKey = QStringLiteral("reviewWebsiteChoices");
        });
        co_return;
      }
      // Not awaited: the refresh completes while the connect runs on. The connect goes through all
      // checks of connectAttempt again.
      self->connectIfExtensionReady();
    }(this, pollInstalling, guard_.token());
  });
}

Future<void> TunnelControlCubit::refreshOnce(bool pollInstalling) {
  const LifetimeToken alive = guard_.token();
  // A re-read with the tunnel down first replaces these two answers by checking. In other cases
  // the old status stays visible until the new one arrives.
  if (state().status == TunnelStatus::disconnected &&
      (state().extensionStatus == SystemExtensionStatus::awaitingApproval ||
       state().extensionStatus == SystemExtensionStatus::denied)) {
    change([](TunnelControlState& s) { s.extensionStatus = SystemExtensionStatus::checking; });
  }
  // Reads first and waits afterwards, so without polling there is one read and no delay. With a
  // limit of 3, an install that does not finish is read at polls 0, 1 and 2, with two delays
  // between.
  for (int polls = 0;; ++polls) {
    // A failed read leaves unavailable in place. That is not installing, so it also ends the
    // polling.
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
  // An empty pendingExtensionIntent_ never equals the counter, so the last comparison covers both
  // no intent and an outdated one.
  if (isClosed() || barrierRaised() || !state().accessResolved || !state().accessAvailable ||
      pendingExtensionIntent_ != connectGeneration_) {
    return std::nullopt;
  }
  return pendingExtensionIntent_;
}

void TunnelControlCubit::cancelExtensionSetup(std::uint64_t intent) {
  // The caller names the intent it means, so a late cancel of an older one cannot remove the
  // intent of a newer connect.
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
    // Renews the intent under the current counter, so a connect can resume even if the mode was
    // changed since the approval was requested. If connecting is not allowed now, the settings
    // still open, but no connect follows.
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
    // Clears only the message this flow sets itself. Errors of a connect stay visible.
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
    // The mark is set before the stop begins. A failure to set it is ignored, because the
    // disconnect has to go on regardless.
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
  // Raised before any check, so even a disconnect that finds nothing to stop makes a running
  // attempt give up and voids a connect waiting for approval.
  ++connectGeneration_;
  if (isClosed()) co_return ended(kSuperseded);
  // All four must agree. The state may say disconnected while the repository still holds a tunnel
  // or a start is pending, and then a real stop is needed.
  if (state().status == TunnelStatus::disconnected &&
      collaborators_.repository.status() == TunnelStatus::disconnected && !startPending_ &&
      !collaborators_.repository.isTunnelActive()) {
    co_return ended(kSucceeded);
  }
  ++operations_;
  change([](TunnelControlState& s) { s.isBusy = true; });
  std::exception_ptr failure;
  // Stops can overlap. With two running, the first to end lowers the count from 2 to 1 and the
  // second to 0. Only then are the waiters completed, after a failed stop as well.
  ++pendingStops_;
  try {
    co_await alive.guard(collaborators_.repository.stop(false));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (--pendingStops_ == 0) {
    // The list is emptied before the waiters run, so one that registers again while being
    // completed does not change the list being walked.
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
        // A failed write is ignored: the chosen mode still applies to the current state, it is
        // just not stored.
        co_await alive.guard(collaborators_.routingPreferences->writeRoutingMode(mode));
      } catch (const OwnerGoneError&) {
        throw;
      } catch (...) {
      }
    }
  }
  if (isClosed()) co_return;
  // Voids a connect that waits for approval under the old mode. It happens before the restore
  // below, which takes its own copy of the counter and must not see itself as outdated.
  ++connectGeneration_;
  change([mode](TunnelControlState& s) {
    s.routingMode = mode;
    s.errorMessageKey.reset();
    s.errorMessageParameter.reset();
    s.extensionMessageKey.reset();
    s.installedNodeId.reset();
  });
  // Follows the state change because restoreAttempt takes the mode from the state and looks for a
  // tunnel that fits it.
  if (hasNativeRuntime()) co_await alive.guard(restoreExistingConnection());
}

}  // namespace nuvrel::app

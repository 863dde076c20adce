// The restore of an existing connection, the following of the tunnel's status and the
// rebuilds of TunnelControlCubit.
#include "client/connection/tunnel_control_cubit_internal.h"

namespace nuvrel::app {

// ---------------------------------------------------------------------------------------------
// Restore

Future<void> TunnelControlCubit::restoreExistingConnection() {
  if (isClosed()) return Future<void>::ready();
  return restoreFlight_.run([this] { return restoreFlow(); });
}

Future<void> TunnelControlCubit::restoreFlow() {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(modeRead_);
  // connectRunning_ is checked besides isBusy because a connect inside the extension gate is not
  // busy yet. A restore refused here records no event, as traced() comes later.
  if (isClosed() || !hasNativeRuntime() || connectRunning_ || state().isBusy) co_return;
  std::function<Future<AttemptEnd>()> body = [this] { return restoreAttempt(); };
  co_await alive.guard(traced(QStringLiteral("restore"), body));
}

Future<TunnelControlCubit::AttemptEnd> TunnelControlCubit::restoreAttempt() {
  const LifetimeToken alive = guard_.token();
  // The answer of adoptExisting belongs to this counter and mode. If the counter has moved when
  // the answer arrives, it is dropped.
  const std::uint64_t g = connectGeneration_;
  const TunnelRoutingMode mode = state().routingMode;
  // A connection the holder already holds is re-verified without being dropped meanwhile.
  const bool held = isHeld(state().status) && state().installedNodeId.has_value();
  // Raising operations_ makes onTunnelChange ignore reports until the restore has decided. For a
  // held connection they keep coming through, and no observing flag is shown.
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
      // Mirrors the block above: a held connection raised nothing, so nothing is lowered. After
      // the cubit is gone its members must not be touched.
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
    // Only the message is set. The status stays as it was, because a failed query does not show
    // whether a tunnel runs.
    change([](TunnelControlState& s) {
      s.errorMessageKey = QStringLiteral("activeTunnelRestoreFailed");
    });
    co_return ended(kFailed, recordedCode(std::current_exception()));
  }
  // A connect that began during the query owns the state now, even while it is still in its
  // extension gate, so the outcome must not overwrite it.
  if (isClosed() || connectGeneration_ != g || connectRunning_) co_return ended(kSuperseded);
  switch (outcome.kind) {
    case NativeRestoreOutcome::Kind::adopted: {
      const QString node = outcome.nodeId.value_or(QString());
      // installedNodeId is set even when the outcome names no node, so the next restore counts
      // this connection as held.
      change([node](TunnelControlState& s) {
        s.status = TunnelStatus::connected;
        s.installedNodeId = node;
      });
      // Not awaited. Adoption does not raise connectionGeneration_, so the check is tied to the
      // current number and ends itself once a newer connect or rebuild begins.
      reachabilityCheck(connectionGeneration_);
      co_return ended(kSucceeded);
    }
    case NativeRestoreOutcome::Kind::unknown:
      // Nothing is known, so nothing is changed: status, node and message stay as they were.
      co_return ended(kSucceeded);
    case NativeRestoreOutcome::Kind::notAdopted:
      break;
  }
  if (!collaborators_.repository.isTunnelActive()) {
    // A held connection keeps its state here. This restore did not mute onTunnelChange for it, so
    // a drop arrives that way.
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
  // Chooses the message after a successful stop: with a record or a held connection it is
  // activeTunnelRestoreFailed, otherwise activeModeUnknown. A failed stop outranks both.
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
  // Read only after the engine step has finished, so the state shows what the step led to and not
  // what the event announced.
  const TunnelStatus status = collaborators_.repository.status();
  change([status](TunnelControlState& s) { s.status = status; });
}

// ---------------------------------------------------------------------------------------------
// Following the tunnel

void TunnelControlCubit::onTunnelChange(const TunnelStatusChange& change) {
  // Connects, rebuilds, disconnects and unheld restores set the final status themselves. Without
  // this check, the stop inside a rebuild could show up as a disconnect in the middle of it.
  if (isClosed() || operations_ > 0) return;
  const TunnelStatus before = state().status;
  // A late report cannot revive a connection that was already given up. A tunnel found running is
  // taken over by restoreAttempt instead.
  if (before == TunnelStatus::disconnected) return;
  const bool unverified = change.failureCode == QStringLiteral("native.configuration_unverified");
  // Comes before the switch because the failure code matters more than the status beside it: even
  // a reported connected loses its node id and its duration.
  if (unverified && isHeld(before)) {
    // The parameter hides the method of the same name, hence this->change here and below.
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
      // Only a held connection can move into these states. A late connecting after a failure, for
      // example, is ignored.
      if (!isHeld(before)) return;
      this->change([status = change.status](TunnelControlState& s) {
        s.status = status;
        // A reconnect continues the same connection and keeps its duration. Connecting and
        // disconnecting end it.
        if (status != TunnelStatus::reconnecting) s.connectionDuration.reset();
      });
      return;
    case TunnelStatus::connected:
      // Completes a transition that is already shown. From failed or disconnecting, a reported
      // connected changes nothing.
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
  // Both the state and the repository must say the tunnel is up. A connection cancelled by
  // cancelConnectionRebuild gives no context any more.
  if (isClosed() || state().isBusy || !isUp(state().status) ||
      !isUp(collaborators_.repository.status()) || !collaborators_.captureRebuildContext ||
      invalidatedConnections_.contains(connectionGeneration_)) {
    return std::nullopt;
  }
  // Copied before the collaborator is asked and compared afterwards, so a context cannot join a
  // native part with access or a mode that changed during the call.
  const std::uint64_t access = accessGeneration_;
  const TunnelRoutingMode mode = state().routingMode;
  const std::optional<NativeRebuildContext> native = collaborators_.captureRebuildContext();
  if (!native || access != accessGeneration_ || mode != state().routingMode || state().isBusy) {
    return std::nullopt;
  }
  return RebuildContext{*native, connectionGeneration_, access, mode};
}

bool TunnelControlCubit::isRebuildContextCurrent(const RebuildContext& context) const {
  // After a failed rebuild the state is disconnected, which would rule out a retry. If connection
  // 7 was rebuilt as 8 and failed, a context with number 8 is accepted here, while an old one with
  // 7 still is not.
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
  // A rebuild never installs the extension, it needs it enabled already. A refusal answers false
  // and leaves the state untouched.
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
  // Read after the hook, so a change the hook makes to the counter does not count as cancelling
  // this rebuild.
  const std::uint64_t g = connectGeneration_;
  const std::uint64_t connection = beginConnecting();
  std::exception_ptr failure;
  QString stage = QStringLiteral("prepare");
  try {
    // The old tunnel goes down before the new preparation. A failure to stop it ends the rebuild
    // under the stage "prepare".
    co_await alive.guard(collaborators_.repository.stop(false));
    // Lets the preparation ask along the way whether its work is still wanted. A disconnect, a
    // newer connection or cancelConnectionRebuild turns the answer to false.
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
  // Takes back what beginConnecting raised, and before the state changes below. The path of
  // OwnerGoneError skips it, since the members are gone then.
  connectRunning_ = false;
  --operations_;
  const bool cancelled = connectGeneration_ != g || invalidatedConnections_.contains(connection);
  // A cancelled rebuild may have no exception. It then ends as disconnected without a message,
  // because the user or a newer action wanted it so.
  if (failure || cancelled) {
    if (failure && collaborators_.reportConnectFailure) {
      collaborators_.reportConnectFailure(stage, failure);
    }
    failedRebuild_ = context;
    // Stored under the number of the failed rebuild, not of the connection it replaced.
    // retryRebuildContext hands this number out, and isRebuildContextCurrent accepts it.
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
  // Runs once the new tunnel is shown as connected. A failure here leaves the connection up and
  // only sets a message.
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
  // Read from the state again, because the tunnel may have dropped while completeRebuild was
  // awaited.
  co_return state().status == TunnelStatus::connected;
}

std::optional<TunnelControlCubit::RebuildContext> TunnelControlCubit::retryRebuildContext(
    const RebuildContext& context) {
  // A context that does not match the failed rebuild is captured in the usual way, which needs a
  // tunnel that is up.
  if (!failedRebuild_ || !(failedRebuild_->native == context.native) ||
      !collaborators_.captureFromPrevious) {
    return captureRebuildContext();
  }
  const std::optional<NativeRebuildContext> native =
      collaborators_.captureFromPrevious(context.native);
  if (!native) return std::nullopt;
  // Access and mode are taken fresh, only the number comes from the failed rebuild.
  // isRebuildContextCurrent compares all three, so outdated access or an old mode would be
  // refused.
  return RebuildContext{*native, failedRebuild_->connectionGeneration, accessGeneration_,
                        state().routingMode};
}

Future<void> TunnelControlCubit::cancelConnectionRebuild() {
  const LifetimeToken alive = guard_.token();
  // Done before the first suspension, so a running rebuild sees it at its next check.
  // beginConnecting only counts up, so the entry cannot block a later connection.
  invalidatedConnections_.insert(connectionGeneration_);
  if (collaborators_.cancelRebuild) {
    // Asks the collaborator directly: the cubit's own captureRebuildContext would refuse, since
    // the connection has just been invalidated. Without an answer, a default context is passed on.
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
  // Follows even when cancelRebuild failed. As it is not manual, it skips disconnectCancellation_
  // and the manual stop mark, but still raises connectGeneration_.
  co_await alive.guard(disconnect(false));
}

}  // namespace nuvrel::app

/*
 * Keeps the published tunnel state, the stops and the barriers against connecting in step. Edits
 * go through change(), which copies the state and hands it to publish(), where tracing and the
 * duration ticker hang off real changes. Stops run through stopTunnel(), whose pendingStops_ count
 * decides when waiters resume and when the sign-out barrier may fall. A profile change asks
 * whether to resume, confirms the stop, then resumes, in that order. Coroutines wait through a
 * lifetime token, so OwnerGoneError must be rethrown and no member touched after it.
 */
#include "client/connection/tunnel_control_cubit.h"

#include "base/async/timeout.h"
#include "client/connection/tunnel_control_cubit_internal.h"

namespace nuvrel::app {

using namespace std::chrono_literals;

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
      // The cubit and the token come in as parameters because those are copied into the coroutine
      // frame. Captures would live in the temporary lambda and be gone once the read suspends.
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
  // Retires the running tick loop, which compares its number when it next wakes.
  ++ticker_;
  Cubit::close();
}

void TunnelControlCubit::publish(TunnelControlState next) {
  if (isClosed()) return;
  // Taken before emit() replaces the state, as the ticker may start only on the step from a status
  // that is not held to one that is. startTicker() publishes again from inside this call, but by
  // then both statuses are held, so it does not start twice.
  const TunnelStatus before = state().status;
  const bool changed = !(next == state());
  emit(std::move(next));
  if (!changed) return;
  events_.observeStatus(DiagnosticStage::kAppStatus, nameOf(state().status));
  if (isHeld(state().status) && !isHeld(before)) startTicker();
}

bool TunnelControlCubit::isActive() const {
  // The published state can lag behind the repository, and a start under way may show in neither,
  // so any one of the three counts.
  return isUp(state().status) || isUp(collaborators_.repository.status()) || startPending_;
}

// ---------------------------------------------------------------------------------------------
// Duration

void TunnelControlCubit::startTicker() {
  // A duration still present means the connection is carried on, so connectedAt_ is kept and the
  // count does not fall back to zero.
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
    // Measured from connectedAt_ rather than added up, so late wakes do not pile up: one at 3.4
    // seconds shows 3.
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
  // Reached after success and failure alike, or waiters would hang. With two stops running, the
  // first to end takes the count to 1 and releases nobody. The list is emptied before completing,
  // since a resumed waiter may add to it.
  if (--pendingStops_ == 0) {
    for (auto& waiter : std::exchange(stopWaiters_, {})) waiter.complete();
    releaseSignOutBarrierWhenSettled();
  }
  co_return ok;
}

Future<void> TunnelControlCubit::waitForStops() {
  // A stop begun during the wait prolongs it, because waiters complete only when the count reaches
  // zero.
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
    // Drops repeats. An empty lastAccess_ may mean nothing reported yet or an unresolved value,
    // and accessGeneration_ tells them apart: a first none passes and makes it 1, a second none is
    // dropped, a later true passes and makes it 2.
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
    // Only a definite false stops the tunnel; an unresolved value leaves it running.
    if (value == false && isActive()) safetyStopInBackground(true);
  });
}

void TunnelControlCubit::cancelPendingExtensionIntent() { pendingExtensionIntent_.reset(); }

void TunnelControlCubit::holdConnectionsUntilAuthorized() {
  holdBarrier_ = true;
  ++connectGeneration_;
  cancelPendingExtensionIntent();
  // Only a start under way is stopped. A tunnel already up keeps running, unlike in
  // blockConnectionsForSecureSignOut().
  if (startPending_) safetyStopInBackground(false);
}

void TunnelControlCubit::allowConnectionsAfterAuthentication() {
  holdBarrier_ = false;
  // With stops still running the barrier stays up for now, and the last of them lowers it in
  // stopTunnel().
  secureSignOutSettled_ = true;
  releaseSignOutBarrierWhenSettled();
}

void TunnelControlCubit::releaseSignOutBarrierWhenSettled() {
  if (secureSignOutSettled_ && pendingStops_ == 0) secureSignOutBarrier_ = false;
}

void TunnelControlCubit::raiseSignOutBarrier() {
  // The generation moves only when the barrier goes up, so raising it again during the same
  // sign-out changes nothing.
  if (!secureSignOutBarrier_) ++connectGeneration_;
  secureSignOutBarrier_ = true;
}

void TunnelControlCubit::blockConnectionsForSecureSignOut() {
  cancelPendingExtensionIntent();
  // Cleared before the stop begins, so that the end of that stop does not lower the barrier by
  // itself.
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
    // A timeout is swallowed below, but pendingStops_ is then still above zero and the
    // confirmation fails.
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
  // The stop's own success is not enough: if the system still answers "connected", or cannot be
  // read, the status stays as it was and an error is shown.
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
  // Has to be asked before disconnectAndConfirm(), which leaves the state disconnected. A tunnel
  // still being stopped counts as one to resume.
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
      // The barrier falls even when the wait runs out, so the user can connect later, but nothing
      // is started over the unfinished stop.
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

}  // namespace nuvrel::app

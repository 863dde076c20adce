// The stops of NativeConnectionRuntime: the host and local stops, the background give-up, the
// retirements and the retirement at sign-out.
#include "base/async/timeout.h"
#include "client/connection/native_connection_runtime_internal.h"
#include "packages/tunnel_domain/tunnel_profile_validator.h"

namespace nuvrel::app {
namespace {

// The service refused the session itself (401 or an "authentication." code): a stop sent with
// that session's token would be refused the same way on every retry.
Future<bool> refusedAsUnauthenticated(Future<void> work) {
  try {
    co_await work;
  } catch (const NativeConnectionFailure& failure) {
    if (failure.code() != "connection.login_required") throw;
    co_return true;
  }
  co_return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stops and the give-up

Future<void> NativeConnectionRuntime::stopOnHost(NativeConnectionIntent intent) {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(ignoreFailure(platform_.persistNativeConnectionStop(intent)));
  std::function<Future<bool>()> stop = [this, intent] {
    // The give-up of a stop just before may have retired the install on the host meanwhile:
    // the host refuses to stop a retired install, and nothing of it runs any more.
    if (settlement_ && settlement_->intent == intent && settlement_->hostDone) {
      return Future<bool>::ready(true);
    }
    return platform_.stopNativeConnection(intent);
  };
  const bool stopped = co_await alive.guard(repeatWhileFalse(stop, kStopWindow));
  if (!stopped) fail("connection.local_stop_required");
}

Future<NativeConnectionRuntime::LocalStopResult> NativeConnectionRuntime::stopLocally(
    bool pauseOnly) {
  return stopLocallyBody(pauseOnly);
}

Future<NativeConnectionRuntime::LocalStopResult> NativeConnectionRuntime::stopLocallyBody(
    bool pauseOnly) {
  const LifetimeToken alive = guard_.token();
  std::optional<NativeConnectionIntent> intent;
  if (installed_) {
    intent = installed_->intent;
  } else {
    const auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
    if (record) {
      const std::optional<ConnectionSession> session = co_await alive.guard(storedSession());
      if (session && owns(*session, record->intent)) {
        intent = record->intent;
      }
    }
  }
  if (!intent) co_return LocalStopResult::noNativeConnection;
  if (pauseOnly) {
    const NativeConnectionIntent paused = *intent;
    const bool held = installed_ != nullptr;
    std::function<Future<bool>()> pause = [this, paused, held] {
      // A stop's give-up may retire the install on the host meanwhile (the service's stop
      // still settling, or done): the host refuses to pause a retired install, and nothing of
      // it runs any more.
      const bool retired =
          (settlement_ && settlement_->intent == paused && settlement_->hostDone) ||
          (held && (!installed_ || installed_->intent != paused));
      if (retired) return Future<bool>::ready(true);
      return platform_.pauseNativeConnection(paused);
    };
    const bool ok = co_await alive.guard(repeatWhileFalse(pause, kStopWindow));
    if (!ok) fail("connection.local_stop_required");
    co_return LocalStopResult::stopped;
  }
  co_await alive.guard(stopOnHost(*intent));
  beginGiveUp(*intent, true);
  co_return LocalStopResult::stopped;
}

void NativeConnectionRuntime::beginGiveUp(NativeConnectionIntent intent, bool ownedBySession) {
  if (settlement_ && settlement_->intent == intent) {
    if (!settlement_->running.isReady() || !settlement_->running.hasFailure()) return;
  } else {
    settlement_ = std::make_shared<GiveUp>();
    settlement_->intent = std::move(intent);
    settlement_->ownedBySession = ownedBySession;
  }
  settlement_->running = runGiveUp(settlement_);
}

Future<void> NativeConnectionRuntime::abandonUninstalled(NativeConnectionIntent intent) {
  const LifetimeToken alive = guard_.token();
  if (prepared_ && prepared_->intent == intent) prepared_.reset();
  std::optional<NativeInstallRecord> record;
  try {
    record = co_await alive.guard(platform_.readNativeConnectionJournal());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
  // An install the host did record is given up whole, host part first, by the caller's stop.
  if (record && record->intent == intent) co_return;
  if (settlement_ && !settlement_->running.isReady()) co_return;
  auto giveUp = std::make_shared<GiveUp>();
  giveUp->intent = std::move(intent);
  giveUp->hostDone = true;
  giveUp->queuedOnHost = false;
  settlement_ = giveUp;
  giveUp->running = runGiveUp(giveUp);
}

Future<void> NativeConnectionRuntime::runGiveUp(std::shared_ptr<GiveUp> giveUp) {
  const LifetimeToken alive = guard_.token();
  if (!giveUp->hostDone) {
    co_await alive.guard(retireOnHost(giveUp->intent));
    giveUp->hostDone = true;
  }
  // Another session's operation is left to that session's drain: its stop could be refused
  // with this session's token, and an awaited give-up would then block every connect.
  if (giveUp->ownedBySession) {
    co_await alive.guard(stopOnControlPlane(giveUp->intent, giveUp->queuedOnHost));
  }
  co_await alive.guard(forgetRecordOf(giveUp->intent.operationId));
  if (installed_ && installed_->intent == giveUp->intent) installed_.reset();
  if (settlement_ == giveUp) settlement_.reset();
}

Future<void> NativeConnectionRuntime::retireOnHost(NativeConnectionIntent intent) {
  const LifetimeToken alive = guard_.token();
  // The host refuses a 33rd queue entry, and a stopped but unretired record blocks every new
  // install: this session's finished entries go first.
  const auto queue =
      co_await alive.guard(orFail(platform_.readNativeRetirements(), "connection.stop_pending"));
  if (queue.size() >= kRetirementQueueLimit) {
    const std::optional<ConnectionSession> session = co_await alive.guard(storedSession());
    if (!session) fail("connection.stop_pending");
    co_await alive.guard(drainOwnedRetirements(*session, false));
    const auto after =
        co_await alive.guard(orFail(platform_.readNativeRetirements(), "connection.stop_pending"));
    if (after.size() >= kRetirementQueueLimit) fail("connection.stop_pending");
  }
  bool retired = co_await alive.guard(ignoreFailure(platform_.retireNativeConnection(intent)));
  if (!retired) {
    co_await alive.guard(ignoreFailure(platform_.repairStoppingNativeConnection(intent)));
    retired = co_await alive.guard(ignoreFailure(platform_.retireNativeConnection(intent)));
  }
  if (!retired) fail("connection.stop_pending");
}

Future<std::optional<QString>> NativeConnectionRuntime::giveUpToken(NativeConnectionIntent intent) {
  const LifetimeToken alive = guard_.token();
  try {
    co_return co_await alive.guard(seams_.idTokenCheck());
  } catch (const OwnerGoneError&) {
    throw;
  } catch (const Failure& failure) {
    if (failure.code() != "authentication.required") fail("connection.stop_pending");
  }
  // During a secure sign-out the token check is blocked: the stored session's own token is
  // used, and only for an intent that session owns.
  const std::optional<ConnectionSession> session = co_await alive.guard(storedSession());
  // An opaque session is stopped by the service when it is revoked: nothing to send.
  if (session && owns(*session, intent) && !session->idToken.isEmpty() && !isOpaque(*session)) {
    co_return session->idToken;
  }
  co_return std::nullopt;
}

Future<void> NativeConnectionRuntime::stopOnControlPlane(NativeConnectionIntent intent,
                                                         bool queuedOnHost) {
  const LifetimeToken alive = guard_.token();
  const std::optional<QString> token = co_await alive.guard(giveUpToken(intent));
  // No session may send it: the retirement stays queued for the drain of its session.
  if (!token) co_return;
  IsCurrent always = [] { return true; };
  Future<void> stop = orFail(
      seams_.gateway.stopAndAwaitStopped(*token, intent.operationId, intent.requestId,
                                         intent.generation, kControlPlaneStopDeadline, always),
      "connection.stop_pending");
  // A session the service no longer knows: the give-up ends here, so that the next connect
  // meets the refusal itself and asks for a sign-in, and the entry stays queued for the drain
  // of the sign-out, which has the last word on it.
  const bool refused = co_await alive.guard(refusedAsUnauthenticated(std::move(stop)));
  if (refused || !queuedOnHost) co_return;
  co_await alive.guard(
      orFail(platform_.completeNativeRetirement(intent), "connection.stop_pending"));
}

Future<void> NativeConnectionRuntime::drainOwnedRetirements(ConnectionSession session,
                                                            bool required) {
  const LifetimeToken alive = guard_.token();
  // A token without a key owns nothing.
  if (!sessionTokenKey(session)) co_return;
  const bool opaque = isOpaque(session);
  const auto queue =
      co_await alive.guard(orFail(platform_.readNativeRetirements(), "connection.stop_pending"));
  for (const NativeInstallRecord& entry : queue) {
    if (!owns(session, entry.intent)) continue;
    try {
      // An opaque session is drained after its revocation: the service has stopped it.
      // A session the service refuses has nothing left to stop there (an unknown or revoked
      // session ends its connections, and its revocation follows the drain): the entry is
      // completed here, not refused at every retry while its candidate keeps the tokens in
      // the keychain.
      if (!opaque) {
        IsCurrent always = [] { return true; };
        Future<void> stop = seams_.gateway.stopAndAwaitStopped(
            session.idToken, entry.intent.operationId, entry.intent.requestId,
            entry.intent.generation, kDrainStopDeadline, always);
        co_await alive.guard(refusedAsUnauthenticated(std::move(stop)));
      }
      co_await alive.guard(platform_.completeNativeRetirement(entry.intent));
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      if (required) fail("connection.stop_pending");
      continue;
    }
    co_await alive.guard(forgetRecordOf(entry.intent.operationId));
  }
}

Future<void> NativeConnectionRuntime::drainRetirements(ConnectionSession session) {
  return drainBody(std::move(session));
}

Future<void> NativeConnectionRuntime::drainBody(ConnectionSession session) {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(drainOwnedRetirements(std::move(session), true));
}

Future<bool> NativeConnectionRuntime::retireForSignOut() {
  const LifetimeToken alive = guard_.token();
  try {
    co_return co_await alive.guard(withTimeout(scheduler_, retireForSignOutBody(), kSignOutWait));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

Future<bool> NativeConnectionRuntime::retireForSignOutBody() {
  const LifetimeToken alive = guard_.token();
  invalidate();
  const auto record = co_await alive.guard(platform_.readNativeConnectionJournal());
  const bool hostPartRunning = signOutHostPart_ && !signOutHostPart_->isReady();
  const bool giveUpRunning =
      settlement_ && !settlement_->hostDone && !settlement_->running.isReady();
  if (!record && !hostPartRunning && !giveUpRunning) co_return true;
  std::optional<Future<void>> waiting;
  if (hostPartRunning) {
    waiting = *signOutHostPart_;
  } else if (giveUpRunning) {
    waiting = settlement_->running;
  } else {
    // The host part only, whatever the record's session: the control plane and the queue
    // belong to the give-up's background part and to the drain.
    signOutHostPart_ = [](NativeConnectionRuntime* self, NativeConnectionIntent intent,
                          bool stopped, LifetimeToken token) -> Future<void> {
      if (!stopped) co_await token.guard(self->stopOnHost(intent));
      co_await token.guard(self->retireOnHost(intent));
      if (self->installed_ && self->installed_->intent == intent) self->installed_.reset();
    }(this, record->intent, record->stopRequested, alive);
    waiting = *signOutHostPart_;
  }
  try {
    co_await alive.guard(*waiting);
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
  }
  const auto after = co_await alive.guard(platform_.readNativeConnectionJournal());
  co_return !after.has_value();
}

}  // namespace nuvrel::app

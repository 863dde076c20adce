#include "client/auth/secure_sign_out_cubit.h"

#include <algorithm>

#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "client/auth/auth_failure.h"

namespace nuvrel::app {

namespace {

// The holder closed under a run: the run ends without publishing.
class SecureSignOutClosed : public StateError {
 public:
  SecureSignOutClosed() : StateError(QStringLiteral("secure sign-out closed")) {}
};

using std::chrono::milliseconds;

}  // namespace

SecureSignOutCubit::SecureSignOutCubit(SecureAuthStore& store, SecureSignOutHooks hooks,
                                       Scheduler& scheduler, KeyGenerator newKey)
    : Cubit(SecureSignOutState{}),
      store_(store),
      hooks_(std::move(hooks)),
      scheduler_(scheduler),
      newKey_(std::move(newKey)) {}

QString SecureSignOutCubit::newSignOutKey() {
  return QStringLiteral("signout-") + QString::fromStdString(hexEncode(secureRandomBytes(16)));
}

void SecureSignOutCubit::ensureOpen() const {
  if (closed_ || isClosed()) throw SecureSignOutClosed();
}

void SecureSignOutCubit::publish(SecureSignOutState next) {
  if (closed_) return;
  emit(std::move(next));
}

Future<void> SecureSignOutCubit::start() { return exclusive(true); }

Future<void> SecureSignOutCubit::restore() { return exclusive(false); }

Future<void> SecureSignOutCubit::exclusive(bool begin) {
  if (closed_) return Future<void>::ready();
  // A finished run is not in flight, even before its completion has reached this loop: a retry
  // clicked after a failed restore must start a sign-out, not get the old result back.
  if (inFlight_ && !inFlight_->isReady()) return *inFlight_;
  const std::uint64_t flight = ++flight_;
  Future<void> work = beginAndRun(begin);
  if (!work.isReady()) {
    inFlight_ = work;
    work.then([this, flight, alive = guard_.token()](const Future<void>&) {
      if (alive.isAlive() && flight_ == flight) inFlight_.reset();
    });
  }
  return work;
}

Future<void> SecureSignOutCubit::beginAndRun(bool begin) {
  const LifetimeToken alive = guard_.token();
  if (begin) {
    if (state().status == SecureSignOutStatus::idle) publish({SecureSignOutStatus::running});
    bool blocked = true;
    try {
      Future<void> block = hooks_.block();
      co_await alive.guard(block);
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      blocked = false;
    }
    if (!blocked) {
      publish(SecureSignOutState::pending());
      co_return;
    }
    Future<void> started = startRun();
    co_await alive.guard(started);
  } else {
    Future<void> restored = restoreRun();
    co_await alive.guard(restored);
  }
}

Future<void> SecureSignOutCubit::startRun() {
  const LifetimeToken alive = guard_.token();
  std::optional<SecureSignOutIntent> intent;
  bool read = false;
  try {
    Future<std::optional<SecureSignOutIntent>> reading = store_.readSignOutIntent();
    intent = co_await alive.guard(reading);
    read = true;
    ensureOpen();
    if (!intent) {
      const QString key = newKey_();
      if (!SecureSignOutIntent::isValidKey(key)) {
        throw StateError(QStringLiteral("signout intent invalid"));
      }
      intent = SecureSignOutIntent{key, SecureSignOutPhase::started};
      // Written before any step, so that a crash from here on resumes with this key.
      Future<void> write = store_.writeSignOutIntent(*intent);
      co_await alive.guard(write);
      ensureOpen();
    }
  } catch (const SecureSignOutClosed&) {
    co_return;
  } catch (const OwnerGoneError&) {
    throw;
  } catch (const AuthFailure& failure) {
    publish(!read && failure.is("auth.secure_storage_invalid") ? SecureSignOutState::stillPending()
                                                               : SecureSignOutState::pending());
    co_return;
  } catch (...) {
    publish(SecureSignOutState::pending());
    co_return;
  }
  Future<void> phases = run(*intent);
  co_await alive.guard(phases);
}

Future<void> SecureSignOutCubit::restoreRun() {
  const LifetimeToken alive = guard_.token();
  std::optional<SecureSignOutIntent> intent;
  bool read = false;
  try {
    Future<std::optional<SecureSignOutIntent>> reading = store_.readSignOutIntent();
    intent = co_await alive.guard(reading);
    read = true;
    ensureOpen();
    if (!intent) {
      Future<void> allow = hooks_.allow();
      co_await alive.guard(allow);
      publish({SecureSignOutStatus::idle});
      co_return;
    }
    Future<void> block = hooks_.block();
    co_await alive.guard(block);
  } catch (const SecureSignOutClosed&) {
    co_return;
  } catch (const OwnerGoneError&) {
    throw;
  } catch (const AuthFailure& failure) {
    // Without a keychain it is not known whether a sign-out is unfinished; the notice says the
    // keychain cannot be opened instead.
    // A recorded sign-out that was damaged (and set aside by the host) is still owed: the user
    // is asked to sign out again, which starts afresh.
    if (failure.code() == "auth.secure_storage_unavailable") {
      publish({SecureSignOutStatus::pending, QStringLiteral("keychainUnavailable")});
    } else if (!read && failure.is("auth.secure_storage_invalid")) {
      publish(SecureSignOutState::stillPending());
    } else {
      publish(SecureSignOutState::pending());
    }
    co_return;
  } catch (...) {
    publish(SecureSignOutState::pending());
    co_return;
  }
  Future<void> phases = run(*intent);
  co_await alive.guard(phases);
}

Future<void> SecureSignOutCubit::advance(SecureSignOutIntent& intent, SecureSignOutPhase phase) {
  const LifetimeToken alive = guard_.token();
  intent.phase = phase;
  Future<void> write = store_.writeSignOutIntent(intent);
  co_await alive.guard(write);
  ensureOpen();
}

Future<void> SecureSignOutCubit::run(SecureSignOutIntent intent) {
  const LifetimeToken alive = guard_.token();
  publish({SecureSignOutStatus::running});
  try {
    if (intent.phase == SecureSignOutPhase::started) {
      Future<bool> stop = hooks_.stopTunnel();
      const auto stopped = co_await alive.guard(stop);
      if (!stopped) throw StateError(QStringLiteral("tunnel still active"));
      ensureOpen();
      Future<void> advanced = advance(intent, SecureSignOutPhase::tunnelStopped);
      co_await alive.guard(advanced);
    }
    if (intent.phase == SecureSignOutPhase::tunnelStopped) {
      Future<bool> revoked = awaitDeviceRevocation(intent.idempotencyKey);
      const auto revokedOnService = co_await alive.guard(revoked);
      if (!revokedOnService) {
        publish(SecureSignOutState::pending());
        co_return;
      }
      Future<void> advanced = advance(intent, SecureSignOutPhase::deviceRevoked);
      co_await alive.guard(advanced);
    }
    if (intent.phase == SecureSignOutPhase::deviceRevoked) {
      Future<void> logout = hooks_.logout();
      co_await alive.guard(logout);
      ensureOpen();
      Future<void> advanced = advance(intent, SecureSignOutPhase::sessionRevoked);
      co_await alive.guard(advanced);
    }
    Future<void> cleanup = hooks_.localCleanup();
    co_await alive.guard(cleanup);
    ensureOpen();
    hooks_.complete();
    ensureOpen();
    // The intent goes only once the session is revoked and the local state reset.
    Future<void> clear = store_.clearSignOutIntent();
    co_await alive.guard(clear);
    ensureOpen();
    Future<void> allow = hooks_.allow();
    co_await alive.guard(allow);
    publish({SecureSignOutStatus::complete});
  } catch (const SecureSignOutClosed&) {
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    publish(SecureSignOutState::pending());
  }
}

Future<bool> SecureSignOutCubit::awaitDeviceRevocation(QString idempotencyKey) {
  const LifetimeToken alive = guard_.token();
  const auto started = scheduler_.now();
  const auto remaining = [&] {
    return kRevocationBudget - std::chrono::duration_cast<milliseconds>(scheduler_.now() - started);
  };
  ensureOpen();
  Future<bool> request =
      withTimeout(scheduler_, hooks_.revokeDevice(idempotencyKey), kRevocationBudget);
  bool revoked = co_await alive.guard(request);
  ensureOpen();
  while (!revoked) {
    if (remaining() <= milliseconds::zero()) co_return false;
    Future<void> pause = scheduler_.delay(std::min(kRevocationPause, remaining()));
    co_await alive.guard(pause);
    if (closed_) throw SecureSignOutClosed();
    const milliseconds left = remaining();
    if (left <= milliseconds::zero()) co_return false;
    Future<bool> poll = withTimeout(scheduler_, hooks_.pollDeviceRevocation(), left);
    revoked = co_await alive.guard(poll);
    if (closed_) throw SecureSignOutClosed();
  }
  co_return true;
}

Future<void> SecureSignOutCubit::shutdown() {
  const LifetimeToken alive = guard_.token();
  closed_ = true;
  if (inFlight_) {
    Future<void> waited = withTimeout(scheduler_, *inFlight_, kCloseWait);
    try {
      co_await alive.guard(waited);
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
  }
  Cubit::close();
}

}  // namespace nuvrel::app

/*
 * Restores the tunnel connection after an update: it consumes the host's receipt, waits until
 * account, extension and tunnel allow a connection, has the receipt validated, reconnects and
 * waits for the connected status. advance() is the decision step; it works from the current
 * inputs, so a change event may call it at any time. The end of an attempt raises generation_,
 * which makes coroutines still suspended from it drop their results, and budgetTimer_ does the
 * same for timers. The receipt outlives a failure so that retry() can use it, and goes on success
 * or cancel().
 */
#include "client/update/app_update_recovery_cubit.h"

#include "embedder/channel_error.h"

namespace nuvrel::app {

AppUpdateRecoveryCubit::AppUpdateRecoveryCubit(AppUpdateRecoveryPlatform& platform,
                                               AppUpdateRecoveryInputs inputs, Scheduler& scheduler,
                                               ConnectionEvents& events)
    : Cubit<AppUpdateRecoveryState>(AppUpdateRecoveryState{}),
      platform_(platform),
      inputs_(std::move(inputs)),
      scheduler_(scheduler),
      log_(events) {
  // Events that arrive before a receipt is held do nothing, because advance() returns unless a
  // recovery is running.
  if (inputs_.changes) changes_ = inputs_.changes([this] { advance(); });
}

AppUpdateRecoveryCubit::~AppUpdateRecoveryCubit() { changes_.cancel(); }

void AppUpdateRecoveryCubit::observe(const QString& reason, const QString& code,
                                     const QString& outcome) {
  // attemptId_ ties the events of one attempt together, so retry() sets a new one before anything
  // is logged.
  log_.record(DiagnosticStage::kUpdate, code, 0,
              EventValues{.action = QStringLiteral("restore"),
                          .attemptId = attemptId_,
                          .durationMeasured = false,
                          .outcome = outcome,
                          .reason = reason,
                          .status = nameOf(inputs_.tunnelStatus())});
}

Future<void> AppUpdateRecoveryCubit::start() {
  // Repeated calls share the first future and consume the record once. It is not cleared
  // afterwards, so a later restore has to go through retry().
  if (!startFlight_) startFlight_ = runRestore();
  return *startFlight_;
}

Future<void> AppUpdateRecoveryCubit::runRestore() {
  const LifetimeToken token = guard_.token();
  // Taken before the await: a cancel() or close() during the consume raises generation_, and the
  // reply is then dropped.
  const std::uint64_t g = generation_;
  attemptId_ = ConnectionEvents::newId();
  std::optional<AppUpdateRecoveryReceipt> consumed;
  try {
    Future<std::optional<AppUpdateRecoveryReceipt>> consuming = platform_.consumeUpdateRecovery();
    consumed = co_await token.guard(consuming);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (const ChannelError& failure) {
    // Without a keychain it is not known whether an update left a connection to restore: the
    // page names the keychain, not a failed restore; the event log keeps the cause.
    if (isClosed() || generation_ != g) co_return;
    // Stays null when the details are no map or have no cause, which counts as an ordinary failed
    // restore.
    const Value* cause =
        failure.details().isMap() ? failure.details().asMap().find("cause") : nullptr;
    if (cause != nullptr && *cause == Value(std::string("keychainUnavailable"))) {
      observe(QStringLiteral("recoveryFailed"), QStringLiteral("auth.secure_storage_unavailable"),
              QStringLiteral("failed"));
    } else {
      fail();
    }
    co_return;
  } catch (...) {
    if (!isClosed() && generation_ == g) fail();
    co_return;
  }
  if (isClosed() || generation_ != g) co_return;
  if (!consumed) {
    observe(QStringLiteral("recoveryMissing"));
    co_return;
  }
  observe(QStringLiteral("recoveryConsumed"));
  // Must be stored before begin(), whose advance() returns at once without a receipt.
  receipt_ = consumed;
  begin();
}

void AppUpdateRecoveryCubit::begin() {
  ++generation_;
  reconnectIssued_ = false;
  waitingRecorded_ = false;
  emit(AppUpdateRecoveryState{AppUpdateRecoveryStatus::recovering});
  // Comes before advance(), which may end the attempt at once. Started after it, the timer would
  // stay live and fail an idle cubit 30 seconds later.
  startBudget();
  advance();
}

void AppUpdateRecoveryCubit::startBudget() {
  // A delay is disowned, not stopped: the first timer holds 1, cancelBudget() raises budgetTimer_
  // to 2, and the callback sees the difference and returns.
  const std::uint64_t timer = ++budgetTimer_;
  const LifetimeToken token = guard_.token();
  scheduler_.delay(kBudget).then([this, token, timer](const Future<void>& elapsed) {
    if (elapsed.hasFailure() || !token.isAlive() || timer != budgetTimer_) return;
    fail(QStringLiteral("diagnostic.timeout"), reconnectIssued_);
  });
}

void AppUpdateRecoveryCubit::cancelBudget() { ++budgetTimer_; }

void AppUpdateRecoveryCubit::advance() {
  if (isClosed() || !recovering() || !receipt_) return;
  const std::uint64_t g = generation_;
  const TunnelStatus tunnel = inputs_.tunnelStatus();
  if (tunnel == TunnelStatus::connected) {
    observe(QStringLiteral("recoveryConnected"), QStringLiteral("ok"), QStringLiteral("succeeded"));
    ++generation_;
    cancelBudget();
    receipt_.reset();
    emit(AppUpdateRecoveryState{AppUpdateRecoveryStatus::idle});
    return;
  }
  // The pending validation of this attempt decides the next step itself. A mark left by an older
  // attempt has another number and does not block.
  if (validationInFlight_ == g) return;
  const std::optional<bool> a = inputs_.authorization();
  const std::optional<bool> e = inputs_.extensionReady();
  // An optional without a value is not equal to false, so a missing answer falls through to
  // waiting.
  if (a == false || e == false) {
    fail(a == false ? QStringLiteral("connection.access_denied")
                    : QStringLiteral("native.status_unavailable"),
         reconnectIssued_);
    return;
  }
  if (reconnectIssued_) {
    if (tunnel == TunnelStatus::failed) fail();
    return;
  }
  if (a == true && e == true && tunnel == TunnelStatus::disconnected) {
    (void)validateAndReconnect(g);
    return;
  }
  if (!waitingRecorded_) {
    waitingRecorded_ = true;
    observe(QStringLiteral("recoveryWaiting"));
  }
}

Future<void> AppUpdateRecoveryCubit::validateAndReconnect(std::uint64_t g) {
  const LifetimeToken token = guard_.token();
  validationInFlight_ = g;
  const auto clearMark = [this, g] {
    // Clears only its own mark, since a newer attempt may have stored another generation during
    // the await.
    if (validationInFlight_ == g) validationInFlight_.reset();
  };
  const auto stale = [this, g] { return isClosed() || generation_ != g || !recovering(); };
  bool failed = false;
  try {
    Future<bool> validating = inputs_.validateReceipt(*receipt_);
    const bool ok = co_await token.guard(validating);
    if (stale()) {
      clearMark();
      co_return;
    }
    // The inputs are read again because they may have changed while the host was validating.
    if (ok && inputs_.authorization() == true && inputs_.extensionReady() == true &&
        inputs_.tunnelStatus() == TunnelStatus::disconnected) {
      // Set before the call, so that a timeout or cancel() during the reconnect knows that there
      // is a tunnel to stop.
      reconnectIssued_ = true;
      observe(QStringLiteral("recoveryConnecting"), QStringLiteral("ok"),
              QStringLiteral("started"));
      Future<void> reconnecting = inputs_.reconnect(receipt_->mode);
      co_await token.guard(reconnecting);
      clearMark();
      if (stale()) co_return;
      // Changes during the reconnect were skipped because of the mark. With the mark cleared, this
      // call catches up on them.
      advance();
      co_return;
    }
    fail(ok ? QStringLiteral("connection.access_denied")
            : QStringLiteral("connection.owner_changed"));
    clearMark();
    co_return;
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
    failed = true;
  }
  if (failed) {
    if (!isClosed() && generation_ == g) fail();
    clearMark();
    if (recovering()) advance();
  }
}

void AppUpdateRecoveryCubit::fail(const QString& code, bool stopPending) {
  if (isClosed()) return;
  // Raised first so that suspended work of this attempt turns stale. receipt_ is kept for retry().
  ++generation_;
  cancelBudget();
  observe(QStringLiteral("recoveryFailed"), code, QStringLiteral("failed"));
  emit(AppUpdateRecoveryState{AppUpdateRecoveryStatus::failed});
  if (stopPending && inputs_.disconnect) {
    Future<void> stopping = inputs_.disconnect();
    stopping.then([](const Future<void>&) {});
  }
}

Future<void> AppUpdateRecoveryCubit::retry() {
  if (isClosed() || state().status != AppUpdateRecoveryStatus::failed) {
    return Future<void>::ready();
  }
  // Without a receipt the consume itself failed, so it is repeated. start() would only return its
  // finished future.
  if (!receipt_) {
    emit(AppUpdateRecoveryState{AppUpdateRecoveryStatus::idle});
    return runRestore();
  }
  attemptId_ = ConnectionEvents::newId();
  begin();
  return Future<void>::ready();
}

Future<void> AppUpdateRecoveryCubit::cancel(bool stopPending) {
  if (isClosed()) return Future<void>::ready();
  // Worked out before the state changes, because the emit below makes recovering() false.
  const bool stop = stopPending && recovering() && reconnectIssued_;
  if (recovering() || receipt_) {
    observe(QStringLiteral("recoveryCancelled"), QStringLiteral("connection.cancelled"),
            QStringLiteral("cancelled"));
  }
  ++generation_;
  cancelBudget();
  receipt_.reset();
  emit(AppUpdateRecoveryState{AppUpdateRecoveryStatus::idle});
  return runCancel(stop);
}

Future<void> AppUpdateRecoveryCubit::runCancel(bool stop) {
  const LifetimeToken token = guard_.token();
  try {
    Future<void> cancelling = platform_.cancelUpdateRecovery();
    co_await token.guard(cancelling);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
    // The cancel has already dropped the receipt, so a retry() from this failure consumes again. A
    // requested disconnect still follows.
    if (!isClosed()) fail();
  }
  if (stop && inputs_.disconnect) {
    try {
      Future<void> stopping = inputs_.disconnect();
      co_await token.guard(stopping);
    } catch (...) {
    }
  }
}

void AppUpdateRecoveryCubit::close() {
  ++generation_;
  cancelBudget();
  changes_.cancel();
  Cubit<AppUpdateRecoveryState>::close();
}

}  // namespace nuvrel::app

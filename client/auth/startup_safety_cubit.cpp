/*
 * Runs the session restore and publishes it as checking, then ready or startupFailed, raising a
 * flag if checking outlasts the long wait. Each run carries its own generation number, and a
 * result or timer from an older generation is dropped without touching the state.
 */
#include "client/auth/startup_safety_cubit.h"

namespace nuvrel::app {

StartupSafetyCubit::StartupSafetyCubit(Work restoreSession, Work stopPreviousTunnel,
                                       Scheduler& scheduler, std::chrono::milliseconds longWait)
    : Cubit(StartupSafetyState{}),
      restoreSession_(std::move(restoreSession)),
      stopPreviousTunnel_(std::move(stopPreviousTunnel)),
      scheduler_(scheduler),
      longWait_(longWait) {}

Future<void> StartupSafetyCubit::restore() {
  // A finished check whose completion has not yet reached this loop is not in flight: a retry
  // after a failure runs again.
  if (inFlight_ && !inFlight_->isReady()) return *inFlight_;
  const std::uint64_t restore = ++restoreGeneration_;
  const std::uint64_t phase = ++phaseGeneration_;
  Future<void> work = runRestore(restore, phase);
  if (!work.isReady()) {
    inFlight_ = work;
    // The token guards against a destroyed cubit, the generation against an old run clearing the
    // future of a newer one.
    work.then([this, restore, alive = guard_.token()](const Future<void>&) {
      if (alive.isAlive() && restoreGeneration_ == restore) inFlight_.reset();
    });
  }
  return work;
}

void StartupSafetyCubit::armLongWait(std::uint64_t restoreGeneration,
                                     std::uint64_t phaseGeneration) {
  dropLongWait();
  // Read after dropLongWait has raised it, so a later arm or drop makes this callback stale even
  // if its delay still fires.
  const std::uint64_t timer = timer_;
  longWaitTimer_ = scheduler_.cancellableDelay(longWait_);
  longWaitTimer_.elapsed().then([this, timer, restoreGeneration, phaseGeneration,
                                 alive = guard_.token()](const Future<void>& fired) {
    if (!alive.isAlive() || fired.hasFailure() || timer != timer_) return;
    if (restoreGeneration != restoreGeneration_ || phaseGeneration != phaseGeneration_ ||
        state().status != StartupSafetyStatus::checking) {
      return;
    }
    StartupSafetyState next = state();
    next.waitingTooLong = true;
    emit(std::move(next));
  });
}

void StartupSafetyCubit::dropLongWait() {
  ++timer_;
  longWaitTimer_.cancel();
}

Future<void> StartupSafetyCubit::runRestore(std::uint64_t restoreGeneration,
                                            std::uint64_t phaseGeneration) {
  const LifetimeToken alive = guard_.token();
  emit({StartupSafetyStatus::checking, StartupSafetyPhase::restoringSession, false});
  armLongWait(restoreGeneration, phaseGeneration);
  bool restored = true;
  try {
    Future<void> work = restoreSession_();
    co_await alive.guard(work);
  } catch (const OwnerGoneError&) {
    // Must leave here: the code after the catch-all reads members of a cubit that is gone.
    throw;
  } catch (...) {
    restored = false;
  }
  if (restoreGeneration != restoreGeneration_) co_return;
  // Comes after the generation check, since a stale run would otherwise call off the timer of the
  // newer one.
  dropLongWait();
  if (restored) {
    emit({StartupSafetyStatus::ready, StartupSafetyPhase::restoringSession, false});
  } else {
    emit({StartupSafetyStatus::startupFailed, StartupSafetyPhase::restoringSession, false,
          QStringLiteral("startup.restore_failed")});
  }
}

void StartupSafetyCubit::confirmShutdownForSecureSignOut() {
  if (isClosed()) return;
  dropLongWait();
  // A restore still running now fails its generation check and cannot overwrite the ready state
  // emitted below.
  ++restoreGeneration_;
  ++phaseGeneration_;
  inFlight_.reset();
  emit({StartupSafetyStatus::ready, StartupSafetyPhase::restoringSession, false});
}

void StartupSafetyCubit::close() {
  dropLongWait();
  Cubit::close();
}

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "client/auth/auth_enums.h"
#include "client/presentation/cubit.h"

namespace nuvrel::app {

struct StartupSafetyState {
  StartupSafetyStatus status = StartupSafetyStatus::checking;
  StartupSafetyPhase phase = StartupSafetyPhase::stoppingPreviousTunnel;
  bool waitingTooLong = false;
  std::optional<QString> errorCode{};
  friend bool operator==(const StartupSafetyState&, const StartupSafetyState&) = default;
};

// The start-up gate: restores the session before the application shows the account, and says
// when that takes too long.
class StartupSafetyCubit final : public Cubit<StartupSafetyState> {
 public:
  using Work = std::function<Future<void>()>;

  static constexpr std::chrono::milliseconds kDefaultLongWait{15000};

  // `stopPreviousTunnel` is kept for the composition but no operation here runs it: the
  // previous tunnel is stopped by the connection engine's own start-up.
  StartupSafetyCubit(Work restoreSession, Work stopPreviousTunnel, Scheduler& scheduler,
                     std::chrono::milliseconds longWait = kDefaultLongWait);

  // Single flight; a second call joins the first.
  Future<void> restore();
  Future<void> retry() { return restore(); }
  // A finished secure sign-out: whatever restore runs drops its result.
  void confirmShutdownForSecureSignOut();
  void close() override;

  const Work& stopPreviousTunnel() const { return stopPreviousTunnel_; }

 private:
  Future<void> runRestore(std::uint64_t restoreGeneration, std::uint64_t phaseGeneration);
  void armLongWait(std::uint64_t restoreGeneration, std::uint64_t phaseGeneration);
  // Forgets the pending long-wait notice and calls its timer off.
  void dropLongWait();

  Work restoreSession_;
  Work stopPreviousTunnel_;
  Scheduler& scheduler_;
  std::chrono::milliseconds longWait_;
  std::uint64_t restoreGeneration_ = 0;
  std::uint64_t phaseGeneration_ = 0;
  std::uint64_t timer_ = 0;
  CancellableDelay longWaitTimer_;
  std::optional<Future<void>> inFlight_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

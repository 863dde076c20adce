#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "client/diagnostics/connection_events.h"
#include "client/presentation/cubit.h"
#include "client/update/app_update_models.h"
#include "client/update/app_update_platform.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

enum class AppUpdateRecoveryStatus { idle, recovering, failed };

struct AppUpdateRecoveryState {
  AppUpdateRecoveryStatus status = AppUpdateRecoveryStatus::idle;
  friend bool operator==(const AppUpdateRecoveryState&, const AppUpdateRecoveryState&) = default;
};

// What the recovery reads and does; the composition binds them to the other holders.
struct AppUpdateRecoveryInputs {
  // True, false or no answer yet.
  std::function<std::optional<bool>()> authorization;
  std::function<std::optional<bool>()> extensionReady;
  std::function<TunnelStatus()> tunnelStatus;
  // The host confirms the receipt for the enrolled node.
  std::function<Future<bool>(AppUpdateRecoveryReceipt)> validateReceipt;
  // Selects the mode (not as a manual choice) and connects when the extension is ready.
  std::function<Future<void>(TunnelRoutingMode)> reconnect;
  std::function<Future<void>()> disconnect;
  // Subscribes to one empty event per state change of the holders the recovery waits on.
  std::function<Subscription(std::function<void()>)> changes;
};

// Reconnects once after an application update, in the recorded mode, when the account, the
// system extension and the tunnel allow it and the host confirms the recorded connection;
// gives up after its budget.
class AppUpdateRecoveryCubit final : public Cubit<AppUpdateRecoveryState> {
 public:
  static constexpr std::chrono::milliseconds kBudget{30000};

  AppUpdateRecoveryCubit(AppUpdateRecoveryPlatform& platform, AppUpdateRecoveryInputs inputs,
                         Scheduler& scheduler, ConnectionEvents& events);
  ~AppUpdateRecoveryCubit() override;

  Future<void> start();
  Future<void> retry();
  Future<void> cancel(bool stopPending = true);
  bool recovering() const { return state().status == AppUpdateRecoveryStatus::recovering; }
  const std::optional<AppUpdateRecoveryReceipt>& receipt() const { return receipt_; }
  void close() override;

 private:
  Future<void> runRestore();
  void begin();
  void advance();
  Future<void> validateAndReconnect(std::uint64_t generation);
  void fail(const QString& code = QStringLiteral("unknown"), bool stopPending = false);
  void startBudget();
  void cancelBudget();
  Future<void> runCancel(bool stop);
  void observe(const QString& reason, const QString& code = QStringLiteral("ok"),
               const QString& outcome = QStringLiteral("observed"));

  AppUpdateRecoveryPlatform& platform_;
  AppUpdateRecoveryInputs inputs_;
  Scheduler& scheduler_;
  ConnectionEvents& log_;
  std::optional<AppUpdateRecoveryReceipt> receipt_;
  std::optional<Future<void>> startFlight_;
  std::uint64_t budgetTimer_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> validationInFlight_;
  bool reconnectIssued_ = false;
  bool waitingRecorded_ = false;
  QString attemptId_;
  Subscription changes_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

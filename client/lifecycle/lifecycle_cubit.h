#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/subscription.h"
#include "client/diagnostics/connection_events.h"
#include "client/lifecycle/app_lifecycle_platform.h"
#include "client/presentation/cubit.h"
#include "packages/tunnel_domain/tunnel_enums.h"

namespace nuvrel::app {

struct LifecycleState {
  AppLifecyclePreferences preferences{};
  bool restored = false;
  bool busy = false;
  // "lifecycleUnavailable", "lifecycleSaveFailed" or "networkRecoveryFailed".
  std::optional<QString> errorKey{};

  // The English text of the error key.
  std::optional<QString> errorMessage() const;
  friend bool operator==(const LifecycleState& a, const LifecycleState& b) {
    return a.preferences == b.preferences && a.restored == b.restored && a.busy == b.busy &&
           a.errorMessage() == b.errorMessage();
  }
};

// What the lifecycle holder does for the host's events; bound by the composition root.
struct LifecycleActions {
  std::function<Future<void>()> connect;
  std::function<Future<void>(bool manual)> disconnect;
  std::function<Future<void>(TunnelSystemEvent)> systemEvent;
  std::function<Future<void>()> resume;
  // The device transports drop their pooled connections; absent without the runtime.
  std::function<void()> networkChanged;
  std::function<void()> closeTransports;
};

// Keeps the host's lifecycle preferences and turns the host's lifecycle events into actions,
// one at a time in arrival order, coalescing repeated resumes.
class LifecycleCubit final : public Cubit<LifecycleState> {
 public:
  using Recovery = std::function<Future<void>()>;

  LifecycleCubit(AppLifecyclePlatform& platform, LifecycleActions actions,
                 ConnectionEvents& events);
  ~LifecycleCubit() override;

  // Single flight for the holder's life.
  Future<void> restore();
  Future<void> setStatusBarTraffic(bool enabled);
  void setAuthorizedResumeRecovery(Recovery recovery);

  // Clears the recovery, stops listening, lets the queue finish, closes the transports, then
  // closes the holder.
  Future<void> shutdown();
  void close() override;

 private:
  Future<void> runRestore();
  Future<void> update(AppLifecyclePreferences next, std::function<Future<void>()> save);
  void queueEvent(AppLifecycleEvent event);
  Future<void> handle(AppLifecycleEvent event);
  Future<void> systemEvent(TunnelSystemEvent event);
  Future<void> resumeThenRecover();
  Future<void> handleAndSettle(Future<void> previous, AppLifecycleEvent event);
  void reportRecoveryFailure();
  Future<void> runShutdown();

  AppLifecyclePlatform& platform_;
  LifecycleActions actions_;
  ConnectionEvents& log_;
  Recovery recovery_;
  Future<void> queue_ = Future<void>::ready();
  bool resumeQueued_ = false;
  std::optional<Future<void>> restoreFlight_;
  std::optional<Future<void>> shutdown_;
  bool closing_ = false;
  Subscription subscription_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

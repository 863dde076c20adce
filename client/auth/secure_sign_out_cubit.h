#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "client/auth/auth_enums.h"
#include "client/auth/secure_auth_store.h"
#include "client/auth/secure_sign_out_intent.h"
#include "client/presentation/cubit.h"

namespace nuvrel::app {

struct SecureSignOutState {
  SecureSignOutStatus status = SecureSignOutStatus::checking;
  // A message catalogue key.
  std::optional<QString> messageKey{};

  static SecureSignOutState pending() {
    return {SecureSignOutStatus::pending, QStringLiteral("secureSignOutPendingBody")};
  }
  // Pending because the recorded sign-out was damaged and set aside: the user signs out again.
  static SecureSignOutState stillPending() {
    return {SecureSignOutStatus::pending, QStringLiteral("signOutStillPending")};
  }
  // checking, running and pending: the connection gate and start-up treat the sign-out as busy.
  bool isBusy() const {
    return status == SecureSignOutStatus::checking || status == SecureSignOutStatus::running ||
           status == SecureSignOutStatus::pending;
  }
  friend bool operator==(const SecureSignOutState&, const SecureSignOutState&) = default;
};

// What the composition root binds around a secure sign-out.
struct SecureSignOutHooks {
  // Before a sign-out starts or resumes: cut off billing, tunnel connections, the native
  // runtime and session persistence.
  std::function<Future<void>()> block;
  // When nothing is left to do, and at the end of a sign-out.
  std::function<Future<void>()> allow;
  // True only when the system confirmed the tunnel stopped.
  std::function<Future<bool>()> stopTunnel;
  // Asks the service to revoke this device under the sign-out's key (sent once per run).
  std::function<Future<bool>(QString idempotencyKey)> revokeDevice;
  // Whether the device revocation is confirmed yet.
  std::function<Future<bool>()> pollDeviceRevocation;
  // Revokes the session and forgets it.
  std::function<Future<void>()> logout;
  // Clears the local device, finishes a revoked-installation recovery or a reinstall reset.
  std::function<Future<void>()> localCleanup;
  // Resets the other state holders; synchronous.
  std::function<void()> complete;
};

// A secure sign-out that leaves no tunnel, enrolled device or live session behind: the intent
// is written to the host's keychain before anything else, advanced after each step, and
// resumed from its phase after a restart with the same idempotency key.
class SecureSignOutCubit final : public Cubit<SecureSignOutState> {
 public:
  using KeyGenerator = std::function<QString()>;

  static constexpr std::chrono::milliseconds kCloseWait{10000};
  static constexpr std::chrono::milliseconds kRevocationBudget{75000};
  static constexpr std::chrono::milliseconds kRevocationPause{5000};

  SecureSignOutCubit(SecureAuthStore& store, SecureSignOutHooks hooks, Scheduler& scheduler,
                     KeyGenerator newKey = newSignOutKey);

  // "signout-" followed by 32 lower-case hexadecimal digits from 16 secure-random bytes.
  static QString newSignOutKey();

  // Begins a sign-out or resumes the recorded one; one run at a time.
  Future<void> start();
  // At start-up: resumes an unfinished sign-out or declares there is none.
  Future<void> restore();
  Future<void> retry() { return start(); }

  // Stops at the next step; waits at most kCloseWait for the run in flight, then closes.
  Future<void> shutdown();
  void close() override { shutdown(); }

 private:
  Future<void> exclusive(bool begin);
  Future<void> beginAndRun(bool begin);
  Future<void> startRun();
  Future<void> restoreRun();
  Future<void> run(SecureSignOutIntent intent);
  Future<bool> awaitDeviceRevocation(QString idempotencyKey);
  Future<void> advance(SecureSignOutIntent& intent, SecureSignOutPhase phase);
  void ensureOpen() const;
  void publish(SecureSignOutState next);

  SecureAuthStore& store_;
  SecureSignOutHooks hooks_;
  Scheduler& scheduler_;
  KeyGenerator newKey_;
  bool closed_ = false;
  std::optional<Future<void>> inFlight_;
  std::uint64_t flight_ = 0;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

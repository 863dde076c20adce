#pragma once

#include <QLoggingCategory>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "client/auth/macos_installation_guard.h"
#include "client/auth/secure_sign_out_cubit.h"
#include "client/connection/connection_records.h"
#include "client/diagnostics/connection_events.h"
#include "client/platform/preferences_store.h"
#include "client/update/app_update_models.h"
#include "client/update/app_update_platform.h"
#include "embedder/method_channel.h"

Q_DECLARE_LOGGING_CATEGORY(nuvrelDiagnostics)

namespace nuvrel::app {

// Prints the fixed-form diagnostic lines (codes only) to the debug category, at most `burst`
// lines per `window`; the rest of a window is dropped and counted in the next line.
class ThrottledDebugPrint {
 public:
  static constexpr std::chrono::milliseconds kWindow{1000};
  static constexpr int kBurst = 5;

  explicit ThrottledDebugPrint(Scheduler& scheduler,
                               std::function<void(const QString&)> sink = defaultSink);

  void print(const QString& line);

  static void defaultSink(const QString& line);

 private:
  Scheduler& scheduler_;
  std::function<void(const QString&)> sink_;
  Scheduler::Clock::time_point windowStart_{};
  int printed_ = 0;
  int dropped_ = 0;
};

// "signout-" and 32 lower-case hexadecimal digits from the secure random source: the
// idempotency key of one secure sign-out.
QString newSignOutKey();
// "device-revoke-" and 32 lower-case hexadecimal digits: the customer repository's key for the
// portal, staging trial-claim and first-connection trial requests.
QString newCustomerActionKey();

// The macOS installation guard and the revoked-installation recovery, each made on first use
// and then kept; a failed preparation keeps no guard, so the next one asks the host again.
class InstallationServices {
 public:
  InstallationServices(PreferencesStore& preferences, MethodChannel authChannel,
                       bool macosPlatform = true);
  InstallationServices(const InstallationServices&) = delete;
  InstallationServices& operator=(const InstallationServices&) = delete;

  // The installation preparation.
  Future<void> prepare();
  RevokedInstallationRecovery& recovery();
  MacosInstallationGuard* guard() { return guard_ ? &*guard_ : nullptr; }
  bool resetPending() const { return guard_ && guard_->resetPending(); }

 private:
  Future<void> runPreparation();

  PreferencesStore& preferences_;
  MethodChannel channel_;
  bool macosPlatform_;
  std::optional<MacosInstallationGuard> guard_;
  std::optional<Future<void>> preparing_;
  std::unique_ptr<RevokedInstallationRecovery> recovery_;
};

// The device holder's revoked-installation hook: records the recovery intent, then runs the
// secure sign-out that completes it.
std::function<Future<void>()> revokedInstallationHook(InstallationServices& installation,
                                                      std::function<Future<void>()> startSignOut);

// The secure sign-out's state as the hooks read it; checking, running and pending are busy.
using SignOutStatusReader = std::function<SecureSignOutStatus()>;
bool signOutBusy(SecureSignOutStatus status);

// The start-up safety holder's restore-session step.
struct SessionRestoreSteps {
  InstallationServices* installation = nullptr;
  std::function<Future<void>()> startSignOut;
  SignOutStatusReader signOutStatus;
  std::function<Future<void>()> restoreActivation;
  std::function<Future<void>()> restoreLifecycle;
};
// Prepares the installation; a pending reinstall reset or revoked-installation recovery first
// runs the secure sign-out, and fails with "Reinstall cleanup pending" while that is still
// busy; then restores the account and the lifecycle preferences.
Future<void> restoreSession(SessionRestoreSteps steps);

// What the secure sign-out's block, allow, local-cleanup and completion hooks reach.
struct SignOutHookTargets {
  std::function<void()> invalidateBillingAccount;
  std::function<void()> blockConnections;
  // The runtime bundle's block for secure sign-out and its allow of session persistence.
  std::function<Future<void>()> blockRuntime;
  std::function<Future<void>()> allowPersistence;
  std::function<void()> allowConnections;
  std::function<Future<void>()> clearLocalDevice;
  InstallationServices* installation = nullptr;
  // Run in order, synchronously: the routing catalog's clear, the activation, device and
  // customer holders' completeSecureSignOut, the start-up safety's shutdown confirmation.
  std::vector<std::function<void()>> complete;
};
// Fills the block, allow, localCleanup and complete members of `hooks`.
void bindSignOutHooks(SecureSignOutHooks& hooks, SignOutHookTargets targets);

// The lifecycle holder's resume handler.
struct ResumeSteps {
  std::function<void(const QString& phase)> recordBilling;
  std::function<void()> checkoutReturned;
  std::function<Future<void>()> refreshExtensionStatus;
  SignOutStatusReader signOutStatus;
  std::function<Future<void>()> retryRestoreOnResume;
  std::function<Future<void>()> refreshSubscription;
  // Absent until the device holder is bound.
  std::function<bool()> hasNativeEnrollment;
  std::function<Future<void>()> bootstrapDevice;
};
// Records the resume, lets a confirming checkout continue in the background, then refreshes
// the extension status, the account (unless a secure sign-out is busy), the subscription and
// the native enrollment, one after another.
Future<void> resumeRefresh(ResumeSteps steps);

// The update recovery's receipt check: true only when the host confirms the receipt for the
// enrolled node, the node still takes the receipt's mode, and it is still enrolled afterwards.
Future<bool> validateRecoveryReceipt(AppUpdateRecoveryReceipt receipt,
                                     std::function<std::optional<NativeNodeSummary>()> enrolledNode,
                                     AppUpdateRecoveryPlatform& platform);

// Listens to one holder's state changes.
using ChangeSource = std::function<Subscription(std::function<void()> onChange)>;

// One empty event for every state change of any of `sources`, for a single listener; the
// listener's cancel ends every subscription to the holders.
std::function<Subscription(std::function<void()>)> updateRecoveryChanges(
    std::vector<ChangeSource> sources);

// The connection stages of a failed connect, as tunnel control reports them.
enum class ConnectFailureStage { installedStart, prepare, profile, tunnelStart };

// Records a failed connect in the event log and, while diagnostics are visible, prints its
// allow-listed code.
class ConnectFailureReporter {
 public:
  ConnectFailureReporter(ConnectionEvents& events, ThrottledDebugPrint& print,
                         std::function<bool()> diagnosticsVisible);

  void report(ConnectFailureStage stage, const std::exception_ptr& failure);

 private:
  ConnectionEvents& events_;
  ThrottledDebugPrint& print_;
  std::function<bool()> diagnosticsVisible_;
};

}  // namespace nuvrel::app

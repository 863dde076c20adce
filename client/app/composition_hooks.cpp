/*
 * Runs the step sequences for session restore, sign-out, app resume and update recovery, and
 * throttles the diagnostic lines of failed connects. The sequences are coroutines that await
 * injected callables one after another, so a step that throws ends its sequence. They share
 * InstallationServices: the revoked-installation hook records an intent there, the sign-out's
 * local cleanup completes it, and a session restore that finds one pending runs the sign-out
 * first. Connect failures take their own path, into the event log and then, while visible, through
 * ThrottledDebugPrint.
 */
#include "client/app/composition_hooks.h"

#include <memory>

#include "client/customer/customer_repository.h"
#include "client/diagnostics/recorded_failure.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"
#include "packages/tunnel_domain/tunnel_failures.h"

Q_LOGGING_CATEGORY(nuvrelDiagnostics, "nuvrel.diagnostics")

namespace nuvrel::app {

QString newSignOutKey() { return SecureSignOutCubit::newSignOutKey(); }

QString newCustomerActionKey() { return CustomerRepository::newCustomerActionKey(); }

InstallationServices::InstallationServices(PreferencesStore& preferences, MethodChannel authChannel,
                                           bool macosPlatform)
    : preferences_(preferences), channel_(std::move(authChannel)), macosPlatform_(macosPlatform) {}

// Off macOS no guard is made, so guard() stays null and resetPending() false. Callers that arrive
// while a preparation is running share its future instead of asking the host a second time.
Future<void> InstallationServices::prepare() {
  if (!macosPlatform_ || guard_) return Future<void>::ready();
  if (preparing_) return *preparing_;
  Future<void> work = runPreparation();
  // Work that finished without suspending has already cleared preparing_; storing it now would
  // leave a finished future behind for later calls to pick up in place of a new attempt.
  if (!work.isReady()) preparing_ = work;
  return work;
}

Future<void> InstallationServices::runPreparation() {
  try {
    Future<MacosInstallationGuard> preparing = MacosInstallationGuard::prepare(channel_);
    MacosInstallationGuard guard = co_await preparing;
    guard_.emplace(std::move(guard));
  } catch (...) {
    preparing_.reset();
    throw;
  }
  preparing_.reset();
}

// Made on any platform, unlike the guard. The object is not replaced once made, so the reference
// holds for as long as the services do.
RevokedInstallationRecovery& InstallationServices::recovery() {
  if (!recovery_) recovery_ = std::make_unique<RevokedInstallationRecovery>(preferences_, channel_);
  return *recovery_;
}

namespace {

Future<void> recoverRevokedInstallation(InstallationServices* services,
                                        std::function<Future<void>()> startSignOut) {
  // The intent must be recorded before the sign-out starts, because cleanUpAfterSignOut looks for
  // it to decide whether a recovery has to be completed. If recording throws, no sign-out is
  // started.
  Future<void> requesting = services->recovery().request();
  co_await requesting;
  Future<void> signingOut = startSignOut();
  co_await signingOut;
}

}  // namespace

std::function<Future<void>()> revokedInstallationHook(InstallationServices& installation,
                                                      std::function<Future<void>()> startSignOut) {
  InstallationServices* services = &installation;
  // The hook keeps a plain pointer, so the services must outlive it. Each call copies startSignOut
  // into the coroutine, which therefore does not depend on the hook object while suspended.
  return [services, startSignOut = std::move(startSignOut)] {
    return recoverRevokedInstallation(services, startSignOut);
  };
}

bool signOutBusy(SecureSignOutStatus status) {
  return status == SecureSignOutStatus::checking || status == SecureSignOutStatus::running ||
         status == SecureSignOutStatus::pending;
}

Future<void> restoreSession(SessionRestoreSteps steps) {
  Future<void> preparing = steps.installation->prepare();
  co_await preparing;
  // A pending reset already decides for cleanup, so the recovery is asked only when there is none.
  bool cleanupPending = steps.installation->resetPending();
  if (!cleanupPending) {
    Future<bool> recovering = steps.installation->recovery().isPending();
    cleanupPending = co_await recovering;
  }
  if (cleanupPending) {
    // A reinstall or a revoked installation leaves nothing of the old account behind.
    Future<void> signingOut = steps.startSignOut();
    co_await signingOut;
    // The sign-out's future can finish while its status is still busy, for instance pending.
    // Throwing here keeps the old account from being restored before its cleanup is done.
    if (signOutBusy(steps.signOutStatus())) {
      throw StateError(QStringLiteral("Reinstall cleanup pending"));
    }
  }
  Future<void> activation = steps.restoreActivation();
  co_await activation;
  Future<void> lifecycle = steps.restoreLifecycle();
  co_await lifecycle;
}

namespace {

Future<void> blockForSignOut(std::shared_ptr<const SignOutHookTargets> targets) {
  // Billing and connections are dealt with before the first suspension, so connections are already
  // blocked while the runtime's own block is awaited.
  targets->invalidateBillingAccount();
  targets->blockConnections();
  Future<void> blocking = targets->blockRuntime();
  co_await blocking;
}

Future<void> allowAfterSignOut(std::shared_ptr<const SignOutHookTargets> targets) {
  Future<void> allowing = targets->allowPersistence();
  co_await allowing;
  // Reached only once persistence is allowed again; if that fails, this hook leaves connections
  // blocked.
  targets->allowConnections();
}

Future<void> cleanUpAfterSignOut(std::shared_ptr<const SignOutHookTargets> targets) {
  Future<void> clearing = targets->clearLocalDevice();
  co_await clearing;
  InstallationServices& installation = *targets->installation;
  Future<bool> checking = installation.recovery().isPending();
  const bool recoveryPending = co_await checking;
  if (recoveryPending) {
    Future<void> completing = installation.recovery().completeAfterSignOut();
    co_await completing;
    // Where no guard is held yet, this makes one, so the reset check below can see it; with a
    // guard in place it returns at once.
    Future<void> preparing = installation.prepare();
    co_await preparing;
  }
  if (MacosInstallationGuard* guard = installation.guard(); guard && guard->resetPending()) {
    Future<void> resetting = guard->completeReset();
    co_await resetting;
  }
}

}  // namespace

void bindSignOutHooks(SecureSignOutHooks& hooks, SignOutHookTargets targets) {
  // One immutable copy of the targets serves all four hooks. The coroutines hold it by shared
  // pointer as well, so a hook may be replaced while its work is suspended.
  auto shared = std::make_shared<const SignOutHookTargets>(std::move(targets));
  hooks.block = [shared] { return blockForSignOut(shared); };
  hooks.allow = [shared] { return allowAfterSignOut(shared); };
  hooks.localCleanup = [shared] { return cleanUpAfterSignOut(shared); };
  hooks.complete = [shared] {
    // A step that throws keeps the later ones from running, so the order of the list matters.
    for (const std::function<void()>& step : shared->complete) step();
  };
}

Future<void> resumeRefresh(ResumeSteps steps) {
  steps.recordBilling(QStringLiteral("appResumed"));
  steps.checkoutReturned();
  Future<void> extension = steps.refreshExtensionStatus();
  co_await extension;
  // A sign-out in progress owns the session: no restore under it.
  if (!signOutBusy(steps.signOutStatus())) {
    Future<void> restoring = steps.retryRestoreOnResume();
    co_await restoring;
  }
  Future<void> subscription = steps.refreshSubscription();
  co_await subscription;
  // An empty std::function would throw when called, hence the test for presence first. Enrollment
  // is asked about only after the subscription refresh has finished.
  if (steps.hasNativeEnrollment && steps.hasNativeEnrollment()) {
    Future<void> bootstrapping = steps.bootstrapDevice();
    co_await bootstrapping;
  }
}

Future<bool> validateRecoveryReceipt(AppUpdateRecoveryReceipt receipt,
                                     std::function<std::optional<NativeNodeSummary>()> enrolledNode,
                                     AppUpdateRecoveryPlatform& platform) {
  const std::optional<NativeNodeSummary> node = enrolledNode();
  if (!node || !node->selectable || !node->supports(receipt.mode)) co_return false;
  // The id is copied because it is needed on both sides of the wait: if the host confirms for "a"
  // but the enrolled node is "b" by then, the answer is false.
  const QString nodeId = node->nodeId;
  Future<bool> validating = platform.validateUpdateRecovery(receipt, nodeId);
  const bool confirmed = co_await validating;
  if (!confirmed) co_return false;
  // The enrollment may have moved to another node while the host was asked.
  const std::optional<NativeNodeSummary> after = enrolledNode();
  co_return after && after->nodeId == nodeId;
}

std::function<Subscription(std::function<void()>)> updateRecoveryChanges(
    std::vector<ChangeSource> sources) {
  return [sources = std::move(sources)](std::function<void()> onChange) {
    auto subscriptions = std::make_shared<std::vector<Subscription>>();
    auto open = std::make_shared<bool>(true);
    for (const ChangeSource& source : sources) {
      // The callback captures the flag and the listener but not the subscription list; capturing
      // the list would form a cycle in which the subscriptions keep themselves alive.
      subscriptions->push_back(source([open, onChange] {
        if (*open) onChange();
      }));
    }
    // The flag is cleared before the first cancel, so a change announced while the loop is still
    // cancelling no longer reaches the listener.
    return Subscription([subscriptions, open] {
      *open = false;
      for (Subscription& subscription : *subscriptions) subscription.cancel();
    });
  };
}

ThrottledDebugPrint::ThrottledDebugPrint(Scheduler& scheduler,
                                         std::function<void(const QString&)> sink)
    : scheduler_(scheduler), sink_(std::move(sink)) {}

void ThrottledDebugPrint::defaultSink(const QString& line) {
  qCDebug(nuvrelDiagnostics).noquote() << line;
}

// A window starts with the first line printed in it, not on a fixed tick. With 5 lines per 1000
// ms, eight lines at 0 to 700 ms print five and drop three; one at 1000 ms opens a new window and
// ends in " dropped=3".
void ThrottledDebugPrint::print(const QString& line) {
  const Scheduler::Clock::time_point now = scheduler_.now();
  // The zero test covers the very first line, when windowStart_ does not yet hold a real time.
  if (printed_ == 0 || now - windowStart_ >= kWindow) {
    windowStart_ = now;
    printed_ = 0;
  }
  if (printed_ >= kBurst) {
    ++dropped_;
    return;
  }
  ++printed_;
  // Drops are reported only with a later line that gets printed; until one comes, the count is
  // carried over from window to window.
  if (dropped_ > 0) {
    sink_(line + QStringLiteral(" dropped=") + QString::number(dropped_));
    dropped_ = 0;
  } else {
    sink_(line);
  }
}

ConnectFailureReporter::ConnectFailureReporter(ConnectionEvents& events, ThrottledDebugPrint& print,
                                               std::function<bool()> diagnosticsVisible)
    : events_(events), print_(print), diagnosticsVisible_(std::move(diagnosticsVisible)) {}

void ConnectFailureReporter::report(ConnectFailureStage stage, const std::exception_ptr& failure) {
  DiagnosticStage logStage = DiagnosticStage::kTunnelStart;
  QString word;
  switch (stage) {
    case ConnectFailureStage::installedStart:
      logStage = DiagnosticStage::kInstalledStart;
      word = QStringLiteral("installed_start");
      break;
    case ConnectFailureStage::prepare:
      logStage = DiagnosticStage::kPrepare;
      word = QStringLiteral("prepare");
      break;
    case ConnectFailureStage::profile:
      logStage = DiagnosticStage::kConfiguration;
      word = QStringLiteral("profile");
      break;
    case ConnectFailureStage::tunnelStart:
      logStage = DiagnosticStage::kTunnelStart;
      word = QStringLiteral("tunnel_start");
      break;
  }
  QString code = QStringLiteral("unknown");
  try {
    // Rethrowing is how the stored exception's type is recovered. A null pointer or an unlisted
    // type leaves the code at "unknown", and no exception from here escapes report().
    if (failure) std::rethrow_exception(failure);
  } catch (const TunnelEngineException& error) {
    code = QString::fromStdString(error.code());
  } catch (const NativeConnectionFailure& error) {
    code = QString::fromStdString(error.code());
  } catch (const RecordedFailure& error) {
    // Device and authentication failures.
    code = QString::fromStdString(error.code());
  } catch (...) {
  }
  // The event is recorded whether or not diagnostics are visible. The zero is no real duration,
  // which durationMeasured = false makes plain.
  events_.record(logStage, code, 0, EventValues{.durationMeasured = false});
  // Without a visibility callback, diagnostics count as hidden.
  const bool visible = diagnosticsVisible_ && diagnosticsVisible_();
  if (const std::optional<QString> line = safeConnectionDiagnostic(visible, code, word)) {
    print_.print(*line);
  }
}

}  // namespace nuvrel::app

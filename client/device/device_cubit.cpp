/*
 * Holds the state of this device's registration and publishes each change as a fresh copy of that
 * state. Data arrives as an enrollment from the native bootstrap hook or as a provision from the
 * repository, and accessors decide from it whether the device is usable. Work is asynchronous, so
 * each operation remembers a generation number and drops its result once a newer bootstrap or a
 * sign-out has raised it. Lifetime tokens stop continuations from touching a destroyed cubit. A
 * separate counter retires timers of replaced leases.
 */
#include "client/device/device_cubit.h"

#include <QDebug>
#include <algorithm>
#include <array>

#include "client/auth/auth_failure.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/infrastructure/device_failure.h"
#include "client/l10n/app_localizations.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {

namespace {

using std::chrono::milliseconds;

bool oneOf(const QString& code, std::initializer_list<const char*> codes) {
  return std::any_of(codes.begin(), codes.end(),
                     [&](const char* c) { return code == QLatin1String(c); });
}

bool isDeviceLimit(const QString& code) {
  return code == QLatin1String("device_limit_reached") ||
         code == QLatin1String("connection.device_limit_reached");
}

// The code a failed bootstrap shows, with its stage and diagnostic for a native failure.
struct BootstrapFailure {
  QString code;
  std::optional<NativeBootstrapStage> stage;
  std::optional<QString> diagnostic;
};

// Rethrows the stored exception to sort it by type. Handlers are tried in order, so the general
// Failure comes after the specific ones. A Failure with a code other than the device limit falls
// through to the generic bootstrap code at the end.
BootstrapFailure describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NativeConnectionFailure& native) {
    const QString code = QString::fromStdString(native.code());
    BootstrapFailure out{code, native.stage(), std::nullopt};
    // Built from the raw native code before the mapping below, so the diagnostic is based on what
    // the native side reported even when the displayed code is replaced.
    out.diagnostic = safeBootstrapDiagnostic(
        native.stage() ? std::optional(nameOf(*native.stage())) : std::nullopt, code);
    if (isDeviceLimit(code)) {
      out.code = QStringLiteral("device_limit_reached");
    } else if (code == QLatin1String("connection.device_revoked") ||
               native.backendSubcode() == QStringLiteral("device.revoked")) {
      // Both forms of revocation end in this one code, which recoverRevokedInstallation() compares
      // exactly.
      out.code = QStringLiteral("device.revoked");
    }
    return out;
  } catch (const DeviceFailure& device) {
    return {QString::fromStdString(device.code()), std::nullopt, std::nullopt};
  } catch (const AuthFailure& auth) {
    return {QString::fromStdString(auth.code()), std::nullopt, std::nullopt};
  } catch (const Failure& other) {
    if (other.code() == "device_limit_reached") {
      return {QStringLiteral("device_limit_reached"), std::nullopt, std::nullopt};
    }
  } catch (...) {
  }
  return {QStringLiteral("device.bootstrap_failed"), std::nullopt, std::nullopt};
}

// Lets a code into the log only if it is on the fixed list or the event schema returns it
// unchanged. Other text is replaced by the generic code.
QString loggable(const QString& code) {
  if (confirmsDeviceUnusable(code) || ConnectionEventSchema::code(code) == code) return code;
  return QStringLiteral("device.bootstrap_failed");
}

}  // namespace

// Codes listed here withdraw access even when a device id is still held. Other codes, such as
// device.response_invalid, are shown as errors but leave existing access in place, so adding a
// code here cuts off devices that report it.
bool confirmsDeviceUnusable(const QString& code) {
  return oneOf(
      code,
      {"auth.invalid_session", "authentication.required", "authentication.device_proof_required",
       "authentication.reauthentication_required", "device.configuration_invalid",
       "device.configuration_untrusted", "device.entitlement_required", "device.not_found",
       "device.offline_lease_expired", "device.offline_lease_invalid", "device.clock_rollback",
       "device.revoked", "device.secure_sign_out_in_progress", "device_limit_reached"});
}

std::optional<QString> DeviceState::deviceId() const {
  // The enrollment takes precedence when both sources are present.
  if (enrollment) return enrollment->deviceId;
  if (provision) return provision->deviceId();
  return std::nullopt;
}

bool DeviceState::hasUsableProvision() const {
  return !loading && deviceId().has_value() && !offlineFailureCode &&
         !(errorCode && confirmsDeviceUnusable(*errorCode));
}

// The order of the checks decides the result. A held provision with a non-confirming error is
// still available, so readError is reached only when there is no device id to fall back on.
DeviceAccessStatus DeviceState::accessStatus() const {
  if (loading) return DeviceAccessStatus::loading;
  if (hasUsableProvision()) return DeviceAccessStatus::available;
  if (deviceLimitReached || offlineFailureCode || (errorCode && confirmsDeviceUnusable(*errorCode)))
    return DeviceAccessStatus::confirmedUnavailable;
  if (errorCode) return DeviceAccessStatus::readError;
  return DeviceAccessStatus::uninitialized;
}

// Maps codes to localization keys, which errorMessage() looks up in the English texts. A code
// without its own entry gets the general text at the end, so a set errorCode is matched by a
// message id.
std::optional<QString> DeviceState::errorMessageId() const {
  if (!errorCode) return std::nullopt;
  const QString& code = *errorCode;
  if (oneOf(code, {"billing.credential_pending", "device.credential_pending"}))
    return QStringLiteral("deviceCredentialPending");
  if (code == QLatin1String("device.entitlement_required"))
    return QStringLiteral("subscriptionRequiredDevice");
  if (code == QLatin1String("auth.invalid_session") ||
      code.startsWith(QLatin1String("authentication.")) ||
      oneOf(code, {"connection.login_required", "connection.owner_changed"}))
    return QStringLiteral("signInAgainDevice");
  if (oneOf(code, {"device.revoked", "device.not_found", "device.not_registered"}))
    return QStringLiteral("deviceNoLongerRegistered");
  if (oneOf(code, {"device.configuration_invalid", "device.configuration_untrusted"}))
    return QStringLiteral("updateSignInAgain");
  if (oneOf(code, {"device.offline_lease_expired", "device.offline_lease_invalid",
                   "device.clock_rollback"}))
    return QStringLiteral("signedDeviceAccessUnavailable");
  if (oneOf(code, {"device.secure_storage_invalid", "device.secure_storage_unavailable"}))
    return QStringLiteral("clearDeviceFailed");
  if (code == QLatin1String("device.response_invalid"))
    return QStringLiteral("deviceRegistrationRefresh");
  if (code == QLatin1String("device_limit_reached")) return QStringLiteral("nativeDeviceLimit");
  return QStringLiteral("deviceRegistrationUnavailable");
}

std::optional<QString> DeviceState::errorMessage() const {
  const std::optional<QString> id = errorMessageId();
  if (!id) return std::nullopt;
  return AppLocalizationsEn().ui(*id);
}

DeviceCubit::DeviceCubit(DeviceRepositoryContract& repository, Options options,
                         Scheduler& scheduler, ConnectionEvents& events, UtcClock clock)
    : Cubit(DeviceState{}),
      repository_(repository),
      options_(std::move(options)),
      scheduler_(scheduler),
      events_(events),
      clock_(std::move(clock)) {}

// A call made while a bootstrap is running joins it. A new one raises the generation, which also
// invalidates node selections and observed preparations that started earlier.
Future<void> DeviceCubit::bootstrap() {
  if (bootstrapFlight_) return *bootstrapFlight_;
  const std::uint64_t generation = ++bootstrapGeneration_;
  DeviceState next = state();
  next.loading = true;
  next.errorCode.reset();
  next.bootstrapDiagnostic.reset();
  next.failedStage.reset();
  emit(std::move(next));
  Future<void> work = runBootstrap(generation);
  // Only unfinished work is kept for joining. When it is already done, the next call starts a new
  // bootstrap.
  if (!work.isReady()) {
    bootstrapFlight_ = work;
    work.then([this, generation, alive = guard_.token()](const Future<void>&) {
      // After a sign-out a newer bootstrap may occupy this slot, and the generation check keeps
      // the old completion from clearing it.
      if (alive.isAlive() && bootstrapGeneration_ == generation) bootstrapFlight_.reset();
    });
  }
  return work;
}

// Failures end up in the state rather than in the returned future, which completes normally in
// both cases. Callers have to read errorCode to learn the outcome.
Future<void> DeviceCubit::runBootstrap(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  std::exception_ptr failure;
  try {
    if (options_.nativeBootstrap) {
      Future<SharedEnrollment> load = options_.nativeBootstrap();
      SharedEnrollment enrollment = co_await alive.guard(load);
      if (isCurrent(generation)) {
        DeviceState next = state();
        next.enrollment = std::move(enrollment);
        ++next.revision;
        next.loading = false;
        next.errorCode.reset();
        next.bootstrapDiagnostic.reset();
        next.failedStage.reset();
        // A successful load lifts an earlier device limit, or node changes stay blocked.
        next.deviceLimitReached = false;
        emit(std::move(next));
      }
    } else {
      Future<DeviceProvision> load = repository_.bootstrap();
      DeviceProvision provision = co_await alive.guard(load);
      if (isCurrent(generation)) publishProvision(std::move(provision));
    }
  } catch (const OwnerGoneError&) {
    // The owner no longer exists at this point, so the coroutine leaves without reading a member.
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !isCurrent(generation)) co_return;
  const BootstrapFailure described = describe(failure);
  DeviceState next = state();
  next.loading = false;
  next.errorCode = described.code;
  next.bootstrapDiagnostic = described.diagnostic;
  next.failedStage = described.stage;
  // Reaching the limit removes the stored registration, so no device id is left. Other failures
  // keep it, and the device stays usable unless the code confirms otherwise.
  if (described.code == QLatin1String("device_limit_reached")) {
    next.deviceLimitReached = true;
    next.provision.reset();
    next.enrollment.reset();
    next.offlineFailureCode.reset();
  }
  qDebug().noquote() << "nuvrel.device.bootstrap.failure code=" + loggable(described.code);
  emit(std::move(next));
}

// A request made while loading, at the device limit or without a selection hook is ignored and
// returns a finished future, not an error.
Future<void> DeviceCubit::selectNode(QString nodeId) {
  if (state().loading || state().deviceLimitReached || !options_.selectNode) {
    return Future<void>::ready();
  }
  // Runs after the checks above, so an ignored request does not cancel a recovery.
  if (options_.cancelUpdateRecovery) options_.cancelUpdateRecovery();
  const std::uint64_t selection = ++selectionGeneration_;
  DeviceState next = state();
  next.loading = true;
  next.selectedNodeId = nodeId;
  emit(std::move(next));
  // Two numbers go along: the selection number detects a later choice of node, and the bootstrap
  // generation detects a bootstrap or sign-out in between.
  return runSelection(std::move(nodeId), selection, bootstrapGeneration_);
}

Future<void> DeviceCubit::runSelection(QString nodeId, std::uint64_t selection,
                                       std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  // The callables capture copies and a pointer to the event log instead of this, so running them
  // does not depend on the cubit still being alive.
  NodeSelection select = options_.selectNode;
  ConnectionEvents* events = &events_;
  auto measured = [events, select, nodeId] {
    return events->measure(DiagnosticStage::kSelectNode,
                           [select, nodeId] { return select(nodeId); });
  };
  std::optional<SharedEnrollment> enrollment;
  std::optional<QString> code;
  try {
    Future<SharedEnrollment> traced = events_.trace(QStringLiteral("selectNode"), measured);
    enrollment = co_await alive.guard(traced);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (const Failure& failure) {
    code = QString::fromStdString(failure.code());
  } catch (...) {
    code = QStringLiteral("connection.node_unavailable");
  }
  // A newer selection, bootstrap or the sign-out reset wins.
  if (selection != selectionGeneration_ || !isCurrent(generation)) co_return;
  DeviceState next = state();
  next.loading = false;
  if (enrollment) {
    next.enrollment = std::move(*enrollment);
    next.selectedNodeId.reset();
  } else {
    // The previous enrollment and the requested node id both stay in the state after a failed
    // selection.
    next.errorCode = code;
    if (isDeviceLimit(*code)) next.deviceLimitReached = true;
  }
  emit(std::move(next));
}

// The first call's future is kept after it finishes, so later calls return it without reading
// storage again. With a native bootstrap hook there is no local provision to restore, and the
// future is ready at once.
Future<void> DeviceCubit::restoreLocalProvision() {
  if (!restoreFlight_) {
    restoreFlight_ = options_.nativeBootstrap ? Future<void>::ready() : runRestore();
  }
  return *restoreFlight_;
}

// An empty read leaves the state untouched. Only a DeviceFailure becomes an error code; other
// exceptions, including the one for a destroyed owner, end the restore silently.
Future<void> DeviceCubit::runRestore() {
  const LifetimeToken alive = guard_.token();
  try {
    Future<std::optional<DeviceProvision>> read = repository_.restoreLocalProvision();
    std::optional<DeviceProvision> provision = co_await alive.guard(read);
    if (provision && !isClosed()) publishProvision(std::move(*provision));
  } catch (const DeviceFailure& failure) {
    DeviceState next = state();
    next.errorCode = QString::fromStdString(failure.code());
    emit(std::move(next));
  } catch (...) {
  }
}

void DeviceCubit::publishProvision(DeviceProvision provision) {
  DeviceState next = state();
  const QDateTime until = provision.offlineValidUntil();
  next.provision = std::move(provision);
  next.loading = false;
  next.offlineFailureCode.reset();
  // Raising the counter before arming a new timer makes the callback of any earlier lease stale.
  // Otherwise the old expiry could mark the new provision as expired.
  ++leaseTimer_;
  // A lease that ends exactly now already counts as expired. The provision is still stored, but
  // the failure code makes hasUsableProvision() false.
  if (until <= clock_()) {
    next.offlineFailureCode = QStringLiteral("device.offline_lease_expired");
  } else {
    armLease(until);
  }
  emit(std::move(next));
}

void DeviceCubit::armLease(QDateTime until) {
  const std::uint64_t timer = leaseTimer_;
  // The clock is read again here and may have passed the end since the check in
  // publishProvision(), so a negative wait becomes zero. A lease with ten minutes left waits
  // 600000 ms.
  const milliseconds wait{std::max<qint64>(0, clock_().msecsTo(until))};
  scheduler_.delay(wait).then([this, timer, alive = guard_.token()](const Future<void>& fired) {
    // The lifetime check comes first because the comparison after it reads a member.
    if (!alive.isAlive() || fired.hasFailure() || timer != leaseTimer_) return;
    DeviceState next = state();
    next.offlineFailureCode = QStringLiteral("device.offline_lease_expired");
    emit(std::move(next));
  });
}

Future<void> DeviceCubit::recoverRevokedInstallation() {
  // Joining comes before the state checks, so a second caller still gets the running recovery if
  // the error code has changed since it started.
  if (recoveryFlight_) return *recoveryFlight_;
  if (state().errorCode != QStringLiteral("device.revoked") || bootstrapFlight_ ||
      !options_.recoverRevokedInstallation) {
    return Future<void>::ready();
  }
  Future<void> work = runRecovery();
  if (!work.isReady()) {
    recoveryFlight_ = work;
    work.then([this, alive = guard_.token()](const Future<void>&) {
      if (alive.isAlive()) recoveryFlight_.reset();
    });
  }
  return work;
}

// Whatever the hook does, the returned future completes normally and no state is emitted here. A
// caller cannot tell from it whether the recovery succeeded.
Future<void> DeviceCubit::runRecovery() {
  const LifetimeToken alive = guard_.token();
  try {
    Future<void> hook = options_.recoverRevokedInstallation();
    co_await alive.guard(hook);
  } catch (...) {
  }
}

Future<void> DeviceCubit::observeNativePreparation(std::function<Future<void>()> preparation) {
  // The generation is taken at the call, so a bootstrap or sign-out during the preparation keeps
  // its failure out of the newer state.
  return runObserved(std::move(preparation), bootstrapGeneration_);
}

Future<void> DeviceCubit::runObserved(std::function<Future<void>()> preparation,
                                      std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  std::exception_ptr failure;
  try {
    Future<void> work = preparation();
    // Awaited without the lifetime guard, so the caller receives the preparation's own outcome
    // even if the cubit is destroyed meanwhile. That is why the token is checked below before
    // members are used.
    co_await work;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const NativeConnectionFailure& native) {
    if (alive.isAlive() && isCurrent(generation) &&
        native.code() == "connection.device_limit_reached") {
      // Starting from an empty state drops the enrollment, the provision and any lease failure.
      // The revision and the selected node are carried over by hand.
      DeviceState next;
      next.revision = state().revision;
      next.errorCode = QStringLiteral("device_limit_reached");
      next.deviceLimitReached = true;
      next.bootstrapDiagnostic = safeBootstrapDiagnostic(
          native.stage() ? std::optional(nameOf(*native.stage())) : std::nullopt,
          QString::fromStdString(native.code()));
      next.failedStage = native.stage();
      next.selectedNodeId = state().selectedNodeId;
      emit(std::move(next));
    }
  } catch (...) {
  }
  // The original failure reaches the caller in every case. Updating the state is only a side
  // effect of observing it.
  std::rethrow_exception(failure);
}

// Raising the generation makes running bootstraps, selections and observed preparations stale, and
// clearing the flight lets a new bootstrap start without joining the old one. The revision
// survives the reset, so the next successful native load still gets a higher number.
void DeviceCubit::completeSecureSignOut() {
  ++bootstrapGeneration_;
  bootstrapFlight_.reset();
  ++leaseTimer_;
  DeviceState next;
  next.revision = state().revision;
  emit(std::move(next));
}

void DeviceCubit::close() {
  // Retires the pending lease timer, so its callback does not emit on a closed cubit.
  ++leaseTimer_;
  Cubit::close();
}

}  // namespace nuvrel::app

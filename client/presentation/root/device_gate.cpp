/*
 * Brings up the work bound to a signed-in account: a bootstrap run refreshes customer and billing
 * state, enrols the device, reconciles the connection and then allows connections, while a second
 * path carries a paid upgrade to the same end. Both kinds of run carry a Scope of generation and
 * user id and test it again after their awaits, so invalidateAccountWork makes them stale by
 * raising the generation. Bootstrap, tunnel recovery and upgrade are single flight, each through
 * its own pending future. Call start before the change reactions, which do nothing while mounted_
 * is false. No lock guards the shared state.
 */
#include "client/presentation/root/device_gate.h"

namespace nuvrel::app {
namespace {

// Stops a run whose scope went stale at one of its checks.
class StaleScope {};

}  // namespace

DeviceGate::DeviceGate(DeviceGateCollaborators collaborators) : c_(std::move(collaborators)) {}

DeviceGate::~DeviceGate() {
  if (mounted_) dispose();
}

bool DeviceGate::signOutBusy() const {
  const view::SecureSignOutStatus status = c_.signOutStatus();
  return status == view::SecureSignOutStatus::checking ||
         status == view::SecureSignOutStatus::running ||
         status == view::SecureSignOutStatus::pending;
}

bool DeviceGate::canBootstrap() const {
  return !signOutBusy() && c_.account().has_value() &&
         c_.startupStatus() == view::StartupSafetyStatus::ready;
}

// The scope is taken at the start of a run and passed by value, so each coroutine frame keeps its
// own copy while the account may change.
std::optional<DeviceGate::Scope> DeviceGate::currentScope() const {
  if (!canBootstrap()) return std::nullopt;
  return Scope{accountGeneration_, c_.account()->userId};
}

// The generation catches what the user id alone would miss. With a scope of generation 4 for u1,
// signing out and in again as u1 gives generation 6: the ids match, but 4 is not 6, so the old run
// ends.
bool DeviceGate::isCurrent(const Scope& scope) const {
  const std::optional<GateAccount> account = c_.account();
  return mounted_ && scope.generation == accountGeneration_ && account &&
         account->userId == scope.userId &&
         c_.startupStatus() == view::StartupSafetyStatus::ready && !signOutBusy();
}

bool DeviceGate::deviceLimitBlocksRegistration() const {
  return mounted_ && c_.device().deviceLimitReached;
}

// A ready status without usage data is not enough to call access unavailable; only a block or
// known exhausted usage is.
bool DeviceGate::accessConfirmedUnavailable(const GateCustomer& customer) {
  return customer.access.status == view::CustomerAccessStatus::blocked ||
         (customer.access.status == view::CustomerAccessStatus::ready && customer.usagePresent &&
          customer.usageExhausted);
}

void DeviceGate::start() {
  mounted_ = true;
  const std::optional<GateAccount> account = c_.account();
  accountUserId_ = account ? std::optional(account->userId) : std::nullopt;
  // The hold comes before any recovery or bootstrap, so that connections wait until a run allows
  // them.
  if (c_.holdConnectionsUntilAuthorized) c_.holdConnectionsUntilAuthorized();
  // Set directly, so bootstrapPendingChanged is not called for the starting value.
  accountBootstrapPending_ = account.has_value();
  if (c_.setAuthorizedResumeRecovery) {
    const LifetimeToken token = guard_.token();
    // The callback is stored outside the gate and may outlive it, so the token is tested before
    // any member is touched.
    c_.setAuthorizedResumeRecovery(
        [this, token] { return token.isAlive() ? recoverAfterResume() : Future<void>::ready(); });
  }
  if (c_.restoreExistingConnection) (void)recoverAuthorizedTunnel();
  if (canBootstrap()) (void)bootstrap();
}

void DeviceGate::dispose() {
  // Clearing mounted_ makes isCurrent false, which ends runs in flight at their next check. They
  // are not cancelled in the middle of a step.
  mounted_ = false;
  ++recoveryGeneration_;
  if (c_.setAuthorizedResumeRecovery) c_.setAuthorizedResumeRecovery({});
}

void DeviceGate::setAccountBootstrapPending(bool pending) {
  if (accountBootstrapPending_ == pending) return;
  accountBootstrapPending_ = pending;
  if (mounted_ && c_.bootstrapPendingChanged) c_.bootstrapPendingChanged(pending);
}

// A call during a run gets that run's future and asks for one more run after it. Several such
// calls still lead to a single rerun, since bootstrapAgain_ is a flag and not a count.
Future<void> DeviceGate::bootstrap() {
  const std::optional<Scope> scope = currentScope();
  if (!scope) return Future<void>::ready();
  if (pendingBootstrap_) {
    bootstrapAgain_ = true;
    return *pendingBootstrap_;
  }
  bootstrappedGeneration_.reset();
  setAccountBootstrapPending(true);
  if (c_.holdConnectionsUntilAuthorized) c_.holdConnectionsUntilAuthorized();
  const Future<void> run = bootstrapAndSettle(*scope);
  // A run that ended at once has settled already and must not stay pending.
  if (!run.isReady()) pendingBootstrap_ = run;
  return run;
}

// Wraps a run so that its failures never reach the caller's future, then updates the shared flags
// and starts a requested rerun.
Future<void> DeviceGate::bootstrapAndSettle(Scope scope) {
  const LifetimeToken token = guard_.token();
  const std::uint64_t run = ++bootstrapRun_;
  try {
    Future<void> running = runBootstrap(scope);
    co_await token.guard(running);
  } catch (const OwnerGoneError&) {
    // Leaves at once because the gate is gone and its members must not be touched. The catch-all
    // below would otherwise swallow this case and carry on.
    co_return;
  } catch (...) {
    // The holders publish their own failures; the pending flag keeps the retry offered.
  }
  // Must come before the rerun below, or bootstrap would join the finished run instead of starting
  // a new one. The run number keeps an older run from clearing a newer one's future.
  if (run == bootstrapRun_) pendingBootstrap_.reset();
  // The flag clears once customer and billing were refreshed, even if a later step failed. For
  // generation 3, a throw in bootstrapDevice still finds 3 recorded here, while a throw in
  // refreshBilling finds none and leaves the flag set.
  if (isCurrent(scope) && bootstrappedGeneration_ == scope.generation) {
    setAccountBootstrapPending(false);
  }
  if (bootstrapAgain_) {
    bootstrapAgain_ = false;
    if (mounted_ && currentScope()) (void)bootstrap();
  }
}

// The steps run strictly in order, with a scope check after each awaited one. A missing
// collaborator counts as a finished step, and customer and device state are read anew because the
// steps can change them.
Future<void> DeviceGate::runBootstrap(Scope scope) {
  const LifetimeToken token = guard_.token();
  const auto check = [this, &scope] {
    if (!isCurrent(scope)) throw StaleScope();
  };
  const auto step = [](const std::function<Future<void>()>& operation) {
    return operation ? operation() : Future<void>::ready();
  };
  try {
    Future<void> refreshCustomerStep = step(c_.refreshCustomer);
    co_await token.guard(std::move(refreshCustomerStep));
    check();
    Future<void> refreshBillingStep = step(c_.refreshBilling);
    co_await token.guard(std::move(refreshBillingStep));
    check();
    // Marks the account state as loaded; bootstrapAndSettle compares this value to decide whether
    // the pending flag may clear.
    bootstrappedGeneration_ = scope.generation;
    // Started without waiting, so it does not delay the local provision. When a trial upgrade is
    // required, the call below is awaited before access is judged.
    if (c_.recoverTrialUpgradeAfterRestart) (void)c_.recoverTrialUpgradeAfterRestart();
    Future<void> restoreLocalProvisionStep = step(c_.restoreLocalProvision);
    co_await token.guard(std::move(restoreLocalProvisionStep));
    check();
    if (c_.customer().requiresTrialUpgrade) {
      Future<void> recoverTrialUpgradeAfterRestartStep = step(c_.recoverTrialUpgradeAfterRestart);
      co_await token.guard(std::move(recoverTrialUpgradeAfterRestartStep));
      check();
    }
    // Ends the run before enrolment, so an account without access neither enrols this device nor
    // gets connections allowed.
    if (accessConfirmedUnavailable(c_.customer()) || !c_.customer().allowsProtectedConnection) {
      co_return;
    }
    Future<void> bootstrapDeviceStep = step(c_.bootstrapDevice);
    co_await token.guard(std::move(bootstrapDeviceStep));
    check();
    Future<void> reconcileGuestNodeSelectionStep = step(c_.reconcileGuestNodeSelection);
    co_await token.guard(std::move(reconcileGuestNodeSelectionStep));
    check();
    const std::optional<QString> deviceId = c_.device().deviceId;
    if (!deviceId) co_return;
    // Only a paid account without the native runtime needs this step, and a false result ends the
    // run with connections still held.
    if (!c_.nativeRuntimeInUse && c_.customer().access.entitlementPaid &&
        c_.reconcileProtectedConnection) {
      Future<bool> reconciling = c_.reconcileProtectedConnection(*deviceId);
      const bool ok = co_await token.guard(reconciling);
      check();
      if (!ok) co_return;
    }
    if (!c_.customer().allowsProtectedConnection) co_return;
    if (c_.loadRoutingCatalog) {
      Future<void> loadRoutingCatalogStep = step(c_.loadRoutingCatalog);
      co_await token.guard(std::move(loadRoutingCatalogStep));
      check();
    }
    if (c_.customer().allowsProtectedConnection && isCurrent(scope)) {
      // Connections are allowed before the recovery, which may bring an existing one back.
      if (c_.allowConnectionsAfterAuthentication) c_.allowConnectionsAfterAuthentication();
      Future<void> recovering = recoverAuthorizedTunnel();
      co_await token.guard(recovering);
    }
  } catch (const StaleScope&) {
    co_return;
  }
}

// A caller during a recovery shares its future; unlike bootstrap, no further run is queued.
Future<void> DeviceGate::recoverAuthorizedTunnel() {
  if (pendingRecovery_) return *pendingRecovery_;
  const std::uint64_t g = ++recoveryGeneration_;
  const Future<void> run = runTunnelRecovery(g);
  if (!run.isReady()) pendingRecovery_ = run;
  return run;
}

Future<void> DeviceGate::runTunnelRecovery(std::uint64_t g) {
  const LifetimeToken token = guard_.token();
  try {
    if (mounted_ && recoveryGeneration_ == g && c_.restoreExistingConnection) {
      Future<void> restoring = c_.restoreExistingConnection();
      co_await token.guard(restoring);
    }
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
  }
  pendingRecovery_.reset();
}

// At the device limit, restoring a tunnel is not enough, as registration has to be tried again
// through a full bootstrap.
Future<void> DeviceGate::recoverAfterResume() {
  if (deviceLimitBlocksRegistration()) return bootstrap();
  return recoverAuthorizedTunnel();
}

// Makes running work stale, resets what belonged to the old account state and holds or blocks
// connections before any new run starts.
void DeviceGate::invalidateAccountWork(bool rerun) {
  ++accountGeneration_;
  ++recoveryGeneration_;
  bootstrappedGeneration_.reset();
  const std::optional<GateAccount> account = c_.account();
  setAccountBootstrapPending(account.has_value());
  resumeAfterUpgrade_ = false;
  // Compared before accountUserId_ is overwritten on the next line. Only a direct switch from one
  // known user to another counts, so a new email under the same user id gives false and leads to a
  // hold, not a block.
  const bool changed = accountUserId_.has_value() && account && account->userId != *accountUserId_;
  accountUserId_ = account ? std::optional(account->userId) : std::nullopt;
  if (changed && c_.invalidateBillingAccount) c_.invalidateBillingAccount();
  const view::SecureSignOutStatus signOut = c_.signOutStatus();
  // The checking state is left out here although signOutBusy includes it, so a mere check holds
  // connections instead of blocking them.
  const bool signingOut = signOut == view::SecureSignOutStatus::running ||
                          signOut == view::SecureSignOutStatus::pending;
  if (changed || signingOut) {
    if (c_.blockConnectionsForSecureSignOut) c_.blockConnectionsForSecureSignOut();
  } else if (c_.holdConnectionsUntilAuthorized) {
    c_.holdConnectionsUntilAuthorized();
  }
  if (!rerun) {
    bootstrapAgain_ = false;
  } else if (!pendingBootstrap_) {
    (void)bootstrap();
  } else {
    // The stale run still owns pendingBootstrap_, so the new one waits until bootstrapAndSettle
    // has cleared it.
    bootstrapAgain_ = true;
  }
}

void DeviceGate::startupChanged(view::StartupSafetyStatus previous,
                                view::StartupSafetyStatus next) {
  if (!mounted_ || previous == next) return;
  invalidateAccountWork(next == view::StartupSafetyStatus::ready);
}

void DeviceGate::accountChanged(const std::optional<GateAccount>& previous,
                                const std::optional<GateAccount>& next) {
  if (!mounted_ || previous == next) return;
  invalidateAccountWork(next.has_value() && canBootstrap());
}

void DeviceGate::signOutChanged(view::SecureSignOutStatus previous,
                                view::SecureSignOutStatus next) {
  const auto busy = [](view::SecureSignOutStatus status) {
    return status == view::SecureSignOutStatus::checking ||
           status == view::SecureSignOutStatus::running ||
           status == view::SecureSignOutStatus::pending;
  };
  // Only crossing between busy and not busy matters; a move from running to pending leaves the
  // generation alone.
  if (!mounted_ || busy(previous) == busy(next)) return;
  invalidateAccountWork(!busy(next) && canBootstrap());
}

void DeviceGate::customerChanged(const GateCustomer& previous, const GateCustomer& next) {
  if (!mounted_) return;
  // A checkout waiting with "billing.credential_pending" does not start the upgrade by itself.
  // That is the state a held upgrade is put back into, so reacting to it would repeat the failed
  // attempt in a loop.
  if (previous.access.checkout != next.access.checkout &&
      ((next.access.checkout == CheckoutPhase::awaitingCredential &&
        next.checkoutErrorCode != QStringLiteral("billing.credential_pending")) ||
       next.access.checkout == CheckoutPhase::confirmed)) {
    (void)continueVerifiedUpgrade();
  }
  // Usage that arrives after an error or refresh can open access that an earlier run lacked;
  // without a device id the enrolment still has to happen.
  if (!previous.usagePresent && previous.usageErrorOrRefreshing && next.usagePresent &&
      next.allowsProtectedConnection && !pendingBootstrap_ && !c_.device().deviceId) {
    (void)bootstrap();
  }
  // A device was freed, for example 3 active down to 2, so a registration stopped by the limit can
  // be tried again.
  if (next.activeDevices < previous.activeDevices && deviceLimitBlocksRegistration()) {
    (void)bootstrap();
  }
}

void DeviceGate::deviceChanged(const GateDevice& previous, const GateDevice& next) {
  if (!mounted_) return;
  // Reacts once, when the code first becomes the expired lease, and only if the provision was
  // usable before. Connections are blocked before the bootstrap that may renew access.
  if (previous.hasUsableProvision && previous.offlineFailureCode != next.offlineFailureCode &&
      next.offlineFailureCode == QStringLiteral("device.offline_lease_expired") &&
      !c_.customer().requiresTrialUpgrade) {
    if (c_.blockConnectionsForSecureSignOut) c_.blockConnectionsForSecureSignOut();
    (void)bootstrap();
  }
}

Future<void> DeviceGate::continueVerifiedUpgrade() {
  const std::optional<Scope> scope = currentScope();
  if (!scope) return Future<void>::ready();
  if (pendingUpgrade_) return *pendingUpgrade_;
  const Future<void> run = upgradeAndSettle(*scope);
  if (!run.isReady()) pendingUpgrade_ = run;
  return run;
}

Future<void> DeviceGate::upgradeAndSettle(Scope scope) {
  const LifetimeToken token = guard_.token();
  const std::uint64_t run = ++upgradeRun_;
  try {
    Future<void> running = runVerifiedUpgradeRecovery(std::move(scope));
    co_await token.guard(running);
  } catch (const OwnerGoneError&) {
    co_return;
  } catch (...) {
    // The holders publish their own failures; the paid page keeps its retry.
  }
  if (run == upgradeRun_) pendingUpgrade_.reset();
}

// With the native runtime the tunnel is not stopped and payment is not checked; without it the
// tunnel is stopped first and resumed at the end.
Future<void> DeviceGate::runVerifiedUpgradeRecovery(Scope scope) {
  // A stale scope ends the run by a StaleScope that the settle step swallows.
  return c_.nativeRuntimeInUse ? runVerifiedUpgradeWithRuntime(std::move(scope))
                               : runVerifiedUpgradeWithoutRuntime(std::move(scope));
}

// Acts only on a confirmed checkout, so an upgrade that is still waiting keeps its present state.
void DeviceGate::holdUpgradeForCredentialRetry() {
  if (c_.customer().access.checkout == CheckoutPhase::confirmed && c_.requireCredentialRecovery) {
    c_.requireCredentialRecovery();
  }
}

Future<void> DeviceGate::runVerifiedUpgradeWithRuntime(Scope scope) {
  const LifetimeToken token = guard_.token();
  const auto check = [this, &scope] {
    if (!isCurrent(scope)) throw StaleScope();
  };
  const auto allows = [this] { return c_.customer().allowsProtectedConnection; };
  const auto usable = [this] { return c_.device().hasUsableProvision; };
  if (c_.customer().access.checkout != CheckoutPhase::confirmed || !allows()) co_return;
  if (!usable() && c_.bootstrapDevice) {
    Future<void> bootstrapping = c_.bootstrapDevice();
    co_await token.guard(bootstrapping);
    check();
  }
  if (!usable() || !allows() || signOutBusy()) co_return;
  // Without routingCatalogLoaded the catalog counts as not loaded and is fetched.
  if (c_.loadRoutingCatalog && !(c_.routingCatalogLoaded && c_.routingCatalogLoaded())) {
    Future<void> loading = c_.loadRoutingCatalog();
    co_await token.guard(loading);
    check();
  }
  if (allows() && !signOutBusy() && c_.allowConnectionsAfterAuthentication) {
    c_.allowConnectionsAfterAuthentication();
  }
}

Future<void> DeviceGate::runVerifiedUpgradeWithoutRuntime(Scope scope) {
  const LifetimeToken token = guard_.token();
  const auto check = [this, &scope] {
    if (!isCurrent(scope)) throw StaleScope();
  };
  const auto confirmed = [this] {
    return c_.customer().access.checkout == CheckoutPhase::confirmed;
  };
  const auto allows = [this] { return c_.customer().allowsProtectedConnection; };
  const auto usable = [this] { return c_.device().hasUsableProvision; };
  const auto bootstrapDevice = [this] {
    return c_.bootstrapDevice ? c_.bootstrapDevice() : Future<void>::ready();
  };

  // Read before the disconnect, after which the tunnel no longer looks active. The flag is kept
  // across failed attempts, so a retry that finds the tunnel already stopped still resumes it.
  resumeAfterUpgrade_ = resumeAfterUpgrade_ || (c_.shouldResumeAfterProfileMutation &&
                                                c_.shouldResumeAfterProfileMutation());
  Future<bool> stopping =
      c_.disconnectAndConfirm ? c_.disconnectAndConfirm() : Future<bool>::ready(true);
  const bool stopped = co_await token.guard(stopping);
  check();
  if (!stopped) {
    if (mounted_ && c_.requireTunnelRecovery) c_.requireTunnelRecovery();
    co_return;
  }

  if (!mounted_) co_return;
  // Taken before the awaits below, because the payment check can turn the checkout to confirmed
  // later in this same run.
  const bool wasConfirmed = confirmed();
  if (!usable()) {
    Future<void> bootstrapping = bootstrapDevice();
    co_await token.guard(bootstrapping);
    check();
  }
  const std::optional<QString> first = c_.device().provisionDeviceId;
  if (!usable() || !first) {
    holdUpgradeForCredentialRetry();
    co_return;
  }

  if (c_.customer().access.checkout == CheckoutPhase::awaitingCredential &&
      c_.checkPaymentConfirmation) {
    Future<void> checking = c_.checkPaymentConfirmation(*first);
    co_await token.guard(checking);
    check();
  }
  if (!mounted_) co_return;
  if (!confirmed() || !allows()) {
    holdUpgradeForCredentialRetry();
    co_return;
  }

  bool bootstrapped = false;
  // The payment check may have left the provision unusable, so enrolment is tried once more before
  // giving up.
  if (!usable()) {
    Future<void> bootstrapping = bootstrapDevice();
    co_await token.guard(bootstrapping);
    check();
    bootstrapped = true;
  }
  if (!mounted_) co_return;
  const std::optional<QString> second = c_.device().provisionDeviceId;
  if (!usable() || !second) {
    holdUpgradeForCredentialRetry();
    co_return;
  }

  // Reconciling is skipped only if this run saw the confirmation arrive and the provision stayed
  // the same. With an awaiting checkout, first d1 and second d1, nothing is reconciled; with
  // second d2, it is.
  if (wasConfirmed || bootstrapped || *second != *first) {
    Future<bool> reconciling = c_.reconcileProtectedConnection
                                   ? c_.reconcileProtectedConnection(*second)
                                   : Future<bool>::ready(false);
    const bool ok = co_await token.guard(reconciling);
    check();
    if (!ok) {
      holdUpgradeForCredentialRetry();
      co_return;
    }
  }

  if (!mounted_ || !usable() || !confirmed() || !allows()) co_return;
  check();
  if (c_.allowConnectionsAfterAuthentication) c_.allowConnectionsAfterAuthentication();
  Future<void> resuming = c_.resumeAfterConfirmedProfileMutation
                              ? c_.resumeAfterConfirmedProfileMutation(resumeAfterUpgrade_)
                              : Future<void>::ready();
  co_await token.guard(resuming);
  // Cleared only after the resume succeeded for the same account; a throw above leaves it set for
  // the next attempt.
  if (isCurrent(scope)) resumeAfterUpgrade_ = false;
}

}  // namespace nuvrel::app

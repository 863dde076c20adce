// The paid checkout of CustomerCubit: the start, its bounded confirmation, the cancel and the
// recovery after a restart.
#include <algorithm>

#include "client/auth/auth_failure.h"
#include "client/customer/customer_cubit_internal.h"

namespace nuvrel::app {

// ---------------------------------------------------------------------------------------
// Checkout.

bool CustomerCubit::hasPendingCheckout() const {
  // The expiry moment itself no longer counts: a session that expires at 12:00:00 is pending at
  // 11:59:59 and not at 12:00:00. A sessionless checkout has no time limit here.
  return sessionlessPending_ || (currentSession_ && currentSession_->expiresAt > now());
}

// Once this is published, checkPaymentConfirmation with a device id goes straight to reconciling
// the connection and does not poll for the payment again.
void CustomerCubit::requireCredentialRecovery() {
  change({.checkoutStatus = CustomerCheckoutStatus::awaitingCredential,
          .checkoutErrorCode = QStringLiteral("billing.credential_pending")});
}

void CustomerCubit::requireTunnelRecovery() {
  change({.status = CustomerAccessStatus::failed,
          .errorCode = QStringLiteral("tunnel.stop_unconfirmed"),
          .isUsageRefreshing = false});
}

// Only the flag changes and the polling goes on. The flag matters to retireBackgroundConfirmation,
// which leaves a foreground confirmation alone, so after this a cancel can take over instead of
// joining.
void CustomerCubit::checkoutReturned() {
  if (state().checkoutStatus != CustomerCheckoutStatus::confirming ||
      state().checkoutInBackground) {
    return;
  }
  recordBilling(QStringLiteral("checkoutReturned"));
  change({.checkoutInBackground = true});
}

// Callers check that active_ is empty first, because this overwrites the slot without waiting for
// an earlier operation.
Future<void> CustomerCubit::activate(std::function<Future<void>()> work) {
  const std::uint64_t id = ++operations_;
  std::function<Future<void>()> wrapped = [this, id, work = std::move(work)] {
    return runActive(id, work);
  };
  // Set first: an operation that completes without suspending has finished already.
  activeId_ = id;
  Future<void> operation = billingWork(std::move(wrapped));
  // If the work finished without suspending, runActive has already set activeId_ to 0. Storing its
  // future then would leave active_ set with nothing to clear it, and later checkouts would join a
  // finished operation.
  if (activeId_ == id) active_ = operation;
  return operation;
}

// Runs the work and then frees the slot, but only if the id still matches. An operation that was
// retired or abandoned meanwhile must not clear its successor.
Future<void> CustomerCubit::runActive(std::uint64_t id, std::function<Future<void>()> work) {
  const LifetimeToken alive = guard_.token();
  std::exception_ptr failure;
  try {
    Future<void> running = work();
    co_await alive.guard(running);
  } catch (const OwnerGoneError&) {
    // The cubit no longer exists here, so the finishing step, which uses its members, has to be
    // skipped.
    throw;
  } catch (...) {
    // Held back so that a failed operation also frees the slot. Otherwise one error would block
    // later checkouts.
    failure = std::current_exception();
  }
  // The finishing step runs before any waiter resumes, so a continuation sees it done.
  if (activeId_ == id) {
    active_.reset();
    activeId_ = 0;
    stopwatch_.reset();
    recordBilling(QStringLiteral("operationFinished"));
  }
  if (failure) std::rethrow_exception(failure);
}

// Needs active_ to be set. If the running operation has a continuation, the caller gets that one
// and so also waits for the confirmation that may follow. Otherwise it gets the bare operation.
Future<void> CustomerCubit::join() const {
  if (continuation_ && wrappedStartId_ == activeId_) return *continuation_;
  return *active_;
}

Future<void> CustomerCubit::withPaidCheckoutConfirmation(Future<void> operation,
                                                         std::optional<QString> deviceId) {
  // Must directly follow activate, while activeId_ still names this operation. If the operation
  // has already finished, the id is 0 and matches no running operation in join.
  wrappedStartId_ = activeId_;
  continuation_ = runContinuation(std::move(operation), std::move(deviceId));
  return *continuation_;
}

Future<void> CustomerCubit::runContinuation(Future<void> operation,
                                            std::optional<QString> deviceId) {
  const LifetimeToken alive = guard_.token();
  // The operation has to be over first. Its finishing step has freed active_ by then, so the
  // confirmation can start an operation of its own instead of finding the slot taken. A failure
  // here skips the confirmation.
  co_await alive.guard(operation);
  Future<void> confirmed = confirmCompletedCheckout(std::move(deviceId));
  co_await alive.guard(confirmed);
}

// Follows a start or cancel that the server answered with billing.checkout_completed. Any other
// outcome needs no further work. The remembered expiry is taken out even then, so that it cannot
// leak into a later attempt.
Future<void> CustomerCubit::confirmCompletedCheckout(std::optional<QString> deviceId) {
  const std::optional<QDateTime> serverExpiry = std::exchange(rememberedServerExpiry_, {});
  if (isClosed() || state().checkoutErrorCode != QStringLiteral("billing.checkout_completed")) {
    return Future<void>::ready();
  }
  // With a held session, the confirmation is tied to that session. With only the server's expiry,
  // recovery runs on it without reading the store. With neither, checkPaymentConfirmation falls
  // back to the stored marker.
  if (currentSession_ || !serverExpiry) return checkPaymentConfirmation(std::move(deviceId));
  return recoverTrialUpgradeAfterRestart(serverExpiry);
}

// Does nothing, and publishes nothing, without an entitlement or while the portal or a usage
// refresh runs. It also refuses while the recovery marker is unreadable, because an earlier
// checkout may still be pending.
Future<void> CustomerCubit::startTrialUpgrade(std::optional<QString> deviceId, CheckoutPlan plan) {
  if (!state().entitlement || portalFlight_ || usageFlight_ ||
      state().checkoutErrorCode == QStringLiteral("billing.recovery_unavailable")) {
    return Future<void>::ready();
  }
  // When the server reports a pending checkout, a background confirmation gives up its slot.
  // Otherwise the call below would join the polling and no new start would happen.
  if (state().billingSummary && state().billingSummary->pendingCheckout) {
    retireBackgroundConfirmation();
  }
  if (active_) return join();
  const std::uint64_t generation = checkoutGeneration_;
  beginBillingDiagnostics(QStringLiteral("checkoutRequested"));
  std::function<Future<void>()> work = [this, deviceId, generation, plan] {
    return runStart(deviceId, generation, plan);
  };
  Future<void> operation = activate(std::move(work));
  return withPaidCheckoutConfirmation(std::move(operation), std::move(deviceId));
}

// Refreshes billing, creates a session, stores its expiry, opens the page and polls for the
// payment, all as one operation, so active_ stays taken until the polling ends. Each step after an
// await first checks that the account has not been reset.
Future<void> CustomerCubit::runStart(std::optional<QString> deviceId, std::uint64_t generation,
                                     CheckoutPlan plan) {
  const LifetimeToken alive = guard_.token();
  change({.checkoutStatus = CustomerCheckoutStatus::launching,
          .checkoutPlan = plan,
          .clearCheckoutError = true});
  try {
    // The offer is judged on a fresh summary, since the plans and canCheckout in the state may be
    // outdated.
    Future<void> billing = refreshBilling();
    co_await alive.guard(billing);
    if (isCurrent(generation)) {
      const CustomerState& s = state();
      const bool offered =
          s.billingSummary &&
          std::any_of(s.billingSummary->plans.begin(), s.billingSummary->plans.end(),
                      [plan](const BillingPlan& p) { return p.checkoutPlan() == plan; });
      if (!s.billingPlatformAllowed || s.billingError || !s.billingSummary ||
          !s.billingSummary->canCheckout || !offered) {
        checkoutFailed(QStringLiteral("billing.unavailable"), generation);
      } else {
        std::function<Future<CustomerCheckoutSession>()> create = [this, plan] {
          return repository_.createCheckoutSession(plan);
        };
        Future<CustomerCheckoutSession> step =
            billingStep<CustomerCheckoutSession>(QStringLiteral("checkoutSession"), create);
        const CustomerCheckoutSession session = co_await alive.guard(step);
        if (isCurrent(generation)) {
          // Opening an expired session would be pointless, so the attempt fails before anything is
          // stored. The same boundary as in hasPendingCheckout applies.
          if (session.expiresAt <= now()) {
            checkoutFailed(QStringLiteral("billing.checkout_expired"), generation);
          } else {
            // Set before the store write and the browser launch, so hasPendingCheckout is already
            // true if either of them fails.
            currentSession_ = session;
            sessionlessPending_ = false;
            const CustomerState& current = state();
            // Must be read before the customer can pay. The usage period start is preferred, then
            // the entitlement's expiry, then its issue time. With usage starting on day 1 and an
            // entitlement expiring on day 8, the baseline is day 1. With none of them it stays
            // empty.
            paidPeriodBaseline_.reset();
            if (current.usage) {
              paidPeriodBaseline_ = current.usage->periodStart;
            } else if (current.entitlement && current.entitlement->expiresAt) {
              paidPeriodBaseline_ = current.entitlement->expiresAt;
            } else if (current.entitlement && current.entitlement->issuedAt) {
              paidPeriodBaseline_ = current.entitlement->issuedAt;
            }
            // Taken as 86400 seconds, or 24 hours, before the expiry: a session that expires
            // tomorrow at 10:00 gives today at 10:00.
            checkoutStartEstimate_ = session.expiresAt.addSecs(-86400);
            SecureAuthStore* store = &store_;
            const QDateTime expiry = session.expiresAt;
            // Captures the store and the expiry instead of the cubit, so the write needs none of
            // the cubit's members.
            std::function<Future<void>()> write = [store, expiry] {
              return store->writeCheckoutRecoveryExpiry(expiry);
            };
            Future<void> written = billingStep<void>(QStringLiteral("recoveryWrite"), write);
            // Written before the page opens, so that a restart during payment can find the
            // checkout. A failed write costs only that recovery, and the checkout goes on.
            try {
              co_await alive.guard(written);
            } catch (const OwnerGoneError&) {
              throw;
            } catch (...) {
            }
            if (isCurrent(generation)) {
              OpenLink open = options_.openCheckout;
              const QUrl url = session.url;
              std::function<Future<bool>()> launch = [open, url] { return open(url); };
              Future<bool> launched = billingStep<bool>(QStringLiteral("browserLaunch"), launch);
              const bool opened = co_await alive.guard(launched);
              // The session is kept, so hasPendingCheckout stays true and checkoutFailed leaves
              // the stored marker in place.
              if (!opened) {
                checkoutFailed(QStringLiteral("billing.checkout_cancelled"), generation);
              } else if (isCurrent(generation) && currentSession_ == session) {
                // Runs in the foreground with the session's own expiry as its deadline. It stays
                // so until checkoutReturned moves it to the background.
                Future<void> confirmed = confirm({session, session.expiresAt, deviceId, generation,
                                                  backgroundGeneration_, false});
                co_await alive.guard(confirmed);
              }
            }
          }
        }
      }
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (const CustomerFailure& failure) {
    // An earlier payment already went through, so this is pending and not failed. The code left in
    // the state is what makes confirmCompletedCheckout start a confirmation afterwards.
    if (failure.is("billing.checkout_completed")) {
      if (isCurrent(generation)) {
        // Has to happen before the billing refresh at the end, which may replace the summary that
        // holds the pending checkout.
        rememberPaidCheckoutExpiry();
        change({.checkoutStatus = CustomerCheckoutStatus::pending,
                .checkoutErrorCode = QStringLiteral("billing.checkout_completed")});
      }
    } else {
      checkoutFailed(QString::fromStdString(failure.code()), generation);
    }
  } catch (...) {
    checkoutFailed(QStringLiteral("billing.checkout_unavailable"), generation);
  }
  if (isCurrent(generation)) {
    // Runs after success and failure alike, so the summary reflects what the attempt changed on
    // the server.
    Future<void> billing = refreshBilling();
    co_await alive.guard(billing);
  }
}

void CustomerCubit::checkoutFailed(const QString& code, std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  change({.checkoutStatus = CustomerCheckoutStatus::failed, .checkoutErrorCode = code});
  // The marker goes only when nothing is pending. A failed session request with no earlier
  // checkout clears it, while a page that did not open keeps it because the session is still live.
  // The clear is not awaited.
  if (!hasPendingCheckout()) clearCheckoutRecoveryExpiry();
}

// Reset first, so a summary without a pending checkout leaves no expiry from an earlier attempt.
void CustomerCubit::rememberPaidCheckoutExpiry() {
  rememberedServerExpiry_.reset();
  const auto& summary = state().billingSummary;
  if (summary && summary->pendingCheckout) {
    rememberedServerExpiry_ = summary->pendingCheckout->expiresAt;
  }
}

// Covers memory only. Callers that end a checkout for good also call clearCheckoutRecoveryExpiry,
// or a restart would resume it.
void CustomerCubit::forgetCheckoutSession() {
  currentSession_.reset();
  sessionlessPending_ = false;
  paidPeriodBaseline_.reset();
  checkoutStartEstimate_.reset();
}

// Swallows every failure, so callers may drop the future. That includes OwnerGoneError, which is
// harmless here because no member is used after the await.
Future<void> CustomerCubit::clearCheckoutRecoveryExpiry() {
  const LifetimeToken alive = guard_.token();
  SecureAuthStore* store = &store_;
  std::function<Future<void>()> clear = [store] { return store->clearCheckoutRecoveryExpiry(); };
  Future<void> step = billingStep<void>(QStringLiteral("recoveryClear"), clear);
  try {
    co_await alive.guard(step);
  } catch (...) {
  }
}

// Builds on a default state, so fields not copied here, such as billingSummary, usageErrorCode and
// checkoutPlan, go back to their defaults. Add a line here for any new field that must survive a
// confirmation.
CustomerState CustomerCubit::confirmedAccountState(const CustomerEntitlement& entitlement,
                                                   const CustomerUsage& usage,
                                                   CustomerCheckoutStatus status,
                                                   std::optional<QString> code) const {
  CustomerState s;
  s.status = CustomerAccessStatus::ready;
  s.release = state().release;
  s.devices = state().devices;
  s.isDevicesRefreshing = state().isDevicesRefreshing;
  s.devicesErrorCode = state().devicesErrorCode;
  s.entitlement = entitlement;
  s.usage = usage;
  s.checkoutStatus = status;
  s.checkoutErrorCode = std::move(code);
  return s;
}

bool CustomerCubit::hasVerifiedPaidPeriod(const CustomerEntitlement& entitlement,
                                          const CustomerUsage& usage) const {
  return isVerifiedPaidPeriod(entitlement, usage, usesNativeRuntime_, paidPeriodBaseline_,
                              checkoutStartEstimate_);
}

// Stricter than isCurrent: the run must also not be retired and must still belong to the held
// session. A recovery has no session and skips that last comparison.
bool CustomerCubit::isCurrentConfirmation(const Confirmation& c) const {
  if (!isCurrent(c.generation) || c.background != backgroundGeneration_) return false;
  return !c.session || currentSession_ == c.session;
}

// Polls until the account shows a verified paid period, then settles as confirmed or
// awaitingCredential. If the polls or the time run out, it ends as pending, not failed, because
// the payment may still arrive. A run that is no longer current leaves without publishing.
Future<void> CustomerCubit::confirm(Confirmation c) {
  const LifetimeToken alive = guard_.token();
  if (!isCurrentConfirmation(c)) co_return;
  const bool wasAwaiting = state().checkoutStatus == CustomerCheckoutStatus::awaitingCredential;
  change({.checkoutStatus = CustomerCheckoutStatus::confirming,
          .checkoutInBackground = c.inBackground,
          .clearCheckoutError = true});
  std::optional<CustomerEntitlement> rememberedEntitlement;
  std::optional<QString> rememberedCode;
  for (int poll = 1; poll <= kConfirmationPolls; ++poll) {
    pollAttempt_ = poll;
    // The deadline is tested before each poll, so no request goes out at or after the expiry.
    if (!isCurrentConfirmation(c) || now() >= c.expiry) break;
    try {
      std::function<Future<CustomerEntitlement>()> readEntitlement = [this] {
        return repository_.entitlementForAccount();
      };
      Future<CustomerEntitlement> entitlementStep =
          billingStep<CustomerEntitlement>(QStringLiteral("pollEntitlement"), readEntitlement);
      const CustomerEntitlement entitlement = co_await alive.guard(entitlementStep);
      if (!isCurrentConfirmation(c)) co_return;
      // A newer entitlement replaces what an earlier poll remembered, so the final state never
      // rests on an outdated one.
      rememberedEntitlement.reset();
      rememberedCode.reset();
      std::function<Future<CustomerUsage>()> readUsage = [this] {
        return repository_.usageForAccount();
      };
      Future<CustomerUsage> usageStep =
          billingStep<CustomerUsage>(QStringLiteral("pollUsage"), readUsage);
      std::optional<CustomerUsage> usage;
      try {
        usage = co_await alive.guard(usageStep);
      } catch (const CustomerFailure& failure) {
        // Paid access is proven but its period cannot be checked without usage. It is remembered
        // for the final state, and the rethrow ends this poll so that the next can try again.
        if (entitlement.source == EntitlementSource::paid && isLive(entitlement)) {
          rememberedEntitlement = entitlement;
          rememberedCode = QString::fromStdString(failure.code());
        }
        throw;
      }
      if (!isCurrentConfirmation(c)) co_return;
      if (hasVerifiedPaidPeriod(entitlement, *usage)) {
        // With the native runtime the verified period is enough, and no device credential is
        // looked at.
        if (usesNativeRuntime_) {
          publish(confirmedAccountState(entitlement, *usage, CustomerCheckoutStatus::confirmed,
                                        std::nullopt));
          forgetCheckoutSession();
          Future<void> cleared = clearCheckoutRecoveryExpiry();
          co_await alive.guard(cleared);
          co_return;
        }
        // The payment is verified but there is no device to check. The session and the stored
        // marker are kept, so the credential step can be finished later.
        if (!c.deviceId) {
          publish(confirmedAccountState(entitlement, *usage,
                                        CustomerCheckoutStatus::awaitingCredential, std::nullopt));
          co_return;
        }
        const QString deviceId = *c.deviceId;
        std::function<Future<CredentialState>()> readCredential = [this, deviceId] {
          return repository_.credentialStateForDevice(deviceId);
        };
        Future<CredentialState> credentialStep =
            billingStep<CredentialState>(QStringLiteral("pollCredential"), readCredential);
        const CredentialState credential = co_await alive.guard(credentialStep);
        if (!isCurrentConfirmation(c)) co_return;
        // Both must hold. An acknowledged command of another kind, or an ensure that is not
        // acknowledged yet, does not prove that the device can use the paid access.
        if (credential.operation != CredentialOperation::ensure ||
            credential.status != CredentialCommandStatus::acknowledged) {
          publish(confirmedAccountState(
              entitlement, *usage, CustomerCheckoutStatus::awaitingCredential,
              wasAwaiting ? std::optional(QStringLiteral("billing.credential_pending"))
                          : std::nullopt));
          co_return;
        }
        std::function<Future<std::exception_ptr>()> readDevices = [this] {
          return requestDevices(false);
        };
        Future<std::exception_ptr> devicesStep =
            billingStep<std::exception_ptr>(QStringLiteral("pollDevices"), readDevices);
        const std::exception_ptr devicesFailure = co_await alive.guard(devicesStep);
        // The device list is secondary here, so an unavailable service or an invalid response does
        // not hold up the confirmation. Other auth or customer failures are rethrown to the outer
        // handler and end this poll.
        if (devicesFailure) {
          try {
            std::rethrow_exception(devicesFailure);
          } catch (const AuthFailure& failure) {
            if (!failure.is("auth.unavailable")) throw;
          } catch (const CustomerFailure& failure) {
            if (!failure.is("customer.unavailable") && !failure.is("customer.response_invalid"))
              throw;
          } catch (...) {
          }
        }
        if (!isCurrentConfirmation(c)) co_return;
        publish(confirmedAccountState(entitlement, *usage, CustomerCheckoutStatus::confirmed,
                                      std::nullopt));
        // Cleared only on full confirmation. From here hasPendingCheckout is false and a restart
        // finds no marker to resume.
        forgetCheckoutSession();
        Future<void> cleared = clearCheckoutRecoveryExpiry();
        co_await alive.guard(cleared);
        co_return;
      }
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      // A failed poll ends only that poll.
    }
    if (!isCurrentConfirmation(c)) co_return;
    // No pause follows the last poll, since nothing would come after it.
    if (poll < kConfirmationPolls) {
      const milliseconds left{now().msecsTo(c.expiry)};
      // The pause never runs past the expiry. With 700 ms left it waits 700 ms instead of 2000,
      // and the check at the top of the loop then ends the polling.
      const milliseconds wait = std::min(kConfirmationPause, left);
      if (wait <= milliseconds::zero()) break;
      Future<void> paused = billingWait(wait);
      co_await alive.guard(paused);
    }
  }
  if (!isCurrentConfirmation(c)) co_return;
  recordBilling(now() >= c.expiry ? QStringLiteral("pollExpired") : QStringLiteral("pollExhausted"),
                QStringLiteral("billing.confirmation_pending"));
  CustomerState next =
      state().copyWith({.checkoutStatus = CustomerCheckoutStatus::pending,
                        .checkoutErrorCode = QStringLiteral("billing.confirmation_pending")});
  // The last successful entitlement read showed live paid access, so it is published even though
  // the period was not verified. Usage is emptied and its failure code shown, because the old
  // figures belong to an unverified period.
  if (rememberedEntitlement) {
    next.status = CustomerAccessStatus::ready;
    next.entitlement = rememberedEntitlement;
    next.usage.reset();
    next.usageErrorCode = rememberedCode;
  }
  publish(std::move(next));
}

// Picks the shortest way left. A verified payment that waits for its credential only needs the
// device reconciled, a missing session leads to recovery, and a held session is polled again in
// the background.
Future<void> CustomerCubit::checkPaymentConfirmation(std::optional<QString> deviceId) {
  const CustomerState& s = state();
  if (s.checkoutStatus == CustomerCheckoutStatus::awaitingCredential && deviceId) {
    if (!active_) return confirmRecoveredPaidAccess(deviceId);
    return afterActive(*active_, *deviceId);
  }
  if (!currentSession_ && s.entitlement) return recoverTrialUpgradeAfterRestart();
  // An operation that is already running covers the check, so the caller gets a finished future at
  // once and does not wait for it.
  if (!currentSession_ || active_) return Future<void>::ready();
  const std::uint64_t generation = checkoutGeneration_;
  beginBillingDiagnostics(QStringLiteral("checkoutRequested"));
  const Confirmation confirmation{currentSession_, currentSession_->expiresAt, deviceId,
                                  generation,      backgroundGeneration_,      true};
  std::function<Future<void>()> work = [this, confirmation] { return confirm(confirmation); };
  return activate(std::move(work));
}

// Asks for the status again after the wait, because the operation may have confirmed the checkout
// itself or moved it elsewhere.
Future<void> CustomerCubit::afterActive(Future<void> active, QString deviceId) {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(active);
  if (state().checkoutStatus == CustomerCheckoutStatus::awaitingCredential) {
    Future<void> recovered = confirmRecoveredPaidAccess(deviceId);
    co_await alive.guard(recovered);
  }
}

Future<void> CustomerCubit::confirmRecoveredPaidAccess(std::optional<QString> deviceId) {
  if (active_) return *active_;
  const std::uint64_t generation = checkoutGeneration_;
  const QString id = deviceId.value_or(QString());
  std::function<Future<void>()> work = [this, id, generation] {
    return runRecoveredPaidAccess(id, generation);
  };
  return activate(std::move(work));
}

// Does not poll for the payment, which was verified before awaitingCredential was published. If
// the device cannot be reconciled, the state stays as it is and a later call can retry.
Future<void> CustomerCubit::runRecoveredPaidAccess(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  Future<bool> reconciled = reconcileProtectedConnection(deviceId);
  const bool ok = co_await alive.guard(reconciled);
  // The status is checked again because another call may have changed it during the await, and
  // this must not confirm a checkout that has moved on.
  if (ok && isCurrent(generation) &&
      state().checkoutStatus == CustomerCheckoutStatus::awaitingCredential) {
    change({.checkoutStatus = CustomerCheckoutStatus::confirmed, .clearCheckoutError = true});
    forgetCheckoutSession();
    Future<void> cleared = clearCheckoutRecoveryExpiry();
    co_await alive.guard(cleared);
  }
}

Future<void> CustomerCubit::cancelPendingCheckout(std::optional<QString> deviceId) {
  if (!state().entitlement || portalFlight_ || usageFlight_) return Future<void>::ready();
  // Must come before the active_ check. A background confirmation would otherwise be joined, and
  // the cancel would wait for its polling without cancelling anything. A foreground one is still
  // joined.
  retireBackgroundConfirmation();
  if (active_) return join();
  const std::uint64_t generation = checkoutGeneration_;
  beginBillingDiagnostics(QStringLiteral("checkoutRequested"));
  std::function<Future<void>()> work = [this, generation] { return runCancel(generation); };
  Future<void> operation = activate(std::move(work));
  return withPaidCheckoutConfirmation(std::move(operation), std::move(deviceId));
}

Future<void> CustomerCubit::runCancel(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  change({.checkoutCancelling = true, .clearCheckoutError = true});
  try {
    // Thrown into the handler below, so a repository without billing ends like a refused cancel,
    // with checkoutCancelling reset.
    if (billing_ == nullptr) throw CustomerFailure("billing.unavailable");
    CustomerBillingRepository* billing = billing_;
    std::function<Future<void>()> cancel = [billing] { return billing->cancelCheckoutSession(); };
    Future<void> step = billingStep<void>(QStringLiteral("checkoutSession"), cancel);
    co_await alive.guard(step);
    if (isCurrent(generation)) {
      // The session is forgotten only after the server accepted the cancel. If the request fails,
      // the checkout still counts as pending and can be confirmed or cancelled again.
      forgetCheckoutSession();
      Future<void> cleared = clearCheckoutRecoveryExpiry();
      co_await alive.guard(cleared);
      if (isCurrent(generation)) {
        change({.checkoutStatus = CustomerCheckoutStatus::idle,
                .checkoutCancelling = false,
                .clearCheckoutError = true});
      }
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    if (isCurrent(generation)) {
      checkoutNotCancelled(
          customerCode(std::current_exception(), "billing.checkout_cancel_failed"));
    }
  }
  if (isCurrent(generation)) {
    Future<void> billing = refreshBilling();
    co_await alive.guard(billing);
  }
}

// A checkout that was paid before the cancel arrived becomes pending, and the continuation then
// confirms it. Every other code is shown as billing.checkout_cancel_failed.
void CustomerCubit::checkoutNotCancelled(const QString& code) {
  if (code == QLatin1String("billing.checkout_completed")) {
    rememberPaidCheckoutExpiry();
    change({.checkoutStatus = CustomerCheckoutStatus::pending,
            .checkoutErrorCode = code,
            .checkoutCancelling = false});
  } else {
    change({.checkoutStatus = CustomerCheckoutStatus::failed,
            .checkoutErrorCode = QStringLiteral("billing.checkout_cancel_failed"),
            .checkoutCancelling = false});
  }
}

// Frees the slot held by background polling so that a new start or cancel can run at once. Returns
// false and changes nothing if no such polling is shown in the state.
bool CustomerCubit::retireBackgroundConfirmation() {
  if (state().checkoutStatus != CustomerCheckoutStatus::confirming ||
      !state().checkoutInBackground) {
    return false;
  }
  recordBilling(QStringLiteral("backgroundConfirmationRetired"));
  // The polling coroutine is not stopped here. It sees the changed counter at its next check and
  // leaves without publishing.
  ++backgroundGeneration_;
  // A recovery has no session to show that a checkout is open, so the flag keeps
  // hasPendingCheckout true after its polling is gone.
  if (!currentSession_) sessionlessPending_ = true;
  active_.reset();
  activeId_ = 0;
  wrappedStartId_ = 0;
  continuation_.reset();
  return true;
}

// Resumes a checkout begun before a restart. The expiry comes from the caller if the server gave
// one, otherwise from the stored marker. Calls that rely on the marker share one flight.
Future<void> CustomerCubit::recoverTrialUpgradeAfterRestart(std::optional<QDateTime> serverExpiry) {
  if (!state().entitlement) return Future<void>::ready();
  if (active_) return join();
  if (!serverExpiry && recoveryFlight_) return *recoveryFlight_;
  beginBillingDiagnostics(QStringLiteral("recoveryRequested"));
  // Taken before the next line overwrites these fields with confirming.
  const PreviousCheckout previous{state().checkoutStatus, state().checkoutErrorCode,
                                  state().checkoutInBackground};
  change({.checkoutStatus = CustomerCheckoutStatus::confirming, .checkoutInBackground = true});
  const std::uint64_t generation = checkoutGeneration_;
  std::function<Future<void>()> work = [this, generation, serverExpiry, previous] {
    return runRecovery(generation, serverExpiry, previous);
  };
  Future<void> operation = activate(std::move(work));
  // A run with the server's expiry is not put in recoveryFlight_, so a later marker recovery
  // cannot be handed its result.
  if (!serverExpiry) {
    return keepFlight(this, recoveryFlight_, recoveryFlightId_, ++flightIds_, operation,
                      guard_.token());
  }
  return operation;
}

Future<void> CustomerCubit::runRecovery(std::uint64_t generation,
                                        std::optional<QDateTime> serverExpiry,
                                        PreviousCheckout previous) {
  const LifetimeToken alive = guard_.token();
  std::optional<QDateTime> expiry = serverExpiry;
  if (!expiry) {
    SecureAuthStore* store = &store_;
    std::function<Future<std::optional<QDateTime>>()> read = [store] {
      return store->readCheckoutRecoveryExpiry();
    };
    Future<std::optional<QDateTime>> step =
        billingStep<std::optional<QDateTime>>(QStringLiteral("recoveryRead"), read);
    try {
      expiry = co_await alive.guard(step);
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      // An unreadable marker is not treated as a missing one. The code set here makes
      // startTrialUpgrade refuse until a later read succeeds, which avoids starting a second
      // checkout beside an unknown first.
      if (isCurrent(generation)) {
        change({.checkoutStatus = CustomerCheckoutStatus::failed,
                .checkoutErrorCode = QStringLiteral("billing.recovery_unavailable")});
      }
      co_return;
    }
  }
  // A marker for 10:00 read at 10:05 is expired and gets cleared, while a missing one needs no
  // clearing. In both cases there is nothing to confirm, and the status shown before the recovery
  // returns.
  if (!expiry || *expiry <= now()) {
    recordBilling(expiry ? QStringLiteral("recoveryExpired") : QStringLiteral("recoveryMissing"));
    if (expiry) {
      Future<void> cleared = clearCheckoutRecoveryExpiry();
      co_await alive.guard(cleared);
    }
    if (!isCurrent(generation)) co_return;
    // A marker read that worked unblocks a new checkout.
    if (previous.code == QStringLiteral("billing.recovery_unavailable")) {
      change({.checkoutStatus = CustomerCheckoutStatus::idle,
              .checkoutInBackground = false,
              .clearCheckoutError = true});
    } else {
      // Assigned field by field so that an empty previous code also replaces the current one.
      CustomerState next = state();
      next.checkoutStatus = previous.status;
      next.checkoutErrorCode = previous.code;
      next.checkoutInBackground = previous.inBackground;
      publish(std::move(next));
    }
    co_return;
  }
  // Marks the checkout as pending before polling, as no session can show it. If the polling ends
  // unconfirmed, the flag stays set.
  sessionlessPending_ = true;
  // Nothing is known here about the account before the payment, so bounds from an earlier attempt
  // must not take part in the check.
  paidPeriodBaseline_.reset();
  checkoutStartEstimate_.reset();
  Future<void> confirmed =
      confirm({std::nullopt, *expiry, std::nullopt, generation, backgroundGeneration_, true});
  co_await alive.guard(confirmed);
}

}  // namespace nuvrel::app

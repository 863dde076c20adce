/*
 * Publishes state changes, records the diagnostics of billing attempts and resets the cubit when
 * the account changes or signs out. Partial changes made with change() pass through publish, which
 * applies the closed and pending failure rules and then records an event if a billing field moved.
 * billingWork ties the steps of an operation to one attempt id, which recordBilling also puts on
 * its events. Both resets call abandonAccountWork, whose raised generations make suspended
 * checkout work stop publishing when it resumes.
 */
#include "client/customer/customer_cubit.h"

#include <algorithm>

#include "client/customer/customer_cubit_internal.h"

namespace nuvrel::app {

CustomerCubit::CustomerCubit(SecureAuthStore& secureStore, CustomerRepositoryContract& repository,
                             StagingTrialClaimEligibility stagingTrialEligibility,
                             bool usesNativeRuntime, Options options, Scheduler& scheduler,
                             ConnectionEvents& events, UtcClock clock)
    : Cubit(CustomerState{}),
      store_(secureStore),
      repository_(repository),
      billing_(dynamic_cast<CustomerBillingRepository*>(&repository)),
      customerRepository_(dynamic_cast<CustomerRepository*>(&repository)),
      stagingTrialEligible_(stagingTrialEligibility.isEligible()),
      usesNativeRuntime_(usesNativeRuntime),
      options_(std::move(options)),
      scheduler_(scheduler),
      events_(events),
      clock_(std::move(clock)) {}

// ---------------------------------------------------------------------------------------
// Publishing and diagnostics.

void CustomerCubit::publish(CustomerState next) {
  if (isClosed()) return;
  // While pendingFailure_ is set, a ready state goes out as failed with that code, so a refresh or
  // a confirmed checkout cannot hide the failure. Other statuses pass unchanged.
  if (pendingFailure_ && next.status == CustomerAccessStatus::ready) {
    next.status = CustomerAccessStatus::failed;
    next.errorCode = pendingFailure_;
  }
  const CustomerState& previous = state();
  const bool billingChanged = next.checkoutStatus != previous.checkoutStatus ||
                              next.checkoutErrorCode != previous.checkoutErrorCode ||
                              next.billingRefreshing != previous.billingRefreshing ||
                              next.billingError != previous.billingError ||
                              next.portalBusy != previous.portalBusy;
  // Only the move into one of these two statuses counts. Publishing awaitingCredential twice in a
  // row raises confirmations_ once.
  if (next.checkoutStatus != previous.checkoutStatus &&
      (next.checkoutStatus == CustomerCheckoutStatus::confirmed ||
       next.checkoutStatus == CustomerCheckoutStatus::awaitingCredential)) {
    ++confirmations_;
  }
  emit(std::move(next));
  // Recorded after emit because recordBilling reads state() and must describe the new values, not
  // the previous ones.
  if (billingChanged) {
    const CustomerState& s = state();
    recordBilling(
        QStringLiteral("stateChanged"),
        s.checkoutErrorCode.value_or(s.billingError ? QStringLiteral("billing.unavailable")
                                                    : QStringLiteral("ok")));
  }
}

void CustomerCubit::recordBilling(const QString& phase, const QString& code, const QString& outcome,
                                  std::optional<std::int64_t> durationMs,
                                  std::optional<bool> recoveryPresent) {
  const CustomerState& s = state();
  EventValues values;
  values.billingPhase = phase;
  values.outcome = outcome;
  values.attemptId = billingAttemptId_;
  values.observationGeneration = observationGeneration_;
  values.checkoutStatus = nameOf(s.checkoutStatus);
  if (s.checkoutPlan) {
    values.checkoutPlan = *s.checkoutPlan == CheckoutPlan::monthly ? QStringLiteral("monthly")
                                                                   : QStringLiteral("annual");
  }
  values.billingBusy = s.billingRefreshing || s.portalBusy || s.checkoutCancelling;
  values.checkoutBusy = s.checkoutStatus == CustomerCheckoutStatus::launching ||
                        s.checkoutStatus == CustomerCheckoutStatus::confirming ||
                        s.checkoutCancelling;
  values.billingRefreshing = s.billingRefreshing;
  values.portalBusy = s.portalBusy;
  values.checkoutInFlight = active_.has_value();
  values.billingInFlight = billingFlight_.has_value();
  values.pendingCheckout = hasPendingCheckout();
  values.recoveryPresent = recoveryPresent;
  values.pollAttempt = pollAttempt_;
  values.pollLimit = kConfirmationPolls;
  // The elapsed time is held between 0 and 600000 ms, so an attempt that has run for 15 minutes
  // (900000 ms) reports 600000. With no stopwatch the value is left out.
  if (stopwatch_) {
    values.checkoutElapsedMs = std::clamp<std::int64_t>(
        std::chrono::duration_cast<milliseconds>(scheduler_.now() - *stopwatch_).count(), 0,
        600000);
  }
  events_.record(DiagnosticStage::kBilling, code, durationMs.value_or(0), values);
}

// Call before activate, so that billingWork picks up the new attempt id and observation generation
// instead of those of the previous attempt.
void CustomerCubit::beginBillingDiagnostics(const QString& phase) {
  observationGeneration_ = events_.generation();
  billingAttemptId_ = ConnectionEvents::newId();
  stopwatch_ = scheduler_.now();
  pollAttempt_ = 0;
  recordBilling(phase, QStringLiteral("ok"), QStringLiteral("started"));
}

void CustomerCubit::dropBillingDiagnostics() {
  stopwatch_.reset();
  billingAttemptId_.reset();
  pollAttempt_ = 0;
  observationGeneration_.reset();
}

Future<void> CustomerCubit::billingWork(std::function<Future<void>()> work) {
  // Work started inside a billing attempt, such as a step of a running checkout, stays in that
  // attempt. Wrapping it again would open a nested one.
  if (ConnectionEvents::currentAction() == QStringLiteral("billing")) return work();
  if (!billingAttemptId_) billingAttemptId_ = ConnectionEvents::newId();
  return events_.withAttempt(*billingAttemptId_, QStringLiteral("billing"), std::move(work),
                             observationGeneration_);
}

Future<void> CustomerCubit::billingWait(milliseconds duration) {
  std::function<Future<void>()> wait = [this, duration] { return scheduler_.delay(duration); };
  return billingStep<void>(QStringLiteral("pollWait"), std::move(wait));
}

void CustomerCubit::recordAccount(const QString& outcome, const QString& code,
                                  const EventValues& extra, std::int64_t observationGeneration) {
  EventValues values = extra;
  values.operation = QStringLiteral("accountRefresh");
  values.outcome = outcome;
  values.observationGeneration = observationGeneration;
  // At the start there is no duration yet, so the 0 passed to record is marked as not measured.
  if (outcome == QLatin1String("started")) values.durationMeasured = false;
  events_.record(DiagnosticStage::kAccount, code, 0, values);
}

// ---------------------------------------------------------------------------------------
// Resets.

// What both resets give up: the account's billing work in flight and its diagnostics.
void CustomerCubit::abandonAccountWork() {
  dropBillingDiagnostics();
  // Suspended work holds the generation it started with, so isCurrent turns false for it. Clearing
  // activeId_ below also keeps its finishing step in runActive from touching a later operation.
  ++checkoutGeneration_;
  ++removalGeneration_;
  trialIneligible_ = false;
  accountInvalidated_ = true;
  subscriptionFlight_.reset();
  billingFlight_.reset();
  portalFlight_.reset();
  active_.reset();
  activeId_ = 0;
  continuation_.reset();
  if (customerRepository_) {
    customerRepository_->resetBillingAccount();
    customerRepository_->completePortalAction();
  }
}

void CustomerCubit::invalidateBillingAccount() {
  retireDeviceReads();
  // Must come before abandonAccountWork, which clears the attempt id and the in-flight slots that
  // this event reports.
  recordBilling(QStringLiteral("accountInvalidated"));
  abandonAccountWork();
  // Only the session in memory goes. The stored recovery expiry stays, unlike in
  // completeSecureSignOut, so a later recovery can still read it.
  currentSession_.reset();
  sessionlessPending_ = false;
  CustomerState next = state();
  next.devices.clear();
  next.revokingDeviceId.reset();
  next.deviceRemovalErrorCodes.clear();
  next.isDevicesRefreshing = false;
  next.devicesErrorCode.reset();
  next.billingPlatformAllowed = false;
  next.billingError = true;
  next.billingRefreshing = false;
  next.portalBusy = false;
  next.portalError = false;
  publish(std::move(next));
}

void CustomerCubit::completeSecureSignOut() {
  retireDeviceReads();
  abandonAccountWork();
  claimFlight_.reset();
  usageFlight_.reset();
  recoveryFlight_.reset();
  if (customerRepository_) customerRepository_->clearPendingStagingTrialClaim();
  forgetCheckoutSession();
  // Started but not awaited. The coroutine swallows its own failures, so a store error cannot stop
  // the sign-out.
  clearCheckoutRecoveryExpiry();
  // Emitted directly, past publish, so the blank state raises no confirmation count and no billing
  // event.
  emit(CustomerState{});
}

void CustomerCubit::close() { Cubit::close(); }

}  // namespace nuvrel::app

#include "client/customer/customer_cubit.h"

#include <algorithm>

#include "base/async/timeout.h"
#include "client/auth/auth_failure.h"
#include "client/customer/customer_failure.h"
#include "client/infrastructure/device_failure.h"

namespace nuvrel::app {

namespace {

using std::chrono::milliseconds;

bool isLive(const CustomerEntitlement& e) {
  return e.state == EntitlementState::enabled || e.state == EntitlementState::grace;
}

bool isRemoving(const CredentialState& c) {
  return c.operation == CredentialOperation::remove &&
         (c.status == CredentialCommandStatus::pending ||
          c.status == CredentialCommandStatus::processing);
}

// The code a failure shows: a CustomerFailure's own, else `fallback`.
QString customerCode(const std::exception_ptr& failure, const char* fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const CustomerFailure& f) {
    return QString::fromStdString(f.code());
  } catch (...) {
  }
  return QString::fromLatin1(fallback);
}

QString eventCode(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TimeoutError&) {
    return QStringLiteral("diagnostic.timeout");
  } catch (const Failure& f) {
    return QString::fromStdString(f.code());
  } catch (...) {
  }
  return QStringLiteral("unknown");
}

// Status and reason from the release gate and the entitlement.
std::pair<CustomerAccessStatus, std::optional<CustomerBlockReason>> derive(
    const CustomerRelease& release, bool trialIneligible,
    const std::optional<CustomerEntitlement>& entitlement) {
  if (release.maintenance.active) {
    return {CustomerAccessStatus::blocked, CustomerBlockReason::maintenance};
  }
  if (release.compatibility == ReleaseCompatibility::upgradeRequired) {
    return {CustomerAccessStatus::blocked, CustomerBlockReason::upgradeRequired};
  }
  if (trialIneligible) return {CustomerAccessStatus::blocked, CustomerBlockReason::entitlement};
  if (entitlement && isLive(*entitlement)) return {CustomerAccessStatus::ready, std::nullopt};
  return {CustomerAccessStatus::blocked, CustomerBlockReason::entitlement};
}

// A re-read entitlement decides a ready or entitlement-blocked status; any other status (and
// the block reason of a ready one) stays.
void applyEntitlementStatus(CustomerState& state, const CustomerEntitlement& entitlement) {
  const bool entitlementBlocked = state.status == CustomerAccessStatus::blocked &&
                                  state.blockReason == CustomerBlockReason::entitlement;
  if (state.status != CustomerAccessStatus::ready && !entitlementBlocked) return;
  if (isLive(entitlement)) {
    state.status = CustomerAccessStatus::ready;
  } else {
    state.status = CustomerAccessStatus::blocked;
    state.blockReason = CustomerBlockReason::entitlement;
  }
}

// Keeps `work` in `slot` until it ends (unless a newer flight took the slot).
template <class Owner>
Future<void> keepFlight(Owner* owner, std::optional<Future<void>>& slot, std::uint64_t& slotId,
                        std::uint64_t id, Future<void> work, LifetimeToken alive,
                        std::function<void()> onEnd = {}) {
  (void)owner;
  if (work.isReady()) {
    if (onEnd) onEnd();
    return work;
  }
  slot = work;
  slotId = id;
  work.then([&slot, &slotId, id, alive, onEnd](const Future<void>&) {
    if (!alive.isAlive() || slotId != id) return;
    slot.reset();
    slotId = 0;
    if (onEnd) onEnd();
  });
  return work;
}

}  // namespace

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
  if (next.checkoutStatus != previous.checkoutStatus &&
      (next.checkoutStatus == CustomerCheckoutStatus::confirmed ||
       next.checkoutStatus == CustomerCheckoutStatus::awaitingCredential)) {
    ++confirmations_;
  }
  emit(std::move(next));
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
  if (stopwatch_) {
    values.checkoutElapsedMs = std::clamp<std::int64_t>(
        std::chrono::duration_cast<milliseconds>(scheduler_.now() - *stopwatch_).count(), 0,
        600000);
  }
  events_.record(DiagnosticStage::kBilling, code, durationMs.value_or(0), values);
}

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
  if (ConnectionEvents::currentAction() == QStringLiteral("billing")) return work();
  if (!billingAttemptId_) billingAttemptId_ = ConnectionEvents::newId();
  return events_.withAttempt(*billingAttemptId_, QStringLiteral("billing"), std::move(work),
                             observationGeneration_);
}

template <class T>
Future<T> CustomerCubit::billingStep(QString phase, std::function<Future<T>()> work) {
  const LifetimeToken alive = guard_.token();
  const std::uint64_t generation = checkoutGeneration_;
  recordBilling(phase, QStringLiteral("ok"), QStringLiteral("started"));
  const auto started = scheduler_.now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<milliseconds>(scheduler_.now() - started).count();
  };
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  try {
    Future<T> running = work();
    if constexpr (std::is_void_v<T>) {
      co_await alive.guard(running);
      result = true;
    } else {
      result.emplace(co_await alive.guard(running));
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    recordBilling(phase, eventCode(failure), QStringLiteral("failed"), elapsed());
    std::rethrow_exception(failure);
  }
  if (generation == checkoutGeneration_) {
    bool succeeded = true;
    if constexpr (std::is_same_v<T, bool>) succeeded = *result;
    recordBilling(phase, QStringLiteral("ok"),
                  succeeded ? QStringLiteral("succeeded") : QStringLiteral("failed"), elapsed());
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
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
  if (outcome == QLatin1String("started")) values.durationMeasured = false;
  events_.record(DiagnosticStage::kAccount, code, 0, values);
}

// ---------------------------------------------------------------------------------------
// Account, billing, usage and subscription refreshes.

Future<void> CustomerCubit::refresh() {
  const std::uint64_t generation = checkoutGeneration_;
  const std::uint64_t confirmations = confirmations_;
  accountInvalidated_ = false;
  const std::int64_t observation = events_.generation();
  std::function<Future<void>()> body = [this, generation, confirmations, observation] {
    return runRefresh(generation, confirmations, observation);
  };
  return events_.withAttempt(ConnectionEvents::newId(), QStringLiteral("account"), std::move(body),
                             observation);
}

Future<void> CustomerCubit::runRefresh(std::uint64_t generation, std::uint64_t confirmations,
                                       std::int64_t observation) {
  const LifetimeToken alive = guard_.token();
  recordAccount(QStringLiteral("started"), QStringLiteral("ok"), {}, observation);
  change({.status = CustomerAccessStatus::loading});

  CustomerRelease release;
  std::optional<CustomerEntitlement> entitlement;
  bool ineligible = false;
  try {
    Future<CustomerRelease> releaseRead = repository_.releaseControl();
    release = co_await alive.guard(releaseRead);
    try {
      Future<CustomerEntitlement> entitlementRead = repository_.entitlementForAccount();
      entitlement = co_await alive.guard(entitlementRead);
    } catch (const CustomerFailure& failure) {
      if (!failure.is("free_access.ineligible")) throw;
      ineligible = true;
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (const Failure& failure) {
    const bool known = dynamic_cast<const CustomerFailure*>(&failure) ||
                       dynamic_cast<const DeviceFailure*>(&failure) ||
                       dynamic_cast<const AuthFailure*>(&failure);
    if (!known) {
      recordAccount(QStringLiteral("failed"), QStringLiteral("unknown"), {}, observation);
      throw;
    }
    QString code = QStringLiteral("customer.unavailable");
    if (dynamic_cast<const CustomerFailure*>(&failure) ||
        failure.code() == "authentication.required") {
      code = QString::fromStdString(failure.code());
    }
    if (isCurrent(generation)) change({.status = CustomerAccessStatus::failed, .errorCode = code});
    recordAccount(QStringLiteral("failed"), code, {}, observation);
    co_return;
  }

  std::optional<CustomerUsage> usage;
  std::optional<QString> usageError;
  if (entitlement && !entitlement->isExactNoEntitlement()) {
    try {
      Future<CustomerUsage> usageRead = repository_.usageForAccount();
      usage = co_await alive.guard(usageRead);
    } catch (const OwnerGoneError&) {
      throw;
    } catch (const CustomerFailure& failure) {
      usageError = QString::fromStdString(failure.code());
    } catch (...) {
      usageError = QStringLiteral("customer.unavailable");
    }
  }
  trialIneligible_ = ineligible;
  const bool offered =
      stagingTrialEligible_ && !ineligible && (!entitlement || entitlement->isExactNoEntitlement());

  Future<std::exception_ptr> devicesRead = requestDevices(true);
  const std::exception_ptr devicesFailure = co_await alive.guard(devicesRead);
  if (devicesFailure) {
    pendingFailure_ = customerCode(devicesFailure, "customer.unavailable");
  } else {
    pendingFailure_.reset();
  }
  if (!isCurrent(generation)) co_return;

  // A checkout confirmation published a newer account meanwhile: keep it.
  const bool superseded = confirmations_ != confirmations;
  if (superseded) {
    entitlement = state().entitlement;
    usage = state().usage;
    usageError = state().usageErrorCode;
    ineligible = false;
  }
  CustomerState next = state();
  std::tie(next.status, next.blockReason) = derive(release, ineligible, entitlement);
  next.release = release;
  next.entitlement = entitlement;
  next.usage = usage;
  next.usageErrorCode = usageError;
  next.stagingClaimOffered = offered;
  next.errorCode =
      ineligible ? std::optional(QStringLiteral("free_access.ineligible")) : std::nullopt;
  publish(std::move(next));

  const CustomerState& s = state();
  EventValues values;
  values.customerStatus = nameOf(s.status);
  if (s.blockReason) values.blockReason = nameOf(*s.blockReason);
  if (s.entitlement) {
    values.entitlementSource = wireText(s.entitlement->source);
    values.entitlementState = wireText(s.entitlement->state);
  }
  values.usageState = s.usage ? wireText(s.usage->state) : QStringLiteral("unavailable");
  recordAccount(superseded ? QStringLiteral("superseded") : QStringLiteral("succeeded"),
                QStringLiteral("ok"), values, observation);
}

Future<void> CustomerCubit::refreshBilling() {
  if (billingFlight_) return *billingFlight_;
  if (!state().entitlement || accountInvalidated_ || isClosed()) return Future<void>::ready();
  const std::uint64_t generation = checkoutGeneration_;
  std::function<Future<void>()> work = [this, generation] { return runBillingRefresh(generation); };
  return keepFlight(this, billingFlight_, billingFlightId_, ++flightIds_, billingWork(work),
                    guard_.token());
}

Future<void> CustomerCubit::runBillingRefresh(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  change({.billingRefreshing = true});
  try {
    CustomerBillingRepository* billing = billing_;
    std::function<Future<BillingSummary>()> read = [billing] {
      if (billing == nullptr) {
        return Future<BillingSummary>::failed(CustomerFailure("billing.unavailable"));
      }
      return billing->billingSummaryForAccount();
    };
    Future<BillingSummary> step =
        billingStep<BillingSummary>(QStringLiteral("billingSummary"), read);
    const BillingSummary summary = co_await alive.guard(step);
    if (isCurrent(generation)) {
      change({.billingSummary = summary,
              .billingRefreshing = false,
              .billingError = false,
              .billingPlatformAllowed =
                  summary.environment != QLatin1String("disabled") &&
                  summary.reason != QStringLiteral("billing.platform_not_allowed")});
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    if (isCurrent(generation)) {
      change({.billingRefreshing = false, .billingError = true, .billingPlatformAllowed = false});
    }
  }
}

Future<void> CustomerCubit::refreshUsage(bool refreshEntitlement) {
  if (usageFlight_) return *usageFlight_;
  const CustomerState& s = state();
  const bool endedBlocked = s.status == CustomerAccessStatus::blocked && s.entitlement &&
                            s.entitlement->state == EntitlementState::ended &&
                            (s.entitlement->source == EntitlementSource::paid ||
                             s.entitlement->source == EntitlementSource::trial);
  if ((s.status != CustomerAccessStatus::ready && !endedBlocked) || active_ || s.revokingDeviceId ||
      s.trialClaimStatus == CustomerTrialClaimStatus::claiming) {
    return Future<void>::ready();
  }
  return keepFlight(this, usageFlight_, usageFlightId_, ++flightIds_,
                    runUsageRefresh(checkoutGeneration_, refreshEntitlement), guard_.token());
}

Future<void> CustomerCubit::runUsageRefresh(std::uint64_t generation, bool refreshEntitlement) {
  const LifetimeToken alive = guard_.token();
  change({.isUsageRefreshing = true, .clearUsageError = true});
  try {
    std::optional<CustomerEntitlement> entitlement;
    if (refreshEntitlement) {
      Future<CustomerEntitlement> read =
          withTimeout(scheduler_, repository_.entitlementForAccount(), kUsageLimit);
      entitlement = co_await alive.guard(read);
    }
    Future<CustomerUsage> read =
        withTimeout(scheduler_, repository_.usageForAccount(), kUsageLimit);
    const CustomerUsage usage = co_await alive.guard(read);
    if (!isCurrent(generation)) co_return;
    CustomerState next = state().copyWith({.usage = usage, .isUsageRefreshing = false});
    if (entitlement) {
      next.entitlement = entitlement;
      applyEntitlementStatus(next, *entitlement);
    }
    publish(std::move(next));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    if (isCurrent(generation)) {
      change({.usageErrorCode = customerCode(std::current_exception(), "customer.unavailable"),
              .isUsageRefreshing = false});
    }
  }
}

Future<void> CustomerCubit::refreshSubscription() {
  if (subscriptionFlight_) return *subscriptionFlight_;
  if (accountInvalidated_ || !state().entitlement) return Future<void>::ready();
  const std::uint64_t generation = checkoutGeneration_;
  std::function<Future<void>()> work = [this, generation] {
    recordBilling(QStringLiteral("subscriptionRefresh"), QStringLiteral("ok"),
                  QStringLiteral("started"));
    return runSubscriptionRefresh(generation);
  };
  return keepFlight(this, subscriptionFlight_, subscriptionFlightId_, ++flightIds_,
                    billingWork(work), guard_.token(), [this] {
                      recordBilling(QStringLiteral("subscriptionRefresh"), QStringLiteral("ok"),
                                    state().subscriptionRefreshError ? QStringLiteral("failed")
                                                                     : QStringLiteral("succeeded"));
                    });
}

Future<void> CustomerCubit::runSubscriptionRefresh(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  if (active_ && !(state().checkoutStatus == CustomerCheckoutStatus::confirming &&
                   state().checkoutInBackground)) {
    Future<void> running = *active_;
    std::function<Future<void>()> wait = [running] { return running; };
    Future<void> waited = billingStep<void>(QStringLiteral("awaitingCheckout"), wait);
    co_await alive.guard(waited);
  }
  const std::uint64_t confirmations = confirmations_;
  if (usageFlight_) {
    Future<void> usage = *usageFlight_;
    try {
      co_await alive.guard(usage);
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
    }
  }
  if (!isCurrent(generation)) co_return;
  change({.billingRefreshing = true, .subscriptionRefreshError = false});
  try {
    std::function<Future<CustomerEntitlement>()> readEntitlement = [this] {
      return repository_.entitlementForAccount();
    };
    Future<CustomerEntitlement> entitlementStep = billingStep<CustomerEntitlement>(
        QStringLiteral("subscriptionEntitlement"), readEntitlement);
    const CustomerEntitlement entitlement = co_await alive.guard(entitlementStep);
    if (!isCurrent(generation)) co_return;
    std::function<Future<CustomerUsage>()> readUsage = [this] {
      return repository_.usageForAccount();
    };
    Future<CustomerUsage> usageStep =
        billingStep<CustomerUsage>(QStringLiteral("subscriptionUsage"), readUsage);
    const CustomerUsage usage = co_await alive.guard(usageStep);
    if (!isCurrent(generation)) co_return;
    if (confirmations_ != confirmations) {
      recordBilling(QStringLiteral("subscriptionRefresh"), QStringLiteral("ok"),
                    QStringLiteral("superseded"));
      Future<void> finish = finishSubscriptionRefresh(generation);
      co_await alive.guard(finish);
      co_return;
    }
    CustomerState next =
        state().copyWith({.entitlement = entitlement, .usage = usage, .clearUsageError = true});
    applyEntitlementStatus(next, entitlement);
    publish(std::move(next));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    if (!isCurrent(generation)) co_return;
    if (confirmations_ == confirmations) {
      change({.usageErrorCode = QStringLiteral("customer.unavailable"),
              .subscriptionRefreshError = true});
    }
  }
  if (isCurrent(generation)) {
    Future<void> finish = finishSubscriptionRefresh(generation);
    co_await alive.guard(finish);
  }
}

Future<void> CustomerCubit::finishSubscriptionRefresh(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  Future<void> billing = refreshBilling();
  co_await alive.guard(billing);
  if (isCurrent(generation) && state().billingRefreshing) change({.billingRefreshing = false});
}

// ---------------------------------------------------------------------------------------
// Portal and trial claim.

Future<void> CustomerCubit::manageSubscription() {
  if (portalFlight_) return *portalFlight_;
  const CustomerState& s = state();
  if (!s.billingPlatformAllowed || s.billingError || !s.billingSummary ||
      !s.billingSummary->canManage || active_) {
    return Future<void>::ready();
  }
  const std::uint64_t generation = checkoutGeneration_;
  beginBillingDiagnostics(QStringLiteral("portalRequested"));
  std::function<Future<void>()> work = [this, generation] {
    return runManageSubscription(generation);
  };
  return keepFlight(this, portalFlight_, portalFlightId_, ++flightIds_, billingWork(work),
                    guard_.token(), [this] {
                      stopwatch_.reset();
                      recordBilling(QStringLiteral("operationFinished"));
                    });
}

Future<void> CustomerCubit::runManageSubscription(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  change({.portalBusy = true, .portalError = false});
  try {
    Future<void> billing = refreshBilling();
    co_await alive.guard(billing);
    if (!isCurrent(generation)) co_return;
    const CustomerState& s = state();
    if (!s.billingPlatformAllowed || s.billingError || !s.billingSummary ||
        !s.billingSummary->canManage || billing_ == nullptr) {
      throw CustomerFailure("billing.unavailable");
    }
    CustomerBillingRepository* repository = billing_;
    std::function<Future<BillingPortalSession>()> create = [repository] {
      return repository->createPortalSession();
    };
    Future<BillingPortalSession> step =
        billingStep<BillingPortalSession>(QStringLiteral("portalSession"), create);
    const BillingPortalSession session = co_await alive.guard(step);
    if (!isCurrent(generation)) co_return;
    bool opened = false;
    // A link on any other host never reaches the browser.
    if (isBillingPortalUrl(session.url)) {
      OpenLink open = options_.openPortal;
      const QUrl url = session.url;
      std::function<Future<bool>()> launch = [open, url] { return open(url); };
      Future<bool> launched = billingStep<bool>(QStringLiteral("portalLaunch"), launch);
      opened = co_await alive.guard(launched);
    }
    if (!opened) throw CustomerFailure("billing.portal_unavailable");
    if (!isCurrent(generation)) co_return;
    if (customerRepository_) customerRepository_->completePortalAction();
    change({.portalBusy = false});
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    if (isCurrent(generation)) change({.portalBusy = false, .portalError = true});
  }
}

Future<void> CustomerCubit::claimStagingFreeAccess() {
  if (!stagingTrialEligible_ || !state().canClaimStagingTrial()) return Future<void>::ready();
  if (claimFlight_) return *claimFlight_;
  const std::uint64_t generation = checkoutGeneration_;
  change({.trialClaimStatus = CustomerTrialClaimStatus::claiming, .clearTrialClaimError = true});
  return keepFlight(this, claimFlight_, claimFlightId_, ++flightIds_, runClaim(generation),
                    guard_.token());
}

Future<void> CustomerCubit::runClaim(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    auto* trial = dynamic_cast<FirstConnectionTrialRepository*>(&repository_);
    Future<void> claim = customerRepository_ && trial ? trial->prepareTrialForFirstConnection()
                                                      : repository_.claimStagingFreeAccess();
    co_await alive.guard(claim);
    if (!isCurrent(generation)) co_return;
    Future<CustomerEntitlement> entitlementRead = repository_.entitlementForAccount();
    const CustomerEntitlement entitlement = co_await alive.guard(entitlementRead);
    if (!isCurrent(generation)) co_return;
    Future<CustomerUsage> usageRead = repository_.usageForAccount();
    const CustomerUsage usage = co_await alive.guard(usageRead);
    if (!isCurrent(generation)) co_return;
    if (!isExactStagingTrial(entitlement, usage, now())) {
      trialClaimFailed(QStringLiteral("customer.trial_claim_invalid"), generation);
      co_return;
    }
    if (customerRepository_) customerRepository_->clearPendingStagingTrialClaim();
    publish(confirmedAccountState(entitlement, usage, CustomerCheckoutStatus::idle, std::nullopt));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    trialClaimFailed(customerCode(std::current_exception(), "customer.trial_claim_unavailable"),
                     generation);
  }
}

void CustomerCubit::trialClaimFailed(const QString& code, std::uint64_t generation) {
  if (isCurrent(generation)) {
    change({.trialClaimStatus = CustomerTrialClaimStatus::failed, .trialClaimErrorCode = code});
  }
}

// ---------------------------------------------------------------------------------------
// Checkout.

bool CustomerCubit::hasPendingCheckout() const {
  return sessionlessPending_ || (currentSession_ && currentSession_->expiresAt > now());
}

void CustomerCubit::requireCredentialRecovery() {
  change({.checkoutStatus = CustomerCheckoutStatus::awaitingCredential,
          .checkoutErrorCode = QStringLiteral("billing.credential_pending")});
}

void CustomerCubit::requireTunnelRecovery() {
  change({.status = CustomerAccessStatus::failed,
          .errorCode = QStringLiteral("tunnel.stop_unconfirmed"),
          .isUsageRefreshing = false});
}

void CustomerCubit::checkoutReturned() {
  if (state().checkoutStatus != CustomerCheckoutStatus::confirming ||
      state().checkoutInBackground) {
    return;
  }
  recordBilling(QStringLiteral("checkoutReturned"));
  change({.checkoutInBackground = true});
}

Future<void> CustomerCubit::activate(std::function<Future<void>()> work) {
  const std::uint64_t id = ++operations_;
  std::function<Future<void>()> wrapped = [this, id, work = std::move(work)] {
    return runActive(id, work);
  };
  // Set first: an operation that completes without suspending has finished already.
  activeId_ = id;
  Future<void> operation = billingWork(std::move(wrapped));
  if (activeId_ == id) active_ = operation;
  return operation;
}

Future<void> CustomerCubit::runActive(std::uint64_t id, std::function<Future<void>()> work) {
  const LifetimeToken alive = guard_.token();
  std::exception_ptr failure;
  try {
    Future<void> running = work();
    co_await alive.guard(running);
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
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

Future<void> CustomerCubit::join() const {
  if (continuation_ && wrappedStartId_ == activeId_) return *continuation_;
  return *active_;
}

Future<void> CustomerCubit::withPaidCheckoutConfirmation(Future<void> operation,
                                                         std::optional<QString> deviceId) {
  wrappedStartId_ = activeId_;
  continuation_ = runContinuation(std::move(operation), std::move(deviceId));
  return *continuation_;
}

Future<void> CustomerCubit::runContinuation(Future<void> operation,
                                            std::optional<QString> deviceId) {
  const LifetimeToken alive = guard_.token();
  co_await alive.guard(operation);
  Future<void> confirmed = confirmCompletedCheckout(std::move(deviceId));
  co_await alive.guard(confirmed);
}

Future<void> CustomerCubit::confirmCompletedCheckout(std::optional<QString> deviceId) {
  const std::optional<QDateTime> serverExpiry = std::exchange(rememberedServerExpiry_, {});
  if (isClosed() || state().checkoutErrorCode != QStringLiteral("billing.checkout_completed")) {
    return Future<void>::ready();
  }
  if (currentSession_ || !serverExpiry) return checkPaymentConfirmation(std::move(deviceId));
  return recoverTrialUpgradeAfterRestart(serverExpiry);
}

Future<void> CustomerCubit::startTrialUpgrade(std::optional<QString> deviceId, CheckoutPlan plan) {
  if (!state().entitlement || portalFlight_ || usageFlight_ ||
      state().checkoutErrorCode == QStringLiteral("billing.recovery_unavailable")) {
    return Future<void>::ready();
  }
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

Future<void> CustomerCubit::runStart(std::optional<QString> deviceId, std::uint64_t generation,
                                     CheckoutPlan plan) {
  const LifetimeToken alive = guard_.token();
  change({.checkoutStatus = CustomerCheckoutStatus::launching,
          .checkoutPlan = plan,
          .clearCheckoutError = true});
  try {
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
          if (session.expiresAt <= now()) {
            checkoutFailed(QStringLiteral("billing.checkout_expired"), generation);
          } else {
            currentSession_ = session;
            sessionlessPending_ = false;
            const CustomerState& current = state();
            paidPeriodBaseline_.reset();
            if (current.usage) {
              paidPeriodBaseline_ = current.usage->periodStart;
            } else if (current.entitlement && current.entitlement->expiresAt) {
              paidPeriodBaseline_ = current.entitlement->expiresAt;
            } else if (current.entitlement && current.entitlement->issuedAt) {
              paidPeriodBaseline_ = current.entitlement->issuedAt;
            }
            checkoutStartEstimate_ = session.expiresAt.addSecs(-86400);
            SecureAuthStore* store = &store_;
            const QDateTime expiry = session.expiresAt;
            std::function<Future<void>()> write = [store, expiry] {
              return store->writeCheckoutRecoveryExpiry(expiry);
            };
            Future<void> written = billingStep<void>(QStringLiteral("recoveryWrite"), write);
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
              if (!opened) {
                checkoutFailed(QStringLiteral("billing.checkout_cancelled"), generation);
              } else if (isCurrent(generation) && currentSession_ == session) {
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
    if (failure.is("billing.checkout_completed")) {
      if (isCurrent(generation)) {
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
    Future<void> billing = refreshBilling();
    co_await alive.guard(billing);
  }
}

void CustomerCubit::checkoutFailed(const QString& code, std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  change({.checkoutStatus = CustomerCheckoutStatus::failed, .checkoutErrorCode = code});
  if (!hasPendingCheckout()) clearCheckoutRecoveryExpiry();
}

void CustomerCubit::rememberPaidCheckoutExpiry() {
  rememberedServerExpiry_.reset();
  const auto& summary = state().billingSummary;
  if (summary && summary->pendingCheckout) {
    rememberedServerExpiry_ = summary->pendingCheckout->expiresAt;
  }
}

void CustomerCubit::forgetCheckoutSession() {
  currentSession_.reset();
  sessionlessPending_ = false;
  paidPeriodBaseline_.reset();
  checkoutStartEstimate_.reset();
}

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

bool CustomerCubit::isCurrentConfirmation(const Confirmation& c) const {
  if (!isCurrent(c.generation) || c.background != backgroundGeneration_) return false;
  return !c.session || currentSession_ == c.session;
}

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
    if (!isCurrentConfirmation(c) || now() >= c.expiry) break;
    try {
      std::function<Future<CustomerEntitlement>()> readEntitlement = [this] {
        return repository_.entitlementForAccount();
      };
      Future<CustomerEntitlement> entitlementStep =
          billingStep<CustomerEntitlement>(QStringLiteral("pollEntitlement"), readEntitlement);
      const CustomerEntitlement entitlement = co_await alive.guard(entitlementStep);
      if (!isCurrentConfirmation(c)) co_return;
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
        if (entitlement.source == EntitlementSource::paid && isLive(entitlement)) {
          rememberedEntitlement = entitlement;
          rememberedCode = QString::fromStdString(failure.code());
        }
        throw;
      }
      if (!isCurrentConfirmation(c)) co_return;
      if (hasVerifiedPaidPeriod(entitlement, *usage)) {
        if (usesNativeRuntime_) {
          publish(confirmedAccountState(entitlement, *usage, CustomerCheckoutStatus::confirmed,
                                        std::nullopt));
          forgetCheckoutSession();
          Future<void> cleared = clearCheckoutRecoveryExpiry();
          co_await alive.guard(cleared);
          co_return;
        }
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
    if (poll < kConfirmationPolls) {
      const milliseconds left{now().msecsTo(c.expiry)};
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
  if (rememberedEntitlement) {
    next.status = CustomerAccessStatus::ready;
    next.entitlement = rememberedEntitlement;
    next.usage.reset();
    next.usageErrorCode = rememberedCode;
  }
  publish(std::move(next));
}

Future<void> CustomerCubit::checkPaymentConfirmation(std::optional<QString> deviceId) {
  const CustomerState& s = state();
  if (s.checkoutStatus == CustomerCheckoutStatus::awaitingCredential && deviceId) {
    if (!active_) return confirmRecoveredPaidAccess(deviceId);
    return afterActive(*active_, *deviceId);
  }
  if (!currentSession_ && s.entitlement) return recoverTrialUpgradeAfterRestart();
  if (!currentSession_ || active_) return Future<void>::ready();
  const std::uint64_t generation = checkoutGeneration_;
  beginBillingDiagnostics(QStringLiteral("checkoutRequested"));
  const Confirmation confirmation{currentSession_, currentSession_->expiresAt, deviceId,
                                  generation,      backgroundGeneration_,      true};
  std::function<Future<void>()> work = [this, confirmation] { return confirm(confirmation); };
  return activate(std::move(work));
}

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

Future<void> CustomerCubit::runRecoveredPaidAccess(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  Future<bool> reconciled = reconcileProtectedConnection(deviceId);
  const bool ok = co_await alive.guard(reconciled);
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
    if (billing_ == nullptr) throw CustomerFailure("billing.unavailable");
    CustomerBillingRepository* billing = billing_;
    std::function<Future<void>()> cancel = [billing] { return billing->cancelCheckoutSession(); };
    Future<void> step = billingStep<void>(QStringLiteral("checkoutSession"), cancel);
    co_await alive.guard(step);
    if (isCurrent(generation)) {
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

bool CustomerCubit::retireBackgroundConfirmation() {
  if (state().checkoutStatus != CustomerCheckoutStatus::confirming ||
      !state().checkoutInBackground) {
    return false;
  }
  recordBilling(QStringLiteral("backgroundConfirmationRetired"));
  ++backgroundGeneration_;
  if (!currentSession_) sessionlessPending_ = true;
  active_.reset();
  activeId_ = 0;
  wrappedStartId_ = 0;
  continuation_.reset();
  return true;
}

Future<void> CustomerCubit::recoverTrialUpgradeAfterRestart(std::optional<QDateTime> serverExpiry) {
  if (!state().entitlement) return Future<void>::ready();
  if (active_) return join();
  if (!serverExpiry && recoveryFlight_) return *recoveryFlight_;
  beginBillingDiagnostics(QStringLiteral("recoveryRequested"));
  const PreviousCheckout previous{state().checkoutStatus, state().checkoutErrorCode,
                                  state().checkoutInBackground};
  change({.checkoutStatus = CustomerCheckoutStatus::confirming, .checkoutInBackground = true});
  const std::uint64_t generation = checkoutGeneration_;
  std::function<Future<void>()> work = [this, generation, serverExpiry, previous] {
    return runRecovery(generation, serverExpiry, previous);
  };
  Future<void> operation = activate(std::move(work));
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
      if (isCurrent(generation)) {
        change({.checkoutStatus = CustomerCheckoutStatus::failed,
                .checkoutErrorCode = QStringLiteral("billing.recovery_unavailable")});
      }
      co_return;
    }
  }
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
      CustomerState next = state();
      next.checkoutStatus = previous.status;
      next.checkoutErrorCode = previous.code;
      next.checkoutInBackground = previous.inBackground;
      publish(std::move(next));
    }
    co_return;
  }
  sessionlessPending_ = true;
  paidPeriodBaseline_.reset();
  checkoutStartEstimate_.reset();
  Future<void> confirmed =
      confirm({std::nullopt, *expiry, std::nullopt, generation, backgroundGeneration_, true});
  co_await alive.guard(confirmed);
}

// ---------------------------------------------------------------------------------------
// Devices.

Future<void> CustomerCubit::refreshDevices(bool requireFreshRead) {
  const LifetimeToken alive = guard_.token();
  Future<std::exception_ptr> read = requestDevices(requireFreshRead);
  co_await alive.guard(read);
}

Future<std::exception_ptr> CustomerCubit::requestDevices(bool requireFreshRead) {
  if (accountInvalidated_) return Future<std::exception_ptr>::ready(nullptr);
  if (deviceRead_ && !requireFreshRead) return *deviceRead_;
  const std::uint64_t id = ++deviceReadId_;
  Future<std::exception_ptr> read = runDeviceRead(deviceRead_);
  if (read.isReady()) return read;
  deviceRead_ = read;
  read.then([this, id, alive = guard_.token()](const Future<std::exception_ptr>&) {
    if (alive.isAlive() && deviceReadId_ == id) deviceRead_.reset();
  });
  return read;
}

Future<std::exception_ptr> CustomerCubit::runDeviceRead(
    std::optional<Future<std::exception_ptr>> previous) {
  const LifetimeToken alive = guard_.token();
  if (previous) co_await alive.guard(*previous);
  const std::uint64_t listGeneration = deviceListGeneration_;
  change({.isDevicesRefreshing = true});
  try {
    Future<std::vector<CustomerDevice>> read = repository_.devicesForAccount();
    std::vector<CustomerDevice> devices = co_await alive.guard(read);
    if (listGeneration == deviceListGeneration_) {
      change(
          {.devices = std::move(devices), .isDevicesRefreshing = false, .clearDevicesError = true});
    }
    co_return nullptr;
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (listGeneration != deviceListGeneration_) co_return nullptr;
    change({.isDevicesRefreshing = false, .devicesErrorCode = eventCode(failure)});
    co_return failure;
  }
}

void CustomerCubit::retireDeviceReads() {
  ++deviceListGeneration_;
  pendingFailure_.reset();
  deviceRead_.reset();
  deviceReadId_ = 0;
}

std::uint64_t CustomerCubit::beginDeviceRemoval(const QString& deviceId) {
  std::map<QString, QString> errors = state().deviceRemovalErrorCodes;
  errors.erase(deviceId);
  change({.revokingDeviceId = deviceId, .deviceRemovalErrorCodes = errors, .clearError = true});
  return removalGeneration_;
}

void CustomerCubit::recordDeviceRemovalFailure(const QString& deviceId, const QString& code,
                                               std::uint64_t generation,
                                               std::optional<std::vector<CustomerDevice>> devices) {
  if (generation != removalGeneration_ || isClosed()) return;
  std::map<QString, QString> errors = state().deviceRemovalErrorCodes;
  errors[deviceId] = code;
  change({.devices = std::move(devices),
          .deviceRemovalErrorCodes = errors,
          .clearRevokingDevice = true});
}

Future<bool> CustomerCubit::withDeviceRemovalTimeout(QString deviceId, std::uint64_t generation,
                                                     Future<bool> work) {
  const LifetimeToken alive = guard_.token();
  Future<bool> limited = withTimeout(scheduler_, work, kRemovalLimit);
  try {
    co_return co_await alive.guard(limited);
  } catch (const TimeoutError&) {
  }
  if (generation == removalGeneration_ && !isClosed()) {
    ++removalGeneration_;
    std::map<QString, QString> errors = state().deviceRemovalErrorCodes;
    errors[deviceId] = QStringLiteral("customer.unavailable");
    change({.deviceRemovalErrorCodes = errors, .clearRevokingDevice = true});
  }
  co_return false;
}

Future<bool> CustomerCubit::revokeDevice(QString deviceId) {
  if (state().revokingDeviceId) return Future<bool>::ready(false);
  for (const CustomerDevice& device : state().devices) {
    if (device.deviceId == deviceId && isRemoving(device.credentialState)) {
      return reconcileDeviceRemoval(deviceId);
    }
  }
  const std::uint64_t generation = beginDeviceRemoval(deviceId);
  return withDeviceRemovalTimeout(deviceId, generation, runRevoke(deviceId, generation));
}

Future<bool> CustomerCubit::runRevoke(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    Future<CredentialState> revoke = repository_.revokeDevice(deviceId);
    const CredentialState credential = co_await alive.guard(revoke);
    if (generation != removalGeneration_) co_return false;
    std::vector<CustomerDevice> devices = state().devices;
    for (CustomerDevice& device : devices) {
      if (device.deviceId == deviceId) device = device.withCredentialState(credential);
    }
    ++deviceListGeneration_;
    change({.devices = std::move(devices), .clearDevicesError = true});
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    recordDeviceRemovalFailure(
        deviceId, customerCode(std::current_exception(), "customer.unavailable"), generation);
    co_return false;
  }
  Future<bool> polled = pollDeviceRemoval(deviceId, generation);
  co_return co_await alive.guard(polled);
}

Future<bool> CustomerCubit::pollDeviceRemoval(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    for (int read = 1; read <= kRemovalReads; ++read) {
      Future<CredentialState> next = repository_.credentialStateForDevice(deviceId);
      const CredentialState credential = co_await alive.guard(next);
      if (generation != removalGeneration_ || isClosed()) co_return false;
      if (isRemoving(credential)) {
        if (read < kRemovalReads) {
          Future<void> pause = scheduler_.delay(kRemovalPause);
          co_await alive.guard(pause);
          if (generation != removalGeneration_ || isClosed()) co_return false;
        }
        continue;
      }
      if (credential.operation == CredentialOperation::remove &&
          credential.status == CredentialCommandStatus::acknowledged) {
        const std::uint64_t listGeneration = deviceListGeneration_;
        std::vector<CustomerDevice> devices = state().devices;
        try {
          Future<std::vector<CustomerDevice>> reread = repository_.devicesForAccount();
          std::vector<CustomerDevice> fresh = co_await alive.guard(reread);
          if (listGeneration == deviceListGeneration_) devices = std::move(fresh);
        } catch (const OwnerGoneError&) {
          throw;
        } catch (...) {
        }
        if (generation != removalGeneration_ || isClosed()) co_return false;
        if (listGeneration != deviceListGeneration_) devices = state().devices;
        std::erase_if(devices, [&](const CustomerDevice& d) { return d.deviceId == deviceId; });
        ++deviceListGeneration_;
        std::map<QString, QString> errors = state().deviceRemovalErrorCodes;
        errors.erase(deviceId);
        change({.devices = std::move(devices),
                .deviceRemovalErrorCodes = errors,
                .clearRevokingDevice = true});
        co_return true;
      }
      std::vector<CustomerDevice> devices = state().devices;
      for (CustomerDevice& device : devices) {
        if (device.deviceId == deviceId) device = device.withCredentialState(credential);
      }
      recordDeviceRemovalFailure(deviceId, QStringLiteral("customer.device_removal_failed"),
                                 generation, std::move(devices));
      co_return false;
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    recordDeviceRemovalFailure(
        deviceId, customerCode(std::current_exception(), "customer.unavailable"), generation);
    co_return false;
  }
  if (generation == removalGeneration_) change({.clearRevokingDevice = true});
  co_return false;
}

Future<bool> CustomerCubit::submitOwnDeviceRemoval(QString deviceId) {
  if (state().revokingDeviceId) return Future<bool>::ready(false);
  const std::uint64_t generation = beginDeviceRemoval(deviceId);
  return runOwnRemoval(std::move(deviceId), generation);
}

Future<bool> CustomerCubit::runOwnRemoval(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    Future<CredentialState> revoke = repository_.revokeDevice(deviceId);
    co_await alive.guard(revoke);
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    recordDeviceRemovalFailure(
        deviceId, customerCode(std::current_exception(), "customer.unavailable"), generation);
    co_return false;
  }
  if (generation != removalGeneration_ || isClosed()) co_return false;
  change({.clearRevokingDevice = true});
  co_return true;
}

Future<bool> CustomerCubit::reconcileDeviceRemoval(QString deviceId) {
  if (state().revokingDeviceId) return Future<bool>::ready(false);
  const auto found = std::find_if(state().devices.begin(), state().devices.end(),
                                  [&](const CustomerDevice& d) { return d.deviceId == deviceId; });
  if (found == state().devices.end() || !isRemoving(found->credentialState)) {
    return Future<bool>::ready(false);
  }
  const std::uint64_t generation = beginDeviceRemoval(deviceId);
  return withDeviceRemovalTimeout(deviceId, generation, pollDeviceRemoval(deviceId, generation));
}

Future<void> CustomerCubit::reconcileDeviceRemovals() { return runReconcileRemovals(); }

Future<void> CustomerCubit::runReconcileRemovals() {
  const LifetimeToken alive = guard_.token();
  std::vector<QString> removing;
  for (const CustomerDevice& device : state().devices) {
    if (isRemoving(device.credentialState)) removing.push_back(device.deviceId);
  }
  for (const QString& deviceId : removing) {
    if (state().revokingDeviceId) co_return;
    Future<bool> reconciled = reconcileDeviceRemoval(deviceId);
    co_await alive.guard(reconciled);
  }
}

Future<bool> CustomerCubit::reconcileProtectedConnection(QString deviceId) {
  return runReconcileProtected(std::move(deviceId), checkoutGeneration_);
}

Future<bool> CustomerCubit::runReconcileProtected(QString deviceId, std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    Future<CustomerEntitlement> entitlementRead = repository_.entitlementForAccount();
    const CustomerEntitlement entitlement = co_await alive.guard(entitlementRead);
    Future<CustomerUsage> usageRead = repository_.usageForAccount();
    const CustomerUsage usage = co_await alive.guard(usageRead);
    if (!usesNativeRuntime_) {
      Future<CredentialState> credentialRead = repository_.credentialStateForDevice(deviceId);
      const CredentialState credential = co_await alive.guard(credentialRead);
      const bool ready = credential.operation == CredentialOperation::ensure &&
                         credential.status == CredentialCommandStatus::acknowledged;
      if (!ready) {
        if (isCurrent(generation) && (credential.status == CredentialCommandStatus::pending ||
                                      credential.status == CredentialCommandStatus::processing)) {
          change({.checkoutStatus = CustomerCheckoutStatus::awaitingCredential,
                  .checkoutErrorCode = QStringLiteral("billing.credential_pending")});
        }
        co_return false;
      }
    }
    const bool connectable = isLive(entitlement) &&
                             (entitlement.source == EntitlementSource::paid ||
                              entitlement.source == EntitlementSource::trial) &&
                             usage.state != CustomerUsageState::exhausted;
    if (!connectable || !isCurrent(generation)) co_return false;
    CustomerState next = state().copyWith({.status = CustomerAccessStatus::ready,
                                           .entitlement = entitlement,
                                           .usage = usage,
                                           .clearUsageError = true,
                                           .clearError = true});
    publish(std::move(next));
    co_return !pendingFailure_.has_value();
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

// ---------------------------------------------------------------------------------------
// Resets.

// What both resets give up: the account's billing work in flight and its diagnostics.
void CustomerCubit::abandonAccountWork() {
  dropBillingDiagnostics();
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
  recordBilling(QStringLiteral("accountInvalidated"));
  abandonAccountWork();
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
  clearCheckoutRecoveryExpiry();
  emit(CustomerState{});
}

void CustomerCubit::close() { Cubit::close(); }

}  // namespace nuvrel::app

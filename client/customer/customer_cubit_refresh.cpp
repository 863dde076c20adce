// The account, billing, usage and subscription refreshes of CustomerCubit, the billing portal
// and the staging trial claim.
#include "client/auth/auth_failure.h"
#include "client/customer/customer_cubit_internal.h"
#include "client/infrastructure/device_failure.h"

namespace nuvrel::app {

// ---------------------------------------------------------------------------------------
// Account, billing, usage and subscription refreshes.

Future<void> CustomerCubit::refresh() {
  // The counters are read before the work starts, so changes made during the reads can be told
  // apart later. Clearing accountInvalidated_ lets requestDevices reach the repository again.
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

// Reads release and entitlement, then usage, then devices, and publishes them in one step at the
// end. A known failure of the first two ends the refresh as failed; a usage or device failure is
// kept beside the result instead.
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
      // Ineligibility is treated as an answer, not a failure: the entitlement stays empty and
      // `ineligible` later blocks the account in derive. Other customer failures go to the outer
      // handlers.
      if (!failure.is("free_access.ineligible")) throw;
      ineligible = true;
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (const Failure& failure) {
    // A Failure of another type is recorded as "unknown" and passed on to the caller instead of
    // being shown as a failed status.
    const bool known = dynamic_cast<const CustomerFailure*>(&failure) ||
                       dynamic_cast<const DeviceFailure*>(&failure) ||
                       dynamic_cast<const AuthFailure*>(&failure);
    if (!known) {
      recordAccount(QStringLiteral("failed"), QStringLiteral("unknown"), {}, observation);
      throw;
    }
    QString code = QStringLiteral("customer.unavailable");
    // A CustomerFailure shows its own code, and so does "authentication.required" from any of the
    // known types. Another code from a DeviceFailure, say, is shown as "customer.unavailable".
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
  // Usage is not requested for an account without an entitlement; both `usage` and `usageError`
  // then stay empty.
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

  // A fresh read is required, so this waits behind a device read in flight instead of accepting
  // its older answer. The failure comes back as a value and does not stop the refresh.
  Future<std::exception_ptr> devicesRead = requestDevices(true);
  const std::exception_ptr devicesFailure = co_await alive.guard(devicesRead);
  if (devicesFailure) {
    // Kept outside the state; reconcileProtectedConnection returns false while it is set.
    pendingFailure_ = customerCode(devicesFailure, "customer.unavailable");
  } else {
    pendingFailure_.reset();
  }
  if (!isCurrent(generation)) co_return;

  // A checkout confirmation published a newer account meanwhile: keep it.
  const bool superseded = confirmations_ != confirmations;
  // If `confirmations` was 2 at the start and the member is now 3, the entitlement, usage and
  // usage error in the state are newer than those read here. The release still comes from this
  // refresh, and `ineligible` is dropped so that derive judges the confirmed entitlement.
  if (superseded) {
    entitlement = state().entitlement;
    usage = state().usage;
    usageError = state().usageErrorCode;
    ineligible = false;
  }
  CustomerState next = state();
  // Both fields are assigned together, so a ready status also clears an earlier block reason.
  std::tie(next.status, next.blockReason) = derive(release, ineligible, entitlement);
  next.release = release;
  next.entitlement = entitlement;
  next.usage = usage;
  next.usageErrorCode = usageError;
  next.stagingClaimOffered = offered;
  next.errorCode =
      ineligible ? std::optional(QStringLiteral("free_access.ineligible")) : std::nullopt;
  publish(std::move(next));

  // The event values are taken from the state after publishing, so they describe what was kept
  // when this refresh was superseded.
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
  // Joining comes before the other tests, so a caller waits for a running refresh even if a new
  // one would not be allowed.
  if (billingFlight_) return *billingFlight_;
  if (!state().entitlement || accountInvalidated_ || isClosed()) return Future<void>::ready();
  const std::uint64_t generation = checkoutGeneration_;
  std::function<Future<void>()> work = [this, generation] { return runBillingRefresh(generation); };
  // The counter is raised before use, which keeps the id apart from 0, the value keepFlight leaves
  // in an empty slot.
  return keepFlight(this, billingFlight_, billingFlightId_, ++flightIds_, billingWork(work),
                    guard_.token());
}

Future<void> CustomerCubit::runBillingRefresh(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  change({.billingRefreshing = true});
  try {
    CustomerBillingRepository* billing = billing_;
    std::function<Future<BillingSummary>()> read = [billing] {
      // A missing billing repository becomes a failed future, so billingStep records it and the
      // handler below sets billingError as for other failures.
      if (billing == nullptr) {
        return Future<BillingSummary>::failed(CustomerFailure("billing.unavailable"));
      }
      return billing->billingSummaryForAccount();
    };
    Future<BillingSummary> step =
        billingStep<BillingSummary>(QStringLiteral("billingSummary"), read);
    const BillingSummary summary = co_await alive.guard(step);
    if (isCurrent(generation)) {
      // The platform is disallowed by either sign: an environment of "disabled", whatever the
      // reason, or the reason "billing.platform_not_allowed" in another environment.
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

// Runs for a ready account, and for one blocked with an ended paid or trial entitlement, so that a
// re-read entitlement can make it ready again. It holds off during a checkout, a device removal or
// a trial claim. A caller that joins a running refresh gets that one's choice of
// `refreshEntitlement`.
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
    // Each read has its own time limit, so with the entitlement included the wait can reach twice
    // kUsageLimit.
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
    // Without a re-read entitlement the access status stays as it is; new usage figures alone do
    // not change it here.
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

// Concurrent callers share one flight. Its closing event takes the outcome from
// subscriptionRefreshError, because runSubscriptionRefresh turns read failures into state and does
// not throw them.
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
  // A running checkout is awaited first, except one that is confirming in the background, which
  // would hold the refresh up. The future is copied because active_ may be reset during the wait.
  if (active_ && !(state().checkoutStatus == CustomerCheckoutStatus::confirming &&
                   state().checkoutInBackground)) {
    Future<void> running = *active_;
    std::function<Future<void>()> wait = [running] { return running; };
    Future<void> waited = billingStep<void>(QStringLiteral("awaitingCheckout"), wait);
    co_await alive.guard(waited);
  }
  // Taken after the checkout wait, so a confirmation by that checkout does not make this refresh
  // look outdated.
  const std::uint64_t confirmations = confirmations_;
  // An older usage refresh is allowed to end first, so it cannot publish over the result read
  // below. Its own failure does not matter here.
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
    // A confirmation arrived during the two reads, so the account in the state is newer and these
    // answers are dropped. The billing summary is still refreshed.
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
    // After a newer confirmation the failed read no longer concerns the shown account, so no error
    // is set.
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

// refreshBilling can return at once, for example for an invalidated account, without touching
// billingRefreshing. The flag set by runSubscriptionRefresh is therefore cleared here if it is
// still on.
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
  // These tests use the summary at hand and decline quietly. runManageSubscription repeats them on
  // a refreshed summary, where a miss becomes a portal error.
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
    // Read after the await, since the billing refresh may have changed the answer that let the
    // request in.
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
    // Stays false when the link is refused or the launch returns false; both end as
    // "billing.portal_unavailable".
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
    // Runs only after the link was opened for the current generation, so a failed launch does not
    // complete the action.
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
  // Set before the work starts, because refreshUsage tests this status and must not run beside a
  // claim.
  change({.trialClaimStatus = CustomerTrialClaimStatus::claiming, .clearTrialClaimError = true});
  return keepFlight(this, claimFlight_, claimFlightId_, ++flightIds_, runClaim(generation),
                    guard_.token());
}

Future<void> CustomerCubit::runClaim(std::uint64_t generation) {
  const LifetimeToken alive = guard_.token();
  try {
    // The cast gives null when the repository lacks the trial interface. The first-connection path
    // needs both that interface and customerRepository_; otherwise the plain claim is sent.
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
    // A claim that returns without error is not enough: the entitlement and usage read afterwards
    // must pass isExactStagingTrial at the current time. Otherwise the claim fails and the account
    // in the state is left alone.
    if (!isExactStagingTrial(entitlement, usage, now())) {
      trialClaimFailed(QStringLiteral("customer.trial_claim_invalid"), generation);
      co_return;
    }
    // The pending claim is cleared after the check, so it remains when the claim fails or cannot
    // be verified.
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
  // A failure from an earlier generation is dropped, so it cannot mark the present account's claim
  // as failed.
  if (isCurrent(generation)) {
    change({.trialClaimStatus = CustomerTrialClaimStatus::failed, .trialClaimErrorCode = code});
  }
}

}  // namespace nuvrel::app

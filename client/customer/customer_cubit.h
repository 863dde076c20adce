/*
 * Declares a cubit whose operations are coroutines on one thread that share state between
 * suspension points. At most one checkout operation holds active_ at a time, and later callers
 * join it, wait for it or return at once. Work captures a generation when it starts and checks it
 * after its awaits, so a reset or a retired confirmation makes late results harmless. Separate
 * flight slots hold the refreshes, the portal, the claim and the marker recovery. Results reach
 * the screens through publish, while the returned futures mainly tell when the work is over.
 */
#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "client/auth/secure_auth_store.h"
#include "client/auth/staging_trial_claim_eligibility.h"
#include "client/auth/utc_clock.h"
#include "client/customer/customer_repository.h"
#include "client/customer/customer_state.h"
#include "client/diagnostics/connection_events.h"
#include "client/presentation/cubit.h"

namespace nuvrel::app {

// The signed-in account's customer state for the screens and the connection gate: the
// account refresh, billing summary, usage, paid checkout with its bounded confirmation, the
// billing portal, the staging trial claim and device removal. Operations never fail to their
// callers; outcomes are published. Every wait goes through the scheduler, every expiry through
// the UTC clock. UI thread only.
class CustomerCubit final : public Cubit<CustomerState> {
 public:
  using OpenLink = std::function<Future<bool>(QUrl)>;

  // The result of openCheckout only says whether the page opened. runStart reports false as
  // billing.checkout_cancelled and on true starts polling, since an open page proves no payment.
  struct Options {
    // openStripeCheckout and openStripePortal of two external-link launchers.
    OpenLink openCheckout;
    OpenLink openPortal;
  };

  // 30 polls have 29 pauses of 2000 ms between them, so a confirmation waits about 58 seconds plus
  // the time of its requests, or less if the checkout expires first.
  static constexpr int kConfirmationPolls = 30;
  static constexpr std::chrono::milliseconds kConfirmationPause{2000};
  static constexpr int kRemovalReads = 10;
  static constexpr std::chrono::milliseconds kRemovalPause{500};
  static constexpr std::chrono::milliseconds kRemovalLimit{30000};
  static constexpr std::chrono::milliseconds kUsageLimit{8000};

  CustomerCubit(SecureAuthStore& secureStore, CustomerRepositoryContract& repository,
                StagingTrialClaimEligibility stagingTrialEligibility, bool usesNativeRuntime,
                Options options, Scheduler& scheduler,
                ConnectionEvents& events = ConnectionEvents::instance(),
                UtcClock clock = systemUtcNow);

  Future<void> refresh();
  Future<void> refreshBilling();
  Future<void> refreshUsage(bool refreshEntitlement = false);
  Future<void> refreshSubscription();
  Future<void> manageSubscription();
  Future<void> claimStagingFreeAccess();

  Future<void> startTrialUpgrade(std::optional<QString> deviceId, CheckoutPlan plan);
  Future<void> cancelPendingCheckout(std::optional<QString> deviceId);
  Future<void> checkPaymentConfirmation(std::optional<QString> deviceId);
  Future<void> recoverTrialUpgradeAfterRestart(std::optional<QDateTime> serverExpiry = {});
  void requireCredentialRecovery();
  void requireTunnelRecovery();
  void checkoutReturned();
  bool hasPendingCheckout() const;

  Future<bool> revokeDevice(QString deviceId);
  Future<bool> submitOwnDeviceRemoval(QString deviceId);
  Future<void> refreshDevices(bool requireFreshRead = false);
  Future<bool> reconcileDeviceRemoval(QString deviceId);
  Future<void> reconcileDeviceRemovals();
  Future<bool> reconcileProtectedConnection(QString deviceId);

  void invalidateBillingAccount();
  void completeSecureSignOut();
  // One billing event for the screens ("accountOpened", "snapshot", ...); never throws.
  void recordBilling(const QString& phase, const QString& code = QStringLiteral("ok"),
                     const QString& outcome = QStringLiteral("observed"),
                     std::optional<std::int64_t> durationMs = std::nullopt,
                     std::optional<bool> recoveryPresent = std::nullopt);

  void close() override;

 private:
  // The checkout fields as they were before a recovery published confirming. runRecovery puts them
  // back when it finds no live marker.
  struct PreviousCheckout {
    CustomerCheckoutStatus status;
    std::optional<QString> code;
    bool inBackground;
  };
  // What one confirmation runs with, fixed when it starts. An empty session means a recovery that
  // knows only the expiry. generation and background are compared with the live counters to tell
  // whether the run still counts.
  struct Confirmation {
    std::optional<CustomerCheckoutSession> session;
    QDateTime expiry;
    std::optional<QString> deviceId;
    std::uint64_t generation;
    std::uint64_t background;
    bool inBackground;
  };

  void publish(CustomerState next);
  void change(const CustomerStateChanges& changes) { publish(state().copyWith(changes)); }
  // False once the account was reset or the cubit closed. Work must ask again after each await,
  // because either can happen while it is suspended.
  bool isCurrent(std::uint64_t generation) const {
    return generation == checkoutGeneration_ && !isClosed();
  }
  bool isCurrentConfirmation(const Confirmation& c) const;

  void beginBillingDiagnostics(const QString& phase);
  void dropBillingDiagnostics();
  Future<void> billingWork(std::function<Future<void>()> work);
  template <class T>
  Future<T> billingStep(QString phase, std::function<Future<T>()> work);
  Future<void> billingWait(std::chrono::milliseconds duration);
  void recordAccount(const QString& outcome, const QString& code, const EventValues& extra,
                     std::int64_t observationGeneration);

  Future<void> runRefresh(std::uint64_t generation, std::uint64_t confirmations,
                          std::int64_t observation);
  Future<void> runBillingRefresh(std::uint64_t generation);
  Future<void> runUsageRefresh(std::uint64_t generation, bool refreshEntitlement);
  Future<void> runSubscriptionRefresh(std::uint64_t generation);
  Future<void> finishSubscriptionRefresh(std::uint64_t generation);
  Future<void> runManageSubscription(std::uint64_t generation);
  Future<void> runClaim(std::uint64_t generation);
  void trialClaimFailed(const QString& code, std::uint64_t generation);

  Future<void> activate(std::function<Future<void>()> work);
  Future<void> runActive(std::uint64_t id, std::function<Future<void>()> work);
  Future<void> join() const;
  Future<void> withPaidCheckoutConfirmation(Future<void> operation,
                                            std::optional<QString> deviceId);
  Future<void> runContinuation(Future<void> operation, std::optional<QString> deviceId);
  Future<void> confirmCompletedCheckout(std::optional<QString> deviceId);
  Future<void> runStart(std::optional<QString> deviceId, std::uint64_t generation,
                        CheckoutPlan plan);
  Future<void> runCancel(std::uint64_t generation);
  Future<void> confirm(Confirmation confirmation);
  Future<void> runRecovery(std::uint64_t generation, std::optional<QDateTime> serverExpiry,
                           PreviousCheckout previous);
  Future<void> confirmRecoveredPaidAccess(std::optional<QString> deviceId);
  Future<void> runRecoveredPaidAccess(QString deviceId, std::uint64_t generation);
  Future<void> afterActive(Future<void> active, QString deviceId);
  void checkoutFailed(const QString& code, std::uint64_t generation);
  void checkoutNotCancelled(const QString& code);
  bool retireBackgroundConfirmation();
  void rememberPaidCheckoutExpiry();
  void forgetCheckoutSession();
  Future<void> clearCheckoutRecoveryExpiry();
  CustomerState confirmedAccountState(const CustomerEntitlement& entitlement,
                                      const CustomerUsage& usage, CustomerCheckoutStatus status,
                                      std::optional<QString> code) const;
  bool hasVerifiedPaidPeriod(const CustomerEntitlement& entitlement,
                             const CustomerUsage& usage) const;

  // The failure is returned as the value, null for success, so a caller such as confirm can decide
  // which failures to tolerate.
  Future<std::exception_ptr> requestDevices(bool requireFreshRead);
  Future<std::exception_ptr> runDeviceRead(std::optional<Future<std::exception_ptr>> previous);
  void retireDeviceReads();
  void abandonAccountWork();
  std::uint64_t beginDeviceRemoval(const QString& deviceId);
  Future<bool> withDeviceRemovalTimeout(QString deviceId, std::uint64_t generation,
                                        Future<bool> work);
  Future<bool> runRevoke(QString deviceId, std::uint64_t generation);
  Future<bool> pollDeviceRemoval(QString deviceId, std::uint64_t generation);
  Future<bool> runOwnRemoval(QString deviceId, std::uint64_t generation);
  void recordDeviceRemovalFailure(const QString& deviceId, const QString& code,
                                  std::uint64_t generation,
                                  std::optional<std::vector<CustomerDevice>> devices = {});
  Future<bool> runReconcileProtected(QString deviceId, std::uint64_t generation);
  Future<void> runReconcileRemovals();

  QDateTime now() const { return clock_(); }

  SecureAuthStore& store_;
  CustomerRepositoryContract& repository_;
  // The same object as repository_, seen through a wider interface. Both pointers are null when
  // the repository does not implement it, so check before use. Neither is owned.
  CustomerBillingRepository* billing_;
  CustomerRepository* customerRepository_;
  bool stagingTrialEligible_;
  bool usesNativeRuntime_;
  Options options_;
  Scheduler& scheduler_;
  ConnectionEvents& events_;
  UtcClock clock_;

  // Raised by abandonAccountWork. Checkout work whose captured value differs must not publish.
  std::uint64_t checkoutGeneration_ = 0;
  // Raised when a background confirmation is retired. It ends that polling alone and leaves the
  // account generation as it is.
  std::uint64_t backgroundGeneration_ = 0;
  std::uint64_t operations_ = 0;
  // The id of the operation that may clear active_, or 0 for none. Ids come from ++operations_ and
  // so start at 1.
  std::uint64_t activeId_ = 0;
  std::optional<Future<void>> active_;
  // The operation that continuation_ wraps. continuation_ can outlast that operation, so join
  // compares this id with activeId_ before handing it out.
  std::uint64_t wrappedStartId_ = 0;
  std::optional<Future<void>> continuation_;
  std::optional<CustomerCheckoutSession> currentSession_;
  // A checkout is known to be pending although no session is held, as after a restart. No expiry
  // is kept with it, so it stays set until a reset, a cancel or a confirmation clears it.
  bool sessionlessPending_ = false;
  // Where the account's period stood before the payment. With checkoutStartEstimate_ it goes to
  // the check that tells a new paid period from the old one. Both are empty in a recovery.
  std::optional<QDateTime> paidPeriodBaseline_;
  std::optional<QDateTime> checkoutStartEstimate_;
  // Carries the server's expiry from a checkout found to be already completed to
  // confirmCompletedCheckout, which takes it out once.
  std::optional<QDateTime> rememberedServerExpiry_;
  bool accountInvalidated_ = false;
  bool trialIneligible_ = false;
  std::uint64_t confirmations_ = 0;
  // While set, publish turns ready into failed with this code.
  std::optional<QString> pendingFailure_;

  // Billing diagnostics of the current attempt.
  std::optional<QString> billingAttemptId_;
  std::optional<std::int64_t> observationGeneration_;
  std::optional<Scheduler::Clock::time_point> stopwatch_;
  std::int64_t pollAttempt_ = 0;

  // Work in progress, empty when idle. A set portalFlight_ or usageFlight_ also makes
  // startTrialUpgrade and cancelPendingCheckout return without acting.
  std::optional<Future<void>> billingFlight_;
  std::optional<Future<void>> usageFlight_;
  std::optional<Future<void>> subscriptionFlight_;
  std::optional<Future<void>> portalFlight_;
  std::optional<Future<void>> claimFlight_;
  std::optional<Future<void>> recoveryFlight_;
  std::uint64_t flightIds_ = 0;
  std::uint64_t billingFlightId_ = 0, usageFlightId_ = 0, subscriptionFlightId_ = 0,
                portalFlightId_ = 0, claimFlightId_ = 0, recoveryFlightId_ = 0;

  std::optional<Future<std::exception_ptr>> deviceRead_;
  std::uint64_t deviceReadId_ = 0;
  std::uint64_t deviceListGeneration_ = 0;
  std::uint64_t removalGeneration_ = 0;
  // Coroutines take a token before their first await and await through it, so they get
  // OwnerGoneError instead of touching a destroyed cubit. As the last member it is destroyed
  // first, while the fields above still exist.
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

/*
 * Runs the customer, device, billing and trial requests as coroutines that first wait for an
 * identity token and then hand it to the gateway; the release check alone goes without one. Action
 * keys for a device removal, the billing portal and the trial claim live in members, so a retry
 * after a failure sends the same key again. Billing and claims have a generation counter each,
 * copied at the start and compared after the token wait, so a reset in between stops the request.
 * Overlapping portal or claim calls share one pending future, and a flight number tells a
 * finishing request whether that future is still its own.
 */
#include "client/customer/customer_repository.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "client/customer/customer_failure.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::app {

// The gateway is held by reference and must outlive the repository. The three sources are called
// without a check, so they must hold a function: an empty std::function throws
// std::bad_function_call.
CustomerRepository::CustomerRepository(const CustomerApiGateway& gateway, TokenSource validIdToken,
                                       ActionKeyGenerator newActionKey,
                                       InstallationIdSource installationId,
                                       QString applicationVersion)
    : gateway_(gateway),
      validIdToken_(std::move(validIdToken)),
      newActionKey_(std::move(newActionKey)),
      installationId_(std::move(installationId)),
      applicationVersion_(std::move(applicationVersion)) {}

QString CustomerRepository::defaultApplicationVersion() {
  return QString::fromUtf8(build::kVersion);
}

// Two hexadecimal digits per byte turn 16 bytes into 32. The portal and claim keys come from the
// same newActionKey_, so they carry this prefix too when this generator is the one passed in.
QString CustomerRepository::newCustomerActionKey() {
  return QStringLiteral("device-revoke-") +
         QString::fromStdString(hexEncode(secureRandomBytes(16)));
}

Future<CustomerEntitlement> CustomerRepository::entitlementForAccount() {
  const LifetimeToken alive = guard_.token();
  // If the repository is destroyed during the wait, the guard throws OwnerGoneError here, before
  // gateway_ is read. The final co_await needs no guard because no member is touched after it.
  const QString token = co_await alive.guard(validIdToken_());
  co_return co_await gateway_.entitlement(token);
}

Future<CustomerUsage> CustomerRepository::usageForAccount() {
  const LifetimeToken alive = guard_.token();
  const QString token = co_await alive.guard(validIdToken_());
  co_return co_await gateway_.usage(token);
}

Future<std::vector<CustomerDevice>> CustomerRepository::devicesForAccount() {
  const LifetimeToken alive = guard_.token();
  const QString token = co_await alive.guard(validIdToken_());
  co_return co_await gateway_.devices(token);
}

Future<CredentialState> CustomerRepository::credentialStateForDevice(QString deviceId) {
  const LifetimeToken alive = guard_.token();
  const QString token = co_await alive.guard(validIdToken_());
  co_return co_await gateway_.credentialState(deviceId, token);
}

// The key is stored before the request starts, so a second call for the same device, overlapping
// or after a failure, finds and reuses it.
Future<CredentialState> CustomerRepository::revokeDevice(QString deviceId) {
  auto found = revokeKeys_.find(deviceId);
  if (found == revokeKeys_.end()) found = revokeKeys_.emplace(deviceId, newActionKey_()).first;
  return revoke(std::move(deviceId), found->second);
}

Future<CredentialState> CustomerRepository::revoke(QString deviceId, QString key) {
  const LifetimeToken alive = guard_.token();
  const QString token = co_await alive.guard(validIdToken_());
  Future<CredentialState> request = gateway_.revokeDevice(deviceId, token, key);
  const CredentialState state = co_await alive.guard(request);
  // A failure keeps the key, so the retry is the same request to the service.
  const auto found = revokeKeys_.find(deviceId);
  // The map is searched again because it may have changed during the waits. Comparing the key
  // protects a newer one: if two calls share K1 and the first to finish erases it, a third call
  // stores K2, and the second call then leaves K2 alone.
  if (found != revokeKeys_.end() && found->second == key) revokeKeys_.erase(found);
  co_return state;
}

Future<CustomerRelease> CustomerRepository::releaseControl() {
  return gateway_.release(applicationVersion_);
}

// The generation is copied before the wait. A resetBillingAccount during it makes the numbers
// differ, and the token, which may belong to the previous account, is dropped with a failure.
Future<QString> CustomerRepository::billingToken() {
  const LifetimeToken alive = guard_.token();
  const std::int64_t generation = billingAccountGeneration_;
  QString token = co_await alive.guard(validIdToken_());
  if (generation != billingAccountGeneration_) throw CustomerFailure("authentication.required");
  co_return token;
}

Future<CustomerCheckoutSession> CustomerRepository::createCheckoutSession(CheckoutPlan plan) {
  const LifetimeToken alive = guard_.token();
  const QString token = co_await alive.guard(billingToken());
  co_return co_await gateway_.createCheckoutSession(token, plan);
}

Future<void> CustomerRepository::cancelCheckoutSession() {
  const LifetimeToken alive = guard_.token();
  const QString token = co_await alive.guard(billingToken());
  co_await gateway_.cancelCheckoutSession(token);
}

Future<BillingSummary> CustomerRepository::billingSummaryForAccount() {
  const LifetimeToken alive = guard_.token();
  const QString token = co_await alive.guard(billingToken());
  co_return co_await gateway_.billingSummary(token);
}

Future<BillingPortalSession> CustomerRepository::createPortalSession() {
  if (pendingPortal_) return *pendingPortal_;
  if (!portalKey_) portalKey_ = newActionKey_();
  const std::uint64_t flight = ++flights_;
  // Set before requestPortal runs, since that coroutine compares it with its own number on
  // finishing, which can happen before the call returns. Storing an already finished future would
  // leave it pending, and later calls would get the old result.
  portalFlight_ = flight;
  Future<BillingPortalSession> request = requestPortal(*portalKey_, flight);
  // A request that failed before its first suspension is over already.
  if (!request.isReady()) pendingPortal_ = request;
  return request;
}

Future<BillingPortalSession> CustomerRepository::requestPortal(QString key, std::uint64_t flight) {
  const LifetimeToken alive = guard_.token();
  std::optional<BillingPortalSession> session;
  std::exception_ptr failure;
  try {
    const QString token = co_await alive.guard(billingToken());
    Future<BillingPortalSession> request = gateway_.createPortalSession(token, key);
    session = co_await alive.guard(request);
  } catch (const OwnerGoneError&) {
    // The repository is gone, so the cleanup below, which reads and resets members, must be
    // skipped.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // The key stays until the portal opened or the account changed, so a retry repeats it.
  if (portalFlight_ == flight) pendingPortal_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*session);
}

void CustomerRepository::completePortalAction() {
  portalKey_.reset();
  pendingPortal_.reset();
  // Flight numbers start at 1, so 0 matches no request, and one still running cannot reset a
  // pending future stored after this call.
  portalFlight_ = 0;
}

void CustomerRepository::resetBillingAccount() {
  ++billingAccountGeneration_;
  completePortalAction();
}

// Created on first use and shared by the claim and the first-connection preparation, so both
// present the same key. Success does not drop it; only clearPendingStagingTrialClaim does.
QString CustomerRepository::claimKey() {
  if (!claimKey_) claimKey_ = newActionKey_();
  return *claimKey_;
}

void CustomerRepository::checkClaimGeneration(std::int64_t generation) const {
  if (generation != claimGeneration_) throw CustomerFailure("authentication.required");
}

Future<void> CustomerRepository::claimStagingFreeAccess() {
  if (pendingClaim_) return *pendingClaim_;
  const QString key = claimKey();
  const std::uint64_t flight = ++flights_;
  claimFlight_ = flight;
  Future<void> work = claim(key, claimGeneration_, flight);
  if (!work.isReady()) pendingClaim_ = work;
  return work;
}

Future<void> CustomerRepository::claim(QString key, std::int64_t generation, std::uint64_t flight) {
  const LifetimeToken alive = guard_.token();
  std::exception_ptr failure;
  try {
    const QString token = co_await alive.guard(validIdToken_());
    // Checked after the token wait and again after the installation id, because
    // clearPendingStagingTrialClaim can run during either one. A stale claim fails before it
    // reaches the gateway.
    checkClaimGeneration(generation);
    std::optional<QString> installationId;
    // An opaque session is bound to no installation.
    if (!token.startsWith(QLatin1String("n3."))) {
      installationId = co_await alive.guard(installationId_());
    }
    checkClaimGeneration(generation);
    Future<void> request = gateway_.claimStagingFreeAccess(token, key, installationId);
    co_await alive.guard(request);
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (claimFlight_ == flight) pendingClaim_.reset();
  if (failure) std::rethrow_exception(failure);
}

Future<void> CustomerRepository::prepareTrialForFirstConnection() {
  // The generation is read at the time of the call, so a clear during the waits that follow is
  // noticed.
  return prepareTrial(claimGeneration_);
}

Future<void> CustomerRepository::prepareTrial(std::int64_t generation) {
  const LifetimeToken alive = guard_.token();
  const std::optional<QString> installationId = co_await alive.guard(installationId_());
  checkClaimGeneration(generation);
  const QString token = co_await alive.guard(validIdToken_());
  checkClaimGeneration(generation);
  // claimKey() is called only after the last check; earlier, a cleared preparation could have
  // created a key for the claim that comes next.
  Future<void> request = gateway_.prepareTrialForFirstConnection(
      token, claimKey(), installationId.value_or(QString()));
  co_await alive.guard(request);
}

// Raising the generation stops claims and preparations still waiting for a token or installation
// id; dropping the key makes the next claim a new request to the service.
void CustomerRepository::clearPendingStagingTrialClaim() {
  ++claimGeneration_;
  claimKey_.reset();
  pendingClaim_.reset();
  claimFlight_ = 0;
}

}  // namespace nuvrel::app

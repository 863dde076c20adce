#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "client/customer/customer_api_gateway.h"
#include "client/customer/customer_records.h"

namespace nuvrel::app {

// What the customer state holder needs of any customer repository, the placeholder of an
// unconfigured runtime included.
class CustomerRepositoryContract {
 public:
  virtual ~CustomerRepositoryContract() = default;
  virtual Future<CustomerEntitlement> entitlementForAccount() = 0;
  virtual Future<CustomerUsage> usageForAccount() = 0;
  virtual Future<std::vector<CustomerDevice>> devicesForAccount() = 0;
  virtual Future<CredentialState> credentialStateForDevice(QString deviceId) = 0;
  virtual Future<CredentialState> revokeDevice(QString deviceId) = 0;
  virtual Future<CustomerCheckoutSession> createCheckoutSession(CheckoutPlan plan) = 0;
  virtual Future<CustomerRelease> releaseControl() = 0;
  virtual Future<void> claimStagingFreeAccess() = 0;
};

class CustomerBillingRepository {
 public:
  virtual ~CustomerBillingRepository() = default;
  virtual Future<void> cancelCheckoutSession() = 0;
  virtual Future<BillingPortalSession> createPortalSession() = 0;
  virtual Future<BillingSummary> billingSummaryForAccount() = 0;
};

class FirstConnectionTrialRepository {
 public:
  virtual ~FirstConnectionTrialRepository() = default;
  virtual Future<void> prepareTrialForFirstConnection() = 0;
};

// Supplies the account's identity token to each customer request and keeps the idempotency
// keys of the requests the service must not repeat (portal, claim, device revoke) across
// retries. UI thread only.
class CustomerRepository final : public CustomerRepositoryContract,
                                 public CustomerBillingRepository,
                                 public FirstConnectionTrialRepository {
 public:
  // The signed-in account's identity token, or AuthFailure "authentication.required".
  using TokenSource = std::function<Future<QString>()>;
  // A fresh idempotency key ("device-revoke-" and 32 lower-case hexadecimal digits).
  using ActionKeyGenerator = std::function<QString()>;
  // The installation id of the native connection preferences, when there is one.
  using InstallationIdSource = std::function<Future<std::optional<QString>>()>;

  CustomerRepository(const CustomerApiGateway& gateway, TokenSource validIdToken,
                     ActionKeyGenerator newActionKey, InstallationIdSource installationId,
                     QString applicationVersion = defaultApplicationVersion());

  // The version the release gate is asked about: the build's application version.
  static QString defaultApplicationVersion();
  // "device-revoke-" followed by 32 random lower-case hexadecimal digits.
  static QString newCustomerActionKey();

  Future<CustomerEntitlement> entitlementForAccount() override;
  Future<CustomerUsage> usageForAccount() override;
  Future<std::vector<CustomerDevice>> devicesForAccount() override;
  Future<CredentialState> credentialStateForDevice(QString deviceId) override;
  Future<CredentialState> revokeDevice(QString deviceId) override;
  Future<CustomerCheckoutSession> createCheckoutSession(CheckoutPlan plan) override;
  Future<CustomerRelease> releaseControl() override;
  Future<void> claimStagingFreeAccess() override;

  Future<void> cancelCheckoutSession() override;
  Future<BillingPortalSession> createPortalSession() override;
  Future<BillingSummary> billingSummaryForAccount() override;

  Future<void> prepareTrialForFirstConnection() override;

  void completePortalAction();
  void resetBillingAccount();
  void clearPendingStagingTrialClaim();

  std::int64_t billingAccountGeneration() const { return billingAccountGeneration_; }

 private:
  Future<QString> billingToken();
  Future<BillingPortalSession> requestPortal(QString key, std::uint64_t flight);
  Future<void> claim(QString key, std::int64_t generation, std::uint64_t flight);
  Future<CredentialState> revoke(QString deviceId, QString key);
  Future<void> prepareTrial(std::int64_t generation);
  QString claimKey();
  void checkClaimGeneration(std::int64_t generation) const;

  const CustomerApiGateway& gateway_;
  TokenSource validIdToken_;
  ActionKeyGenerator newActionKey_;
  InstallationIdSource installationId_;
  QString applicationVersion_;

  std::int64_t claimGeneration_ = 0;
  std::map<QString, QString> revokeKeys_;
  std::optional<QString> claimKey_;
  std::optional<Future<void>> pendingClaim_;
  std::optional<QString> portalKey_;
  std::optional<Future<BillingPortalSession>> pendingPortal_;
  std::int64_t billingAccountGeneration_ = 0;
  std::uint64_t flights_ = 0;
  std::uint64_t portalFlight_ = 0;
  std::uint64_t claimFlight_ = 0;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <map>
#include <optional>
#include <vector>

#include "client/customer/customer_access.h"
#include "client/customer/customer_records.h"

namespace nuvrel::app {

enum class CustomerAccessStatus { initial, loading, ready, blocked, failed };
enum class CustomerCheckoutStatus {
  idle,
  launching,
  confirming,
  pending,
  awaitingCredential,
  failed,
  confirmed
};
enum class CustomerTrialClaimStatus { idle, claiming, failed };

QString toString(CustomerAccessStatus value);
QString toString(CustomerBlockReason value);
QString toString(CustomerCheckoutStatus value);
// "ready", "entitlement", "confirming", ... as the event log names them.
QString nameOf(CustomerAccessStatus value);
QString nameOf(CustomerBlockReason value);
QString nameOf(CustomerCheckoutStatus value);

// The changes of one copy. An absent value keeps the field; the seven clear flags remove
// theirs (a value given with its clear flag wins).
struct CustomerStateChanges {
  std::optional<CustomerAccessStatus> status{};
  std::optional<CustomerEntitlement> entitlement{};
  std::optional<CustomerUsage> usage{};
  std::optional<std::vector<CustomerDevice>> devices{};
  std::optional<bool> isDevicesRefreshing{};
  std::optional<QString> devicesErrorCode{};
  std::optional<QString> revokingDeviceId{};
  std::optional<std::map<QString, QString>> deviceRemovalErrorCodes{};
  std::optional<QString> errorCode{};
  std::optional<QString> usageErrorCode{};
  std::optional<bool> isUsageRefreshing{};
  std::optional<CustomerCheckoutStatus> checkoutStatus{};
  std::optional<QString> checkoutErrorCode{};
  std::optional<CustomerTrialClaimStatus> trialClaimStatus{};
  std::optional<QString> trialClaimErrorCode{};
  std::optional<BillingSummary> billingSummary{};
  std::optional<bool> billingRefreshing{};
  std::optional<bool> subscriptionRefreshError{};
  std::optional<CheckoutPlan> checkoutPlan{};
  std::optional<bool> billingError{};
  std::optional<bool> portalBusy{};
  std::optional<bool> portalError{};
  std::optional<bool> billingPlatformAllowed{};
  std::optional<bool> checkoutCancelling{};
  std::optional<bool> checkoutInBackground{};
  bool clearUsage = false;
  bool clearUsageError = false;
  bool clearDevicesError = false;
  bool clearRevokingDevice = false;
  bool clearError = false;
  bool clearCheckoutError = false;
  bool clearTrialClaimError = false;
};

struct CustomerState {
  CustomerAccessStatus status = CustomerAccessStatus::initial;
  std::optional<CustomerBlockReason> blockReason{};
  std::optional<CustomerRelease> release{};
  std::optional<CustomerEntitlement> entitlement{};
  std::optional<CustomerUsage> usage{};
  std::vector<CustomerDevice> devices{};
  bool isDevicesRefreshing = false;
  std::optional<QString> devicesErrorCode{};
  std::optional<QString> revokingDeviceId{};
  std::map<QString, QString> deviceRemovalErrorCodes{};
  std::optional<QString> errorCode{};
  std::optional<QString> usageErrorCode{};
  bool isUsageRefreshing = false;
  CustomerCheckoutStatus checkoutStatus = CustomerCheckoutStatus::idle;
  std::optional<QString> checkoutErrorCode{};
  CustomerTrialClaimStatus trialClaimStatus = CustomerTrialClaimStatus::idle;
  std::optional<QString> trialClaimErrorCode{};
  bool stagingClaimOffered = false;
  std::optional<BillingSummary> billingSummary{};
  bool billingRefreshing = false;
  bool subscriptionRefreshError = false;
  std::optional<CheckoutPlan> checkoutPlan{};
  bool billingError = false;
  bool portalBusy = false;
  bool portalError = false;
  bool billingPlatformAllowed = false;
  bool checkoutCancelling = false;
  bool checkoutInBackground = false;

  CustomerState copyWith(const CustomerStateChanges& changes) const;

  bool allowsProtectedConnection() const;
  std::optional<ConnectionAccessIssue> connectionAccessIssue() const;
  bool canShowStagingTrialClaim() const;
  bool canClaimStagingTrial() const;
  bool canStartTrialUpgrade() const;
  bool requiresTrialUpgrade() const;
  bool billingPlatformClosed() const;

  friend bool operator==(const CustomerState&, const CustomerState&) = default;
};

// A paid, live entitlement whose usage shows a paid period that began with this checkout:
// after `baseline`, or not before `startEstimate`; any period when no baseline is kept.
bool isVerifiedPaidPeriod(const CustomerEntitlement& entitlement, const CustomerUsage& usage,
                          bool usesNativeRuntime, const std::optional<QDateTime>& baseline,
                          const std::optional<QDateTime>& startEstimate);
// The exact shape of a fresh staging trial, pending or started: nothing used of 2 GB, a warning
// at 1.6 GB, a seven-day period still running at `now`.
bool isExactStagingTrial(const CustomerEntitlement& entitlement, const CustomerUsage& usage,
                         const QDateTime& now);

}  // namespace nuvrel::app

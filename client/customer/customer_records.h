#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/value.h"

namespace nuvrel::app {

enum class CustomerPlan {
  personalMonthlyHkd,
  personalAnnualHkd,
  boundedTrial,
  approvedBeta,
  temporaryAccess
};
enum class EntitlementSource { none, paid, trial, beta, temporaryAccess };
enum class EntitlementState { none, enabled, grace, suspended, ended };
enum class CustomerUsageState { normal, warning, exhausted };
enum class CredentialOperation { ensure, remove };
enum class CredentialCommandStatus {
  none,
  pending,
  processing,
  acknowledged,
  deadLetter,
  superseded
};
enum class ReleaseCompatibility { supported, upgradeRequired };
enum class CheckoutPlan { monthly, annual };

// Wire texts, and the "Enum.value" text forms.
QString wireText(CustomerPlan value);
QString wireText(EntitlementSource value);
QString wireText(EntitlementState value);
QString wireText(CustomerUsageState value);
QString wireText(CredentialOperation value);
QString wireText(CredentialCommandStatus value);
QString wireText(ReleaseCompatibility value);
// The plan code a checkout of this plan buys.
QString planCode(CheckoutPlan plan);
std::optional<CheckoutPlan> checkoutPlanForCode(const QString& code);
QString toString(CheckoutPlan value);
QString toString(CredentialCommandStatus value);

// All decoders below fail with CustomerFailure "customer.response_invalid".

struct CustomerEntitlement {
  std::optional<CustomerPlan> planCode;
  EntitlementSource source = EntitlementSource::none;
  EntitlementState state = EntitlementState::none;
  std::optional<QDateTime> currentPeriodEnd;
  bool cancelAtPeriodEnd = false;
  std::optional<QDateTime> graceUntil;
  std::optional<QDateTime> issuedAt;
  std::optional<QDateTime> expiresAt;
  std::optional<int> deviceLimit;

  static CustomerEntitlement fromJson(const Value& value);
  // No plan, nothing issued, nothing scheduled.
  bool isExactNoEntitlement() const;
  // A trial claimed but not started: it begins with the first connection.
  bool isPendingTrial() const;
  friend bool operator==(const CustomerEntitlement&, const CustomerEntitlement&) = default;
};

struct CustomerUsage {
  QDateTime periodStart;
  QDateTime periodEnd;
  QDateTime measuredAt;
  std::int64_t usedBytes = 0;
  std::int64_t remainingBytes = 0;
  std::int64_t limitBytes = 0;
  std::int64_t warningAtBytes = 0;
  CustomerUsageState state = CustomerUsageState::normal;

  static CustomerUsage fromJson(const Value& value);
  friend bool operator==(const CustomerUsage&, const CustomerUsage&) = default;
};

// The credential command state of one device; the command ids, generation and update time
// are checked but not kept.
struct CredentialState {
  std::optional<CredentialOperation> operation;
  CredentialCommandStatus status = CredentialCommandStatus::none;

  static CredentialState fromJson(const Value& value);
  friend bool operator==(const CredentialState&, const CredentialState&) = default;
};

struct CustomerDevice {
  QString deviceId;
  QString displayName;
  QString platform;
  std::optional<QString> model;
  std::optional<QString> osVersion;
  std::optional<QString> appVersion;
  std::optional<QDateTime> lastSeenAt;
  std::optional<QDateTime> revokedAt;
  CredentialState credentialState;
  bool isCurrent = false;

  static CustomerDevice fromJson(const Value& value);

  // A removal is under way or failed in a way that still holds the device's seat.
  bool blocksReplacement() const;
  bool isRevoked() const;
  bool canRevoke() const;
  CustomerDevice withCredentialState(CredentialState state) const;
  friend bool operator==(const CustomerDevice&, const CustomerDevice&) = default;
};

struct MaintenanceControl {
  bool active = false;
  std::optional<QString> message;

  static MaintenanceControl fromJson(const Value& value);
  friend bool operator==(const MaintenanceControl&, const MaintenanceControl&) = default;
};

struct CustomerRelease {
  QString platform;
  QString minimumSupportedVersion;
  QString recommendedVersion;
  ReleaseCompatibility compatibility = ReleaseCompatibility::supported;
  MaintenanceControl maintenance;

  static CustomerRelease fromJson(const Value& value);
  friend bool operator==(const CustomerRelease&, const CustomerRelease&) = default;
};

struct CustomerCheckoutSession {
  QUrl url;
  QDateTime expiresAt;

  static constexpr std::int64_t kMaxExpirySeconds = 8640000000000;
  static CustomerCheckoutSession fromJson(const Value& value);
  friend bool operator==(const CustomerCheckoutSession&, const CustomerCheckoutSession&) = default;
};

struct BillingPortalSession {
  QUrl url;

  static BillingPortalSession fromJson(const Value& value);
  friend bool operator==(const BillingPortalSession&, const BillingPortalSession&) = default;
};

struct BillingPlan {
  QString code;
  QString currency;
  std::int64_t amountMinor = 0;
  QString interval;

  static BillingPlan fromJson(const Value& value);
  std::optional<CheckoutPlan> checkoutPlan() const { return checkoutPlanForCode(code); }
  friend bool operator==(const BillingPlan&, const BillingPlan&) = default;
};

// A checkout the service holds open for the account.
struct BillingPendingCheckout {
  CheckoutPlan plan = CheckoutPlan::monthly;
  std::optional<QDateTime> expiresAt;

  friend bool operator==(const BillingPendingCheckout&, const BillingPendingCheckout&) = default;
};

struct BillingSummary {
  QString environment;
  bool canCheckout = false;
  bool canManage = false;
  std::vector<BillingPlan> plans;
  std::optional<QString> status;
  std::optional<QString> reason;
  std::optional<BillingPendingCheckout> pendingCheckout;

  static BillingSummary fromJson(const Value& value);
  friend bool operator==(const BillingSummary&, const BillingSummary&) = default;
};

// The longest link any billing check accepts.
inline constexpr qsizetype kMaxBillingUrlChars = 8192;

// https on the payment processor's checkout host, no user information, no port but 443, a
// path.
bool isStripeCheckoutUrl(const QUrl& uri);
// https on the processor's billing-portal host, no user information, no port but 443, no
// fragment; "/p/session" with a query or "/p/session/<one segment>".
bool isBillingPortalUrl(const QUrl& uri);
// At most 8192 characters, https, a host, no user information, no port but 443.
bool isBillingLegalUrl(const QUrl& uri);

// The service's terms of service and privacy policy, from the build settings.
struct BillingLegalLinks {
  std::optional<QUrl> termsOfService;
  std::optional<QUrl> privacyPolicy;

  static const BillingLegalLinks& builtIn();
  static std::optional<QUrl> parse(const QString& text);
  bool isConfigured() const { return termsOfService.has_value() && privacyPolicy.has_value(); }
};

// Helpers the gateway shares with the records.
bool isCustomerVersion(const QString& text);
bool isCustomerUuid(const QString& text);

}  // namespace nuvrel::app

#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/async/future.h"
#include "client/presentation/account/account_views.h"

// What the subscription card reads of the customer holder: the entitlement's billing fields,
// the billing summary and the checkout progress. The composition binds an adapter over the
// customer holder.
namespace nuvrel::app::view {

enum class CheckoutStatus {
  idle,
  launching,
  confirming,
  pending,
  awaitingCredential,
  failed,
  confirmed
};
enum class CheckoutPlan { monthly, annual };

struct BillingPlan {
  QString code{};
  QString currency{};
  std::int64_t amountMinor = 0;
  QString interval{};
  bool operator==(const BillingPlan&) const = default;
};

struct BillingPendingCheckout {
  CheckoutPlan plan = CheckoutPlan::monthly;
  std::optional<QDateTime> expiresAt{};
  bool operator==(const BillingPendingCheckout&) const = default;
};

struct BillingSummary {
  QString environment{};
  bool canCheckout = false;
  bool canManage = false;
  std::vector<BillingPlan> plans{};
  std::optional<QString> status{};
  std::optional<QString> reason{};
  std::optional<BillingPendingCheckout> pendingCheckout{};
  bool operator==(const BillingSummary&) const = default;
};

struct SubscriptionEntitlement {
  EntitlementSource source = EntitlementSource::none;
  EntitlementState state = EntitlementState::none;
  bool isPendingTrial = false;
  std::optional<QString> planCode{};
  bool cancelAtPeriodEnd = false;
  std::optional<QDateTime> currentPeriodEnd{};
  std::optional<QDateTime> expiresAt{};
  std::optional<QDateTime> graceUntil{};
  bool operator==(const SubscriptionEntitlement&) const = default;
};

struct SubscriptionState {
  std::optional<SubscriptionEntitlement> entitlement{};
  std::optional<AccountUsage> usage{};
  CheckoutStatus checkoutStatus = CheckoutStatus::idle;
  std::optional<QString> checkoutErrorCode{};
  std::optional<CheckoutPlan> checkoutPlan{};
  std::optional<BillingSummary> billingSummary{};
  bool billingRefreshing = false;
  bool subscriptionRefreshError = false;
  bool billingError = false;
  bool portalBusy = false;
  bool portalError = false;
  bool billingPlatformAllowed = false;
  bool checkoutCancelling = false;
  bool checkoutInBackground = false;
  // The holder's own record of a checkout it still tracks.
  bool hasPendingCheckout = false;
  bool operator==(const SubscriptionState&) const = default;
};

// The customer holder's billing side. None is awaited by the card except the payment check;
// progress and failures arrive as states.
class SubscriptionHolder : public Holder<SubscriptionState> {
 public:
  virtual void refreshSubscription() = 0;
  virtual void manageSubscription() = 0;
  virtual void startTrialUpgrade(const std::optional<QString>& deviceId, CheckoutPlan plan) = 0;
  virtual void cancelPendingCheckout(const std::optional<QString>& deviceId) = 0;
  virtual Future<void> checkPaymentConfirmation(const std::optional<QString>& deviceId) = 0;
};

}  // namespace nuvrel::app::view

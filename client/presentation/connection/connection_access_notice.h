#pragma once

#include <QDateTime>
#include <QScrollArea>
#include <QTimeZone>
#include <cstdint>
#include <functional>
#include <optional>

#include "client/customer/customer_access.h"
#include "client/l10n/app_localizations.h"

namespace nuvrel::app {

// The customer state's parts the access notice reads.
struct ConnectionAccessNoticeState {
  bool billingPlatformClosed = false;
  bool hasBillingError = false;
  bool hasBillingSummary = false;
  bool billingAllowedOnPlatform = true;
  bool summaryAllowsCheckout = true;
  bool summaryAllowsManagement = true;
  // The entitlement's expiresAt, else its currentPeriodEnd.
  std::optional<QDateTime> entitlementEnd{};
  std::optional<std::int64_t> usedBytes{};
  std::optional<std::int64_t> limitBytes{};
  std::optional<QDateTime> usagePeriodEnd{};
  // What keeps "Update status" disabled.
  bool customerLoading = false;
  bool usageRefreshing = false;
  bool revokingDevice = false;
  bool trialClaiming = false;
  bool checkoutLaunching = false;
  bool checkoutConfirmingInForeground = false;
};

// The full-page notice that replaces the connection page while the account cannot connect.
class ConnectionAccessNotice final : public QScrollArea {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 560;

  ConnectionAccessNotice(const AppLocalizations& catalogue, ConnectionAccessIssue issue,
                         const ConnectionAccessNoticeState& state, std::function<void()> onAccount,
                         std::function<void()> onRefresh,
                         const QTimeZone& zone = QTimeZone::systemTimeZone(),
                         QWidget* parent = nullptr);

  static bool purchaseOfferable(ConnectionAccessIssue issue, const ConnectionAccessNoticeState& s);
  static bool refreshDisabled(const ConnectionAccessNoticeState& s);
};

}  // namespace nuvrel::app

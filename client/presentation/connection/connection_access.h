#pragma once

#include <QString>
#include <optional>

#include "client/l10n/app_localizations.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

// What the access decision reads, as plain values. The section, the menu-bar surface and the
// shell's continuation fill it from the holders in scope.
struct AccessContext {
  view::SecureSignOutStatus secureSignOut = view::SecureSignOutStatus::idle;
  // The sign-out is pending only because the keychain cannot be read.
  bool secureSignOutKeychainUnavailable = false;
  // The recorded sign-out was damaged and set aside: it must be asked for again.
  bool secureSignOutStillPending = false;
  view::StartupSafetyStatus startupSafety = view::StartupSafetyStatus::ready;
  bool signInBusy = false;
  bool restoreSessionFailed = false;
  std::optional<QString> lastRestoreFailureCode{};
  bool signedIn = false;
  // The tunnel observes an existing connection, or is connecting, connected or reconnecting.
  bool engaged = false;

  bool deviceLimitReached = false;
  std::optional<QString> pendingNodeId{};
  bool hasNativeEnrollment = false;
  bool deviceLoading = false;
  std::optional<QString> deviceErrorCode{};
  std::optional<QString> deviceErrorStage{};  // the bootstrap stage: "register", "nodes", ...
  bool hasDeviceId = false;
  enum class DeviceAccess { other, readError, confirmedUnavailable };
  DeviceAccess deviceAccess = DeviceAccess::other;

  view::CustomerAccessStatus customerStatus = view::CustomerAccessStatus::ready;
  std::optional<QString> customerErrorCode{};
  bool hasConnectionAccessIssue = false;
  // Maintenance, an upgrade required, an entitlement neither enabled nor in grace, exhausted
  // usage or a checkout awaiting its credential.
  bool accountAttention = false;
  bool hasBlockReason = false;
  bool hasUsage = false;
  bool hasUsageErrorCode = false;
  bool usageRefreshing = false;
  bool paidEntitlementEnded = false;

  bool accountBootstrapPending = false;
};

// The button of the access notice.
enum class AccessAction {
  none,
  retrySecureSignOut,
  retryStartupSafety,
  restoreSession,
  selectPendingNode,
  retryBootstrap,
  openAccountSection,
  recoverRevokedInstallation
};

// While the client starts, restores, signs in or out and loads the account: whether the
// connection area may show the account's data and which one notice explains why connecting is
// not yet possible.
struct ColdStartConnectionAccess {
  bool withholdsAccountData = false;
  bool signedOut = false;
  bool accessPending = false;
  std::optional<QString> noticeText{};
  bool noticeIsError = false;
  AccessAction action = AccessAction::none;
  std::optional<QString> noticeActionLabel{};
  bool noticeInProgress = false;
  // The node a selectPendingNode action chooses again.
  std::optional<QString> actionNodeId{};

  static ColdStartConnectionAccess allClear() { return {}; }
  static ColdStartConnectionAccess fromContext(const AccessContext& context,
                                               const AppLocalizations& catalogue);

  bool operator==(const ColdStartConnectionAccess&) const = default;
};

// Browsing only while a sign-in holder is in scope and no account is signed in.
enum class RoutingManagementAccess { browseOnly, editLocal };
RoutingManagementAccess routingManagementAccess(bool signInHolderInScope, bool signedIn);

}  // namespace nuvrel::app

/*
 * Pins which notice, action and access flags a cold start yields for a given account situation.
 * The table starts each row from a quiet context, lets the row change a few fields, and compares
 * the result of Access::fromContext field by field. Several rows set more than one problem at
 * once, which fixes the order in which problems win. Two smaller tests cover a pending node while
 * the device loads and the Chinese texts, and the last one checks the separate routing management
 * rule.
 */
#include "client/presentation/connection/connection_access.h"

#include <gtest/gtest.h>

#include <functional>

namespace nuvrel::app {
namespace {

using Access = ColdStartConnectionAccess;
using view::CustomerAccessStatus;

// A signed-in account with a device and usage: nothing to say.
AccessContext ready() {
  // Rows rely on these three flags being true: clearing hasDeviceId alone already makes access
  // pending, and clearing signedIn withholds account data.
  return AccessContext{.signedIn = true, .hasDeviceId = true, .hasUsage = true};
}

// One situation and the full result expected for it. The fields are filled by position, so a new
// field in the middle shifts the values of all rows.
struct Row {
  const char* name;
  // Receives a fresh ready() context and changes it in place, so a row lists only what differs
  // from the quiet case.
  std::function<void(AccessContext&)> arrange;
  const char* text;  // "" for none
  bool error;
  AccessAction action;
  const char* label;  // "" for none
  // Independent of pending: a failed restore withholds data without being pending, while sign-out
  // running sets both flags.
  bool withholds;
  bool pending;
};

TEST(ColdStartConnectionAccess, PrecedenceTable) {
  const AppLocalizations en = AppLocalizationsEn();
  // The rows do not follow the order of precedence. To see which of two problems wins, look for a
  // row that sets both.
  const Row rows[] = {
      {"all clear", [](auto&) {}, "", false, AccessAction::none, "", false, false},
      {"sign-out pending beats everything",
       [](auto& c) {
         // The three fields below would each produce a notice of their own, so this row shows that
         // a pending sign-out outranks a startup failure, a failed restore and the device limit.
         c.secureSignOut = view::SecureSignOutStatus::pending;
         c.startupSafety = view::StartupSafetyStatus::startupFailed;
         c.restoreSessionFailed = true;
         c.deviceLimitReached = true;
       },
       "Sign-out is pending. Nuvrel kept your credentials so it can retry safely.", true,
       AccessAction::retrySecureSignOut, "Retry secure sign-out", true, false},
      {"sign-out running: a label without a button",
       [](auto& c) { c.secureSignOut = view::SecureSignOutStatus::running; }, "", false,
       AccessAction::none, "Retry secure sign-out", true, true},
      {"failed safety check beats a failed restore",
       [](auto& c) {
         // With both problems set, the text and the retry belong to the safety check; the restore
         // error stays hidden.
         c.startupSafety = view::StartupSafetyStatus::shutdownBlocked;
         c.restoreSessionFailed = true;
       },
       "Connection safety check failed.", true, AccessAction::retryStartupSafety,
       "Retry connection check", true, false},
      {"safety still checking",
       [](auto& c) { c.startupSafety = view::StartupSafetyStatus::checking; }, "", false,
       AccessAction::none, "", true, true},
      {"busy sign-in while engaged",
       [](auto& c) {
         // Both fields are set because the row covers a sign-in that runs while the connection is
         // engaged. It shows a plain progress text with no button, and access stays pending.
         c.signInBusy = true;
         c.engaged = true;
       },
       "Updating account and connection details…", false, AccessAction::none, "", true, true},
      {"neutral restore only when engaged with auth.unavailable",
       [](auto& c) {
         // Being engaged softens the result: the same failure code gives a non-error text and
         // "Refresh details" here, but an error and "Try again" in the next row, where engaged is
         // left out. The action is restoreSession in both.
         c.restoreSessionFailed = true;
         c.engaged = true;
         c.lastRestoreFailureCode = QStringLiteral("auth.unavailable");
       },
       "Account and connection details could not be updated.", false, AccessAction::restoreSession,
       "Refresh details", true, false},
      {"failed restore otherwise",
       [](auto& c) {
         c.restoreSessionFailed = true;
         c.lastRestoreFailureCode = QStringLiteral("auth.unavailable");
       },
       "Unable to restore your session.", true, AccessAction::restoreSession, "Try again", true,
       false},
      {"signed out", [](auto& c) { c.signedIn = false; }, "", false, AccessAction::none, "", true,
       false},
      {"a pending sign-out that is only an unreadable keychain names the keychain",
       [](auto& c) {
         // The keychain flag replaces only the text. Action, label and flags stay those of the
         // plain pending sign-out.
         c.secureSignOut = view::SecureSignOutStatus::pending;
         c.secureSignOutKeychainUnavailable = true;
       },
       "The system keychain cannot be opened, so Nuvrel cannot read or keep your sign-in. Check "
       "that the keychain is set up and unlocked, then try again.",
       true, AccessAction::retrySecureSignOut, "Retry secure sign-out", true, false},
      {"a pending sign-out whose record was damaged asks for it again",
       [](auto& c) {
         // Again only the text changes, now asking the user to sign out again, and the retry
         // action is kept.
         c.secureSignOut = view::SecureSignOutStatus::pending;
         c.secureSignOutStillPending = true;
       },
       "The sign-out you asked for has not finished yet. Sign out again to finish it.", true,
       AccessAction::retrySecureSignOut, "Retry secure sign-out", true, false},
      {"a restore that found no keychain names the keychain",
       [](auto& c) {
         // The failure code picks the keychain text, while the action is still restoreSession,
         // unlike the sign-out row with the same wording.
         c.restoreSessionFailed = true;
         c.lastRestoreFailureCode = QStringLiteral("auth.secure_storage_unavailable");
       },
       "The system keychain cannot be opened, so Nuvrel cannot read or keep your sign-in. Check "
       "that the keychain is set up and unlocked, then try again.",
       true, AccessAction::restoreSession, "Try again", true, false},
      {"signed out because the stored session was damaged and set aside",
       [](auto& c) {
         // Being signed out normally gives no notice. This code adds an error text but no action,
         // so the notice carries no button.
         c.signedIn = false;
         c.lastRestoreFailureCode = QStringLiteral("auth.secure_storage_invalid");
       },
       "The sign-in that Nuvrel keeps on this computer was damaged. Nuvrel set it aside; sign in "
       "again.",
       true, AccessAction::none, "", true, false},
      {"pending node with a stop pending",
       [](auto& c) {
         // A pending node on an enrolled device turns a device error into a retry of that node.
         // Account data is not withheld here, in contrast to the plain device errors further down.
         c.pendingNodeId = QStringLiteral("n2");
         c.hasNativeEnrollment = true;
         c.deviceErrorCode = QStringLiteral("connection.stop_pending");
       },
       "Wait for the previous tunnel stop to finish before reconnecting.", true,
       AccessAction::selectPendingNode, "Try again", false, false},
      {"pending node, owner changed",
       [](auto& c) {
         // Same setup as the row before with another error code: the text changes, the retry does
         // not.
         c.pendingNodeId = QStringLiteral("n2");
         c.hasNativeEnrollment = true;
         c.deviceErrorCode = QStringLiteral("connection.owner_changed");
       },
       "Please sign in again to secure this device.", true, AccessAction::selectPendingNode,
       "Try again", false, false},
      {"device limit", [](auto& c) { c.deviceLimitReached = true; },
       "This account has reached its device limit. Open Your devices to sign out a device you no "
       "longer use, then return and retry.",
       true, AccessAction::openAccountSection, "Your devices", true, false},
      {"revoked device", [](auto& c) { c.deviceErrorCode = QStringLiteral("device.revoked"); },
       "This device has been signed out of Nuvrel. Sign in again to continue.", true,
       AccessAction::recoverRevokedInstallation, "Sign in again", true, false},
      {"other device error", [](auto& c) { c.deviceErrorCode = QStringLiteral("device.unknown"); },
       "Protected access is temporarily unavailable.", true, AccessAction::retryBootstrap,
       "Try again", true, false},
      {"usage unavailable",
       [](auto& c) {
         // A missing device alone would count as pending, as the "no device yet" row shows. With a
         // usage error code present, the error and its retry win and pending is false.
         c.hasUsage = false;
         c.hasUsageErrorCode = true;
         c.hasDeviceId = false;
       },
       "Account usage unavailable", true, AccessAction::retryBootstrap, "Try again", true, false},
      {"refresh failed while engaged",
       [](auto& c) {
         // While engaged, a failed customer refresh is reported with noticeIsError false, yet it
         // still offers a retry.
         c.engaged = true;
         c.customerStatus = CustomerAccessStatus::failed;
         c.customerErrorCode = QStringLiteral("customer.unavailable");
       },
       "Unable to refresh account details. Please try again.", false, AccessAction::retryBootstrap,
       "Try again", true, false},
      {"details failed while engaged",
       [](auto& c) {
         // The error code, its stage and the readError access are set together to describe a
         // failed read of connection details, which is also reported without the error flag while
         // engaged.
         c.engaged = true;
         c.deviceErrorCode = QStringLiteral("connection.unavailable");
         c.deviceErrorStage = QStringLiteral("nodes");
         c.deviceAccess = AccessContext::DeviceAccess::readError;
       },
       "Account and connection details could not be updated.", false, AccessAction::retryBootstrap,
       "Try again", true, false},
      {"access issue while idle: the notice page takes over",
       [](auto& c) {
         // The device limit alone would give an error and "Your devices". Setting both shows that
         // an access issue suppresses that notice and leaves account data available.
         c.hasConnectionAccessIssue = true;
         c.deviceLimitReached = true;
       },
       "", false, AccessAction::none, "", false, false},
      {"loading customer", [](auto& c) { c.customerStatus = CustomerAccessStatus::loading; }, "",
       false, AccessAction::none, "", true, true},
      {"no device yet", [](auto& c) { c.hasDeviceId = false; }, "", false, AccessAction::none, "",
       true, true},
      {"no device after a paid entitlement ended",
       [](auto& c) {
         // Compare with the row before: the ended entitlement makes the missing device an expected
         // state, so access is neither pending nor withheld.
         c.hasDeviceId = false;
         c.paidEntitlementEnded = true;
       },
       "", false, AccessAction::none, "", false, false},
  };
  for (const Row& row : rows) {
    // Built anew for each row, so no change can leak from one situation into the next.
    AccessContext context = ready();
    row.arrange(context);
    const Access access = Access::fromContext(context, en);
    // value_or lets the row hold plain text although the result is optional. The checks are
    // EXPECT, so one wrong field does not hide the others, and the streamed name tells which row
    // failed.
    EXPECT_EQ(access.noticeText.value_or(QString()), QString::fromUtf8(row.text)) << row.name;
    EXPECT_EQ(access.noticeIsError, row.error) << row.name;
    EXPECT_EQ(access.action, row.action) << row.name;
    EXPECT_EQ(access.noticeActionLabel.value_or(QString()), QString::fromUtf8(row.label))
        << row.name;
    EXPECT_EQ(access.withholdsAccountData, row.withholds) << row.name;
    EXPECT_EQ(access.accessPending, row.pending) << row.name;
  }
}

// The same context is read twice, with only deviceLoading changed between the two calls.
TEST(ColdStartConnectionAccess, PendingNodeRetryWaitsForTheDevice) {
  AccessContext context = ready();
  context.pendingNodeId = QStringLiteral("n2");
  context.hasNativeEnrollment = true;
  context.deviceLoading = true;
  const Access loading = Access::fromContext(context, AppLocalizationsEn());
  // While the device loads, no action is offered, so a second selection cannot be started from the
  // notice.
  EXPECT_TRUE(loading.accessPending);
  EXPECT_EQ(loading.action, AccessAction::none);
  context.deviceLoading = false;
  // Once loading ends, the retry carries the id of the node that was pending, so it goes back to
  // n2.
  EXPECT_EQ(Access::fromContext(context, AppLocalizationsEn()).actionNodeId, "n2");
}

TEST(ColdStartConnectionAccess, TextsFollowTheCatalogue) {
  AccessContext context = ready();
  context.startupSafety = view::StartupSafetyStatus::startupFailed;
  // Comparing the optional directly with a QString fails when it holds no value, so this checks
  // presence and wording together. Simplified Chinese is checked on the text and Traditional
  // Chinese on the label.
  EXPECT_EQ(Access::fromContext(context, AppLocalizationsZhHans()).noticeText,
            QString::fromUtf8("无法完成连接安全检查。"));
  EXPECT_EQ(Access::fromContext(context, AppLocalizationsZhHant()).noticeActionLabel,
            QString::fromUtf8("重試連線檢查"));
}

TEST(RoutingManagementAccessRule, BrowseOnlyWhenSignedOutWithASignInHolder) {
  // browseOnly needs the first argument true and the second false. Changing either one of them
  // gives editLocal.
  EXPECT_EQ(routingManagementAccess(true, false), RoutingManagementAccess::browseOnly);
  EXPECT_EQ(routingManagementAccess(true, true), RoutingManagementAccess::editLocal);
  EXPECT_EQ(routingManagementAccess(false, false), RoutingManagementAccess::editLocal);
}

}  // namespace
}  // namespace nuvrel::app

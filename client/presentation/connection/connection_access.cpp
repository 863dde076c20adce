/*
 * Decides, from plain values alone, whether account data is held back, whether access is still
 * pending, and which single notice and button are shown. The decision is a ladder: the first step
 * that matches returns, so its order is the priority. Sign-out comes before start-up safety, then
 * sign-in, a pending node choice, and last the customer and device problems. Moving a step changes
 * which cause the user sees when several hold at once. The code helpers only choose words; the
 * action is set separately and must be kept in step with them.
 */
#include "client/presentation/connection/connection_access.h"

namespace nuvrel::app {
namespace {

using Status = view::CustomerAccessStatus;

// Gets the code worked out in the last step, which may be empty when the customer status failed or
// is blocked without a device error; empty and unlisted codes both end in the general text.
QString deviceCodeText(const AppLocalizations& catalogue, const QString& code) {
  if (code == QLatin1String("device_limit_reached"))
    return catalogue.ui(MessageId::nativeDeviceLimit);
  if (code == QLatin1String("device.revoked")) return catalogue.pick(InlineText::deviceSignedOut);
  if (code == QLatin1String("authentication.required")) {
    return catalogue.ui(MessageId::signInAgainDevice);
  }
  return catalogue.pick(InlineText::protectedAccessUnavailable);
}

// Used only while a node choice is pending, where the codes can also concern a previous tunnel
// that has not stopped. Unlisted codes get the general text.
QString pendingNodeText(const AppLocalizations& catalogue, const QString& code) {
  if (code == QLatin1String("connection.stop_pending"))
    return catalogue.ui(MessageId::waitPreviousStop);
  if (code == QLatin1String("connection.local_stop_required")) {
    return catalogue.ui(MessageId::confirmTunnelStoppedFailed);
  }
  if (code == QLatin1String("connection.login_required") ||
      code == QLatin1String("connection.owner_changed")) {
    return catalogue.ui(MessageId::signInAgainDevice);
  }
  return catalogue.pick(InlineText::protectedAccessUnavailable);
}

}  // namespace

ColdStartConnectionAccess ColdStartConnectionAccess::fromContext(
    const AccessContext& c, const AppLocalizations& catalogue) {
  ColdStartConnectionAccess v;
  // 1-2. secure sign-out
  if (c.secureSignOut == view::SecureSignOutStatus::checking ||
      c.secureSignOut == view::SecureSignOutStatus::running) {
    v.withholdsAccountData = true;
    v.accessPending = true;
    // The label is set while action stays none, so a label alone does not mean that there is
    // something to run.
    v.noticeActionLabel = catalogue.ui(MessageId::retrySecureSignOut);
    return v;
  }
  if (c.secureSignOut == view::SecureSignOutStatus::pending) {
    v.withholdsAccountData = true;
    // Without a keychain nothing says a sign-out is unfinished: the notice names the keychain.
    if (c.secureSignOutKeychainUnavailable) {
      v.noticeText = catalogue.pick(InlineText::keychainUnavailable);
    } else if (c.secureSignOutStillPending) {
      v.noticeText = catalogue.pick(InlineText::signOutStillPending);
    } else {
      v.noticeText = catalogue.ui(MessageId::secureSignOutPendingBody);
    }
    v.noticeIsError = true;
    v.action = AccessAction::retrySecureSignOut;
    v.noticeActionLabel = catalogue.ui(MessageId::retrySecureSignOut);
    return v;
  }
  // 3-4. start-up safety
  if (c.startupSafety == view::StartupSafetyStatus::shutdownBlocked ||
      c.startupSafety == view::StartupSafetyStatus::startupFailed) {
    v.withholdsAccountData = true;
    v.noticeText = catalogue.pick(InlineText::connectionSafetyCheckFailed);
    v.noticeIsError = true;
    v.action = AccessAction::retryStartupSafety;
    v.noticeActionLabel = catalogue.pick(InlineText::retryConnectionCheck);
    return v;
  }
  // The two failures have returned above, so every other status short of ready counts as waiting,
  // without a notice.
  if (c.startupSafety != view::StartupSafetyStatus::ready) {
    v.withholdsAccountData = true;
    v.accessPending = true;
    return v;
  }
  // 5-7. sign-in
  if (c.signInBusy) {
    v.withholdsAccountData = true;
    v.accessPending = true;
    // Words appear only while the tunnel is engaged; otherwise accessPending alone marks the wait.
    if (c.engaged) {
      v.noticeText = catalogue.pick(InlineText::updatingAccountDetails);
      v.noticeInProgress = true;
    }
    return v;
  }
  if (c.restoreSessionFailed) {
    v.withholdsAccountData = true;
    v.action = AccessAction::restoreSession;
    // With the tunnel engaged, an unavailable account service is a plain notice, not an error. The
    // same code without a tunnel falls through to the last branch and is shown as a failed
    // restore.
    if (c.engaged && c.lastRestoreFailureCode == QStringLiteral("auth.unavailable")) {
      v.noticeText = catalogue.pick(InlineText::accountDetailsUpdateFailed);
      v.noticeActionLabel = catalogue.pick(InlineText::accessRefreshDetails);
    } else if (c.lastRestoreFailureCode == QStringLiteral("auth.secure_storage_unavailable")) {
      v.noticeText = catalogue.pick(InlineText::keychainUnavailable);
      v.noticeIsError = true;
      v.noticeActionLabel = catalogue.ui(MessageId::tryAgain);
    } else {
      v.noticeText = catalogue.pick(InlineText::unableToRestoreYourSession);
      v.noticeIsError = true;
      v.noticeActionLabel = catalogue.ui(MessageId::tryAgain);
    }
    return v;
  }
  if (!c.signedIn) {
    v.withholdsAccountData = true;
    v.signedOut = true;
    // The session was damaged and set aside at start: say why the user is signed out.
    if (c.lastRestoreFailureCode == QStringLiteral("auth.secure_storage_invalid")) {
      v.noticeText = catalogue.pick(InlineText::storedSignInDamaged);
      v.noticeIsError = true;
    }
    return v;
  }
  // 8. a pending node choice
  if (!c.deviceLimitReached && c.pendingNodeId && c.hasNativeEnrollment &&
      c.customerStatus != Status::failed && c.customerStatus != Status::blocked) {
    v.accessPending = c.deviceLoading;
    if (c.deviceErrorCode) {
      v.noticeText = pendingNodeText(catalogue, *c.deviceErrorCode);
      v.noticeIsError = true;
    }
    if (!c.deviceLoading) {
      v.action = AccessAction::selectPendingNode;
      v.actionNodeId = c.pendingNodeId;
    }
    v.noticeActionLabel = catalogue.ui(MessageId::tryAgain);
    return v;
  }
  // 9. the access notice takes over once the tunnel is idle
  if (c.hasConnectionAccessIssue && !c.engaged) return allClear();
  // 10.
  const bool deviceProblem = c.customerStatus == Status::failed ||
                             c.customerStatus == Status::blocked || c.deviceErrorCode.has_value() ||
                             c.deviceLimitReached;
  // The customer data could not be refreshed under a running tunnel and nothing else is wrong;
  // each further condition rules out a cause that deserves its own message.
  const bool refreshFailed = c.engaged && !c.deviceLimitReached &&
                             c.customerStatus == Status::failed &&
                             c.customerErrorCode == QStringLiteral("customer.unavailable") &&
                             !c.accountAttention && !c.hasBlockReason && !c.deviceErrorCode &&
                             c.deviceAccess != AccessContext::DeviceAccess::confirmedUnavailable;
  // The device-side counterpart, for a failure while registering or reading nodes. It needs a
  // device error code and refreshFailed needs none, so the two never hold together. A customer
  // failure is tolerated only when it is mere unavailability.
  const bool detailsFailed =
      c.engaged && !c.deviceLimitReached &&
      c.deviceErrorCode == QStringLiteral("connection.unavailable") &&
      (c.deviceErrorStage == QStringLiteral("register") ||
       c.deviceErrorStage == QStringLiteral("nodes")) &&
      !c.pendingNodeId && c.deviceAccess == AccessContext::DeviceAccess::readError &&
      !c.accountAttention && !c.hasBlockReason && c.customerStatus != Status::blocked &&
      (c.customerStatus != Status::failed ||
       c.customerErrorCode == QStringLiteral("customer.unavailable"));

  // Has to come before accessPending is worked out: with no device id and no device error, that
  // expression would be true and show an endless wait instead of a usage error that can be
  // retried.
  if (!deviceProblem && !c.accountBootstrapPending && c.customerStatus == Status::ready &&
      !c.hasUsage && c.hasUsageErrorCode && !c.usageRefreshing && !c.hasDeviceId && !c.engaged) {
    v.withholdsAccountData = true;
    v.noticeText = catalogue.ui(MessageId::accountUsageUnavailable);
    v.noticeIsError = true;
    v.action = AccessAction::retryBootstrap;
    v.noticeActionLabel = catalogue.ui(MessageId::tryAgain);
    return v;
  }

  // A known problem ends the wait. A missing device id normally counts as waiting, but not after a
  // paid entitlement ended: with the customer ready and nothing loading, such an account is
  // neither pending nor withheld.
  v.accessPending = !deviceProblem &&
                    (c.accountBootstrapPending || c.customerStatus == Status::initial ||
                     c.customerStatus == Status::loading || (c.deviceLoading && !c.hasDeviceId) ||
                     (!c.hasDeviceId && !c.deviceErrorCode && !c.paidEntitlementEnded));
  v.withholdsAccountData = v.accessPending || deviceProblem;
  // The limit outranks any device error: with the limit reached and device.revoked reported, both
  // the text and the button concern the limit.
  const QString code = c.deviceLimitReached ? QStringLiteral("device_limit_reached")
                                            : c.deviceErrorCode.value_or(QString());
  if (detailsFailed) {
    v.noticeText = catalogue.pick(InlineText::accountDetailsUpdateFailed);
  } else if (refreshFailed) {
    v.noticeText = catalogue.pick(InlineText::accountRefreshFailed);
  } else if (deviceProblem) {
    v.noticeText = deviceCodeText(catalogue, code);
  }
  // The two failures under a running tunnel keep their retry button and still withhold the data,
  // since deviceProblem holds for both; only the error look is dropped.
  v.noticeIsError = deviceProblem && !refreshFailed && !detailsFailed;
  if (deviceProblem) {
    if (c.deviceLimitReached) {
      v.action = AccessAction::openAccountSection;
      v.noticeActionLabel = catalogue.ui(MessageId::yourDevices);
    } else if (code == QLatin1String("device.revoked")) {
      v.action = AccessAction::recoverRevokedInstallation;
      v.noticeActionLabel = catalogue.pick(InlineText::signInAgain);
    } else {
      v.action = AccessAction::retryBootstrap;
      v.noticeActionLabel = catalogue.ui(MessageId::tryAgain);
    }
  }
  return v;
}

// Without a sign-in holder in scope, editing stays allowed even when signedIn is false.
RoutingManagementAccess routingManagementAccess(bool signInHolderInScope, bool signedIn) {
  return signInHolderInScope && !signedIn ? RoutingManagementAccess::browseOnly
                                          : RoutingManagementAccess::editLocal;
}

}  // namespace nuvrel::app

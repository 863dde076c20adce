/*
 * Copies the customer state with selected changes and derives from it what the user may do:
 * connect, claim a trial, upgrade or see why access is refused. The predicates are pure reads of
 * the fields, so they hold only for the snapshot they are called on. Several build on others, such
 * as canClaimStagingTrial on canShowStagingTrialClaim. Two free functions judge an entitlement and
 * its usage together, one to confirm a paid period after a checkout and one to recognise an unused
 * staging trial.
 */
#include "client/customer/customer_state.h"

#include <QDateTime>
#include <array>

namespace nuvrel::app {

namespace {

// For fields that may be empty. The value is tested before the flag, so a value wins over its
// clear flag; with neither, the field stays as it was.
template <class T>
void take(std::optional<T>& field, const std::optional<T>& value, bool clear = false) {
  if (value) {
    field = value;
  } else if (clear) {
    field.reset();
  }
}

// For plain fields, which cannot be cleared. Template deduction keeps the overloads apart: an
// optional field would need two different types for T here, so this one drops out.
template <class T>
void take(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}

// The index is not checked, so the name tables must follow their enum's order and grow with it.
// CustomerCheckoutStatus::awaitingCredential has the value 4 and reads the fifth entry,
// "awaitingCredential".
template <std::size_t N>
QString nameIn(const std::array<const char*, N>& names, std::size_t index) {
  return QString::fromLatin1(names[index]);
}

constexpr std::array<const char*, 5> kStatusNames{"initial", "loading", "ready", "blocked",
                                                  "failed"};
constexpr std::array<const char*, 3> kReasonNames{"maintenance", "upgradeRequired", "entitlement"};
constexpr std::array<const char*, 7> kCheckoutNames{
    "idle", "launching", "confirming", "pending", "awaitingCredential", "failed", "confirmed"};

}  // namespace

QString nameOf(CustomerAccessStatus value) {
  return nameIn(kStatusNames, static_cast<std::size_t>(value));
}
QString nameOf(CustomerBlockReason value) {
  return nameIn(kReasonNames, static_cast<std::size_t>(value));
}
QString nameOf(CustomerCheckoutStatus value) {
  return nameIn(kCheckoutNames, static_cast<std::size_t>(value));
}
QString toString(CustomerAccessStatus value) {
  return QStringLiteral("CustomerAccessStatus.") + nameOf(value);
}
QString toString(CustomerBlockReason value) {
  return QStringLiteral("CustomerBlockReason.") + nameOf(value);
}
QString toString(CustomerCheckoutStatus value) {
  return QStringLiteral("CustomerCheckoutStatus.") + nameOf(value);
}

// blockReason, release and stagingClaimOffered have no entry in the changes and carry over. A copy
// that moves from blocked to ready therefore keeps its old blockReason, which is why the
// predicates below test status along with it. Entitlement, billingSummary and checkoutPlan can be
// replaced here but not emptied.
CustomerState CustomerState::copyWith(const CustomerStateChanges& c) const {
  CustomerState next = *this;
  take(next.status, c.status);
  take(next.entitlement, c.entitlement);
  take(next.usage, c.usage, c.clearUsage);
  take(next.devices, c.devices);
  take(next.isDevicesRefreshing, c.isDevicesRefreshing);
  take(next.devicesErrorCode, c.devicesErrorCode, c.clearDevicesError);
  take(next.revokingDeviceId, c.revokingDeviceId, c.clearRevokingDevice);
  take(next.deviceRemovalErrorCodes, c.deviceRemovalErrorCodes);
  take(next.errorCode, c.errorCode, c.clearError);
  take(next.usageErrorCode, c.usageErrorCode, c.clearUsageError);
  take(next.isUsageRefreshing, c.isUsageRefreshing);
  take(next.checkoutStatus, c.checkoutStatus);
  take(next.checkoutErrorCode, c.checkoutErrorCode, c.clearCheckoutError);
  take(next.trialClaimStatus, c.trialClaimStatus);
  take(next.trialClaimErrorCode, c.trialClaimErrorCode, c.clearTrialClaimError);
  take(next.billingSummary, c.billingSummary);
  take(next.billingRefreshing, c.billingRefreshing);
  take(next.subscriptionRefreshError, c.subscriptionRefreshError);
  take(next.checkoutPlan, c.checkoutPlan);
  take(next.billingError, c.billingError);
  take(next.portalBusy, c.portalBusy);
  take(next.portalError, c.portalError);
  take(next.billingPlatformAllowed, c.billingPlatformAllowed);
  take(next.checkoutCancelling, c.checkoutCancelling);
  take(next.checkoutInBackground, c.checkoutInBackground);
  return next;
}

// Missing usage refuses the connection, while the warning state still permits it. Awaiting a
// credential refuses it even when the status is ready.
bool CustomerState::allowsProtectedConnection() const {
  return status == CustomerAccessStatus::ready && usage &&
         usage->state != CustomerUsageState::exhausted &&
         checkoutStatus != CustomerCheckoutStatus::awaitingCredential;
}

std::optional<ConnectionAccessIssue> CustomerState::connectionAccessIssue() const {
  // No issue is reported while a credential is awaited, although allowsProtectedConnection refuses
  // at that time: the user has nothing to renew or buy.
  if (checkoutStatus == CustomerCheckoutStatus::awaitingCredential) return std::nullopt;
  const bool blockedForEntitlement =
      status == CustomerAccessStatus::blocked && blockReason == CustomerBlockReason::entitlement;
  if (status != CustomerAccessStatus::ready && !blockedForEntitlement) return std::nullopt;
  // Must come before the general test for a missing entitlement, which would otherwise return no
  // issue for an ineligible account.
  if (blockedForEntitlement && errorCode == QStringLiteral("free_access.ineligible") &&
      !entitlement) {
    return ConnectionAccessIssue::trialIneligible;
  }
  if (!entitlement) return std::nullopt;
  // Exhausted traffic counts only for a live entitlement. A suspended one, or one from a beta or
  // temporary access, falls through to no issue.
  const bool live = entitlement->state == EntitlementState::enabled ||
                    entitlement->state == EntitlementState::grace;
  const bool exhausted = usage && usage->state == CustomerUsageState::exhausted;
  if (entitlement->source == EntitlementSource::trial) {
    if (entitlement->state == EntitlementState::ended) return ConnectionAccessIssue::trialEnded;
    if (live && exhausted) return ConnectionAccessIssue::trialExhausted;
  }
  if (entitlement->source == EntitlementSource::paid) {
    if (entitlement->state == EntitlementState::ended) return ConnectionAccessIssue::paidEnded;
    if (live && exhausted) return ConnectionAccessIssue::paidExhausted;
  }
  return std::nullopt;
}

// The entitlement must be present and say that there is none; one that is merely absent from the
// state does not offer the claim.
bool CustomerState::canShowStagingTrialClaim() const {
  return status == CustomerAccessStatus::blocked &&
         blockReason == CustomerBlockReason::entitlement && stagingClaimOffered && entitlement &&
         entitlement->isExactNoEntitlement();
}

// The offer stays visible while a claim runs, but a second one cannot start. A failed claim can be
// tried again.
bool CustomerState::canClaimStagingTrial() const {
  return canShowStagingTrialClaim() && trialClaimStatus != CustomerTrialClaimStatus::claiming;
}

// The entitlement's state is not looked at, so an ended trial can be upgraded as well as a running
// one.
bool CustomerState::canStartTrialUpgrade() const {
  return entitlement && entitlement->planCode == CustomerPlan::boundedTrial &&
         entitlement->source == EntitlementSource::trial;
}

// Any status but ready counts, loading included. In the ready state, only exhausted usage makes
// the upgrade necessary.
bool CustomerState::requiresTrialUpgrade() const {
  return canStartTrialUpgrade() && (status != CustomerAccessStatus::ready ||
                                    (usage && usage->state == CustomerUsageState::exhausted));
}

bool CustomerState::billingPlatformClosed() const {
  return billingSummary && billingSummary->reason == QStringLiteral("billing.platform_not_allowed");
}

bool isVerifiedPaidPeriod(const CustomerEntitlement& entitlement, const CustomerUsage& usage,
                          bool usesNativeRuntime, const std::optional<QDateTime>& baseline,
                          const std::optional<QDateTime>& startEstimate) {
  static constexpr std::int64_t kPaidLimitBytes = 300000000000;
  const bool live = entitlement.state == EntitlementState::enabled ||
                    entitlement.state == EntitlementState::grace;
  if (entitlement.source != EntitlementSource::paid || !live) return false;
  // The native runtime accepts any positive limit with traffic left, and the warning state too.
  // Otherwise the limit must be exactly 300 GB in decimal bytes and the state normal.
  if (usesNativeRuntime) {
    if (usage.limitBytes <= 0 || usage.remainingBytes <= 0) return false;
  } else if (usage.limitBytes != kPaidLimitBytes) {
    return false;
  }
  if (usage.state != CustomerUsageState::normal &&
      !(usesNativeRuntime && usage.state == CustomerUsageState::warning)) {
    return false;
  }
  // With a baseline of 10:00, a period starting at 10:00 is still the old one and fails, while
  // 10:05 passes. An estimate of 09:55 lets the 10:00 period pass as well, since that bound is
  // inclusive.
  return !baseline || usage.periodStart > *baseline ||
         (startEstimate && usage.periodStart >= *startEstimate);
}

bool isExactStagingTrial(const CustomerEntitlement& entitlement, const CustomerUsage& usage,
                         const QDateTime& now) {
  static constexpr qint64 kWeekSeconds = 7 * 86400;
  // The period must last 604800 elapsed seconds and end strictly after now. The warning mark is 80
  // percent of the limit. A single used byte already fails the test.
  const bool limits = usage.usedBytes == 0 && usage.limitBytes == 2000000000 &&
                      usage.warningAtBytes == 1600000000 &&
                      usage.periodStart.secsTo(usage.periodEnd) == kWeekSeconds &&
                      usage.periodEnd > now;
  if (!limits) return false;
  // A pending trial has not started, so its dates are not compared with the usage period.
  if (entitlement.isPendingTrial()) return true;
  // A started trial must cover exactly the usage period and allow one device. An absent plan,
  // limit or date compares unequal to a value, so incomplete entitlements fail.
  return entitlement.planCode == CustomerPlan::boundedTrial &&
         entitlement.source == EntitlementSource::trial && entitlement.deviceLimit == 1 &&
         entitlement.issuedAt == usage.periodStart && entitlement.expiresAt == usage.periodEnd;
}

}  // namespace nuvrel::app

/*
 * Turns one customer state into the separate values that the gates, the shell, the account page,
 * the subscription card and the device list read. The mapping functions keep nothing between
 * calls, so the views can run them on each read and notification and compare the results. Most
 * enumerations cross by number through as(), which relies on the asserts below, while the checkout
 * phase and the credential operation are chosen by name. Missing usage or entitlement stays an
 * empty optional in the screens' states, but the gate's value flattens it to zero and false. Data
 * flows the other way in startTrialUpgrade, which casts the chosen plan back for the holder.
 */
#include "client/app/customer_views.h"

namespace nuvrel::app {
namespace {

// The screens' enumerations carry the holders' values in the holders' order.
static_assert(static_cast<int>(view::CustomerAccessStatus::failed) ==
              static_cast<int>(CustomerAccessStatus::failed));
// Each assert compares the number of one enumerator in a pair, while as() casts whatever value it
// is given. Add, remove or reorder values in both enumerations of a pair together, or a screen
// will show a different value from the one the holder has.
static_assert(static_cast<int>(view::CustomerUsageState::exhausted) ==
              static_cast<int>(CustomerUsageState::exhausted));
static_assert(static_cast<int>(view::EntitlementSource::temporaryAccess) ==
              static_cast<int>(EntitlementSource::temporaryAccess));
static_assert(static_cast<int>(view::EntitlementState::ended) ==
              static_cast<int>(EntitlementState::ended));
static_assert(static_cast<int>(view::CheckoutStatus::confirmed) ==
              static_cast<int>(CustomerCheckoutStatus::confirmed));
static_assert(static_cast<int>(view::CheckoutPlan::annual) ==
              static_cast<int>(CheckoutPlan::annual));
static_assert(static_cast<int>(view::CredentialCommandStatus::superseded) ==
              static_cast<int>(CredentialCommandStatus::superseded));
static_assert(static_cast<int>(view::SecureSignOutStatus::complete) ==
              static_cast<int>(SecureSignOutStatus::complete));

// Casts by number in either direction. The caller names the target and the source type is deduced.
template <class To, class From>
To as(From value) {
  return static_cast<To>(value);
}

// Chosen over the plain version when an optional is passed, because it is the more specialized
// overload. An empty optional stays empty and does not become the enumeration's first value.
template <class To, class From>
std::optional<To> as(const std::optional<From>& value) {
  if (!value) return std::nullopt;
  return static_cast<To>(*value);
}

// Shared by the account and subscription mappings, so both show the same figures. An empty result
// means that no usage is known, which is different from a usage of zero bytes.
std::optional<view::AccountUsage> usageView(const std::optional<CustomerUsage>& usage) {
  if (!usage) return std::nullopt;
  return view::AccountUsage{.periodEnd = usage->periodEnd,
                            .measuredAt = usage->measuredAt,
                            .usedBytes = usage->usedBytes,
                            .remainingBytes = usage->remainingBytes,
                            .limitBytes = usage->limitBytes,
                            .warningAtBytes = usage->warningAtBytes,
                            .state = as<view::CustomerUsageState>(usage->state)};
}

std::optional<view::BillingSummary> summaryView(const std::optional<BillingSummary>& summary) {
  if (!summary) return std::nullopt;
  view::BillingSummary out{.environment = summary->environment,
                           .canCheckout = summary->canCheckout,
                           .canManage = summary->canManage,
                           .status = summary->status,
                           .reason = summary->reason};
  // The braces below fill the view's plan by position, so their order has to match the order of
  // its fields.
  for (const BillingPlan& plan : summary->plans) {
    out.plans.push_back({plan.code, plan.currency, plan.amountMinor, plan.interval});
  }
  // Only the plan and the expiry are handed to the screen; without a pending checkout the field
  // stays unset.
  if (summary->pendingCheckout) {
    out.pendingCheckout =
        view::BillingPendingCheckout{as<view::CheckoutPlan>(summary->pendingCheckout->plan),
                                     summary->pendingCheckout->expiresAt};
  }
  return out;
}

// Folds the status and the background flag into one phase. The switch has no default label, so a
// compiler that warns about unhandled enumerators will point here when a status is added.
CheckoutPhase checkoutPhase(const CustomerState& state) {
  switch (state.checkoutStatus) {
    case CustomerCheckoutStatus::idle:
      return CheckoutPhase::idle;
    case CustomerCheckoutStatus::launching:
      return CheckoutPhase::launching;
    case CustomerCheckoutStatus::confirming:
      // The flag matters in this status alone: confirming with the flag set gives
      // confirmingBackground, while launching with the flag set is still launching.
      return state.checkoutInBackground ? CheckoutPhase::confirmingBackground
                                        : CheckoutPhase::confirmingForeground;
    case CustomerCheckoutStatus::awaitingCredential:
      return CheckoutPhase::awaitingCredential;
    case CustomerCheckoutStatus::confirmed:
      return CheckoutPhase::confirmed;
    // Pending and failed share the phase other. The gate can still see an error, since
    // gateCustomer passes checkoutErrorCode separately.
    case CustomerCheckoutStatus::pending:
    case CustomerCheckoutStatus::failed:
      break;
  }
  return CheckoutPhase::other;
}

}  // namespace

GateCustomer gateCustomer(const CustomerState& state) {
  // A paid entitlement is recognized by its source alone, so one that has ended still counts as
  // paid here; CustomerView reports the ended case on its own. A usage limit of 0 also stands for
  // missing usage, and usagePresent below tells the two apart.
  CustomerAccessView access{
      .status = as<view::CustomerAccessStatus>(state.status),
      .checkout = checkoutPhase(state),
      .entitlementPaid = state.entitlement && state.entitlement->source == EntitlementSource::paid,
      .hasConnectionAccessIssue = state.connectionAccessIssue().has_value(),
      .errorCode = state.errorCode,
      .blockReason = state.blockReason,
      .canStartTrialUpgrade = state.canStartTrialUpgrade(),
      .canShowStagingTrialClaim = state.canShowStagingTrialClaim(),
      .trialClaiming = state.trialClaimStatus == CustomerTrialClaimStatus::claiming,
      .trialClaimErrorCode = state.trialClaimErrorCode,
      .isUsageRefreshing = state.isUsageRefreshing,
      .revokingDevice = state.revokingDeviceId.has_value(),
      .usageLimitBytes = state.usage ? state.usage->limitBytes : 0};
  // Without release information both fields keep their defaults.
  if (state.release) {
    access.maintenanceMessage = state.release->maintenance.message;
    access.minimumVersion = state.release->minimumSupportedVersion;
  }
  int activeDevices = 0;
  // A device counts as active while it has no revocation time: three devices, one of them revoked,
  // give 2.
  for (const CustomerDevice& device : state.devices) {
    if (!device.revokedAt) ++activeDevices;
  }
  // The access part is moved into the result, so the remaining fields are read from the state and
  // not from access.
  return GateCustomer{
      .access = std::move(access),
      .allowsProtectedConnection = state.allowsProtectedConnection(),
      .requiresTrialUpgrade = state.requiresTrialUpgrade(),
      .checkoutErrorCode = state.checkoutErrorCode,
      .usagePresent = state.usage.has_value(),
      .usageExhausted = state.usage && state.usage->state == CustomerUsageState::exhausted,
      .usageErrorOrRefreshing = state.usageErrorCode.has_value() || state.isUsageRefreshing,
      .activeDevices = activeDevices};
}

// Whether a paid entitlement has ended needs both the source and the state: an ended entitlement
// from another source leaves the flag false, and so does a paid one in any other state.
view::CustomerState CustomerView::map(const CustomerState& state) {
  view::CustomerState out{
      .status = as<view::CustomerAccessStatus>(state.status),
      .isUsageRefreshing = state.isUsageRefreshing,
      .revokingDeviceId = state.revokingDeviceId,
      .trialClaiming = state.trialClaimStatus == CustomerTrialClaimStatus::claiming,
      .paidEntitlementEnded = state.entitlement &&
                              state.entitlement->source == EntitlementSource::paid &&
                              state.entitlement->state == EntitlementState::ended,
      .requiresTrialUpgrade = state.requiresTrialUpgrade(),
      .canShowStagingTrialClaim = state.canShowStagingTrialClaim()};
  // Takes the byte counts and the state but leaves out the period and measurement times, so a new
  // measurement with the same figures gives an equal view and does not wake the screens.
  if (state.usage) {
    out.usage = view::CustomerUsage{.usedBytes = state.usage->usedBytes,
                                    .remainingBytes = state.usage->remainingBytes,
                                    .limitBytes = state.usage->limitBytes,
                                    .state = as<view::CustomerUsageState>(state.usage->state)};
  }
  return out;
}

view::AccountState AccountView::map(const CustomerState& state) {
  view::AccountState out{.status = as<view::CustomerAccessStatus>(state.status),
                         .usage = usageView(state.usage),
                         .usageErrorCode = state.usageErrorCode,
                         .isUsageRefreshing = state.isUsageRefreshing,
                         .errorCode = state.errorCode};
  // An account without an entitlement leaves the field unset, so the page can tell it from an
  // entitlement that has ended.
  if (state.entitlement) {
    out.entitlement =
        view::AccountEntitlement{.source = as<view::EntitlementSource>(state.entitlement->source),
                                 .state = as<view::EntitlementState>(state.entitlement->state),
                                 .isPendingTrial = state.entitlement->isPendingTrial()};
  }
  return out;
}

// The pending checkout flag comes as an argument because the holder answers it through a method
// and not in its state. The mapping itself thus needs no holder.
view::SubscriptionState SubscriptionView::map(const CustomerState& state, bool hasPendingCheckout) {
  view::SubscriptionState out{.usage = usageView(state.usage),
                              .checkoutStatus = as<view::CheckoutStatus>(state.checkoutStatus),
                              .checkoutErrorCode = state.checkoutErrorCode,
                              .checkoutPlan = as<view::CheckoutPlan>(state.checkoutPlan),
                              .billingSummary = summaryView(state.billingSummary),
                              .billingRefreshing = state.billingRefreshing,
                              .subscriptionRefreshError = state.subscriptionRefreshError,
                              .billingError = state.billingError,
                              .portalBusy = state.portalBusy,
                              .portalError = state.portalError,
                              .billingPlatformAllowed = state.billingPlatformAllowed,
                              .checkoutCancelling = state.checkoutCancelling,
                              .checkoutInBackground = state.checkoutInBackground,
                              .hasPendingCheckout = hasPendingCheckout};
  // Binds a reference to the optional, so the entitlement is not copied. A missing plan code stays
  // unset and is not turned into empty text.
  if (const std::optional<CustomerEntitlement>& e = state.entitlement) {
    out.entitlement = view::SubscriptionEntitlement{
        .source = as<view::EntitlementSource>(e->source),
        .state = as<view::EntitlementState>(e->state),
        .isPendingTrial = e->isPendingTrial(),
        .planCode = e->planCode ? std::optional<QString>(wireText(*e->planCode)) : std::nullopt,
        .cancelAtPeriodEnd = e->cancelAtPeriodEnd,
        .currentPeriodEnd = e->currentPeriodEnd,
        .expiresAt = e->expiresAt,
        .graceUntil = e->graceUntil};
  }
  return out;
}

// Defined here because as() is local to this source. The plan returns to the holder's enumeration
// by number, under the same ordering rule as the mappings, and the holder's result is dropped.
void SubscriptionView::startTrialUpgrade(const std::optional<QString>& deviceId,
                                         view::CheckoutPlan plan) {
  (void)source_.startTrialUpgrade(deviceId, as<CheckoutPlan>(plan));
}

// The id of this computer's device is passed in, because it comes from another holder than the
// customer state.
view::DeviceListState DeviceListView::map(const CustomerState& state,
                                          std::optional<QString> thisDeviceId) {
  view::DeviceListState out{.isDevicesRefreshing = state.isDevicesRefreshing,
                            .devicesErrorCode = state.devicesErrorCode,
                            .revokingDeviceId = state.revokingDeviceId,
                            .deviceRemovalErrorCodes = state.deviceRemovalErrorCodes,
                            .thisDeviceId = std::move(thisDeviceId)};
  for (const CustomerDevice& device : state.devices) {
    const CredentialState& credential = device.credentialState;
    // Chosen by name, so the two enumerations need not share an order, and no assert above covers
    // them. An operation other than ensure or remove shows as none.
    view::CredentialOperation operation = view::CredentialOperation::none;
    if (credential.operation == CredentialOperation::ensure) {
      operation = view::CredentialOperation::ensure;
    } else if (credential.operation == CredentialOperation::remove) {
      operation = view::CredentialOperation::remove;
    }
    // Revoked devices stay in the list with their revocation time, while the gate leaves them out
    // of its count: three devices with one revoked give three rows here and 2 active devices
    // there.
    out.devices.push_back(
        view::AccountDevice{.deviceId = device.deviceId,
                            .displayName = device.displayName,
                            .platform = device.platform,
                            .model = device.model,
                            .osVersion = device.osVersion,
                            .appVersion = device.appVersion,
                            .lastSeenAt = device.lastSeenAt,
                            .revokedAt = device.revokedAt,
                            .operation = operation,
                            .status = as<view::CredentialCommandStatus>(credential.status),
                            .isCurrent = device.isCurrent,
                            .canRevoke = device.canRevoke()});
  }
  return out;
}

}  // namespace nuvrel::app

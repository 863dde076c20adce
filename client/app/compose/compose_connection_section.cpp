// The connection section's side of the composition: the access context, facts and access
// issue its notices read from the holders, the actions of their buttons, and the views of the
// connection holders the section shows.
#include "client/app/compose/compose.h"

#include "client/app/connection_hooks.h"
#include "client/app/connection_view_adapters.h"
#include "client/app/customer_views.h"
#include "client/app/tunnel_control_view.h"
#include "client/connection/native_node_latency_probe.h"
#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/scope/product_section.h"

namespace nuvrel::app {
namespace {

// Feeds the connection section with plain values copied from the holders and with callbacks that
// act on them. connectionDependencies runs once and returns the bundle; its accessContext, facts
// and accessIssue callbacks read the holders again on each call, and watch lists the change
// sources that go with them. The view objects belong to context.views.viewHolders, while the
// bundle holds bare pointers to them. The context must therefore outlive the section, and tunnel
// control and the device holder must be composed first.
view::CustomerState customerView(const CompositionContext& context) {
  return context.views.holders.customer->state();
}

// The view holders, tunnel control and the device holder are read unchecked and so must exist. The
// runtime's activation, the account's customer and the gate may be absent, and then the fields
// they feed keep their AccessContext defaults.
AccessContext connectionAccessContext(const CompositionContext& context) {
  const ViewScopeHolders& h = context.views.holders;
  const view::ActivationState activation = h.activation->state();
  const TunnelControlState tunnel = context.connection.tunnelControl->state();
  const DeviceState device = context.connection.device->state();
  const view::CustomerState customer = customerView(context);
  AccessContext a;
  a.secureSignOut = h.secureSignOut->state().status;
  a.secureSignOutKeychainUnavailable = h.secureSignOut->state().keychainUnavailable;
  a.secureSignOutStillPending = h.secureSignOut->state().stillPending;
  a.startupSafety = h.startupSafety->state().status;
  a.signInBusy = activation.busy;
  a.restoreSessionFailed = activation.restoreSessionFailed;
  a.signedIn = activation.signedIn;
  if (context.runtime.activation) {
    a.lastRestoreFailureCode = context.runtime.activation->lastRestoreFailureCode();
  }
  // An existing connection under observation counts as engaged whatever the status says. Otherwise
  // connecting, connected and reconnecting count, so a drop from connected to reconnecting leaves
  // this true.
  a.engaged = tunnel.isObservingExistingConnection || tunnel.status == TunnelStatus::connecting ||
              tunnel.status == TunnelStatus::connected ||
              tunnel.status == TunnelStatus::reconnecting;
  a.deviceLimitReached = device.deviceLimitReached;
  // selectedNodeId is treated as a choice still pending, here and in nodeSelectionPending below.
  // It is a separate field from enrollment->selectedNode, the node the enrolment itself holds.
  a.pendingNodeId = device.selectedNodeId;
  a.hasNativeEnrollment = device.enrollment != nullptr;
  a.deviceLoading = device.loading;
  a.deviceErrorCode = device.errorCode;
  if (device.failedStage) a.deviceErrorStage = nameOf(*device.failedStage);
  a.hasDeviceId = device.deviceId().has_value();
  // Two statuses matter to the notices; the default branch folds the others together, and a status
  // added later would also land there without a compiler warning.
  switch (device.accessStatus()) {
    case DeviceAccessStatus::readError:
      a.deviceAccess = AccessContext::DeviceAccess::readError;
      break;
    case DeviceAccessStatus::confirmedUnavailable:
      a.deviceAccess = AccessContext::DeviceAccess::confirmedUnavailable;
      break;
    default:
      a.deviceAccess = AccessContext::DeviceAccess::other;
  }
  a.customerStatus = customer.status;
  a.hasUsage = customer.usage.has_value();
  a.usageRefreshing = customer.isUsageRefreshing;
  a.paidEntitlementEnded = customer.paidEntitlementEnded;
  // The view state above lacks the error codes, block reason and entitlement, so they come from
  // the full customer state. Without a customer holder they stay at their defaults and
  // accountAttention is not raised.
  if (context.account.customer) {
    const CustomerState& state = context.account.customer->state();
    a.customerErrorCode = state.errorCode;
    a.hasConnectionAccessIssue = state.connectionAccessIssue().has_value();
    a.hasBlockReason = state.blockReason.has_value();
    a.hasUsageErrorCode = state.usageErrorCode.has_value();
    // This is also false when there is no entitlement at all, which is why accountAttention tests
    // state.entitlement before negating it. Without that test, a customer who never had an
    // entitlement would be flagged.
    const bool entitlementLive =
        state.entitlement && (state.entitlement->state == EntitlementState::enabled ||
                              state.entitlement->state == EntitlementState::grace);
    // One true term is enough. With an entitlement in grace and exhausted usage, entitlementLive
    // is true and the entitlement term is false, yet the usage term still raises attention. An
    // unset blockReason equals neither reason, so it adds nothing.
    a.accountAttention = state.blockReason == CustomerBlockReason::maintenance ||
                         state.blockReason == CustomerBlockReason::upgradeRequired ||
                         (state.entitlement && !entitlementLive) ||
                         (state.usage && state.usage->state == CustomerUsageState::exhausted) ||
                         state.checkoutStatus == CustomerCheckoutStatus::awaitingCredential;
  }
  // A null gate reads as no bootstrap pending.
  a.accountBootstrapPending =
      context.views.gate != nullptr && context.views.gate->accountBootstrapPending();
  return a;
}

// Device and customer are each copied once at the top, so the facts from one holder agree with
// each other within a call.
ConnectionSectionFacts connectionFacts(const CompositionContext& context) {
  const DeviceState device = context.connection.device->state();
  const view::CustomerState customer = customerView(context);
  ConnectionSectionFacts facts;
  // Without an enrolment the server list stays empty. With one, each node is listed, selectable or
  // not, and only its id and region are carried over.
  if (device.enrollment) {
    for (const NativeNodeSummary& node : device.enrollment->nodes) {
      facts.assignedServers.push_back(view::AssignedServer{node.nodeId, node.region});
    }
  }
  // The permission is taken from deviceView, so the section follows the same rule as the device
  // view adapter instead of keeping a second one here.
  facts.fullEnabled = deviceView(device).fullModeAllowed;
  facts.hasUsableProvision = device.hasUsableProvision();
  facts.hasNativeEnrollment = device.enrollment != nullptr;
  facts.usage = customer.usage;
  facts.usageRefreshing = customer.isUsageRefreshing;
  facts.deviceLoading = device.loading;
  facts.nodeSelectionPending = device.selectedNodeId.has_value();
  facts.deviceLimitReached = device.deviceLimitReached;
  return facts;
}

// A connection notice's button.
void runAccessAction(CompositionContext& context, AccessAction action,
                     std::optional<QString> nodeId) {
  // Each action returns from its own case and there is no default, so the compiler can warn when a
  // new AccessAction is left unhandled. Results are discarded, so the caller gets no outcome from
  // this call.
  switch (action) {
    case AccessAction::retryStartupSafety:
      (void)context.account.startupSafety->retry();
      return;
    case AccessAction::restoreSession:
      if (context.runtime.activation) (void)context.runtime.activation->restore();
      return;
    case AccessAction::selectPendingNode:
      // Without a node id there is nothing to select and the press does nothing.
      if (nodeId) (void)context.connection.device->selectNode(*nodeId);
      return;
    case AccessAction::retryBootstrap:
      if (context.views.gate) (void)context.views.gate->bootstrap();
      return;
    case AccessAction::openAccountSection:
      context.views.productShell->select(ProductSection::account);
      return;
    case AccessAction::recoverRevokedInstallation:
      (void)context.connection.device->recoverRevokedInstallation();
      return;
    case AccessAction::retrySecureSignOut:
      // The sign-out handle may still be unassigned, so it is tested before get(). This button
      // retries a sign-out, while startSecureSignOut in the dependencies starts one.
      if (context.account.secureSignOut.isAssigned())
        (void)context.account.secureSignOut.get().retry();
      return;
    case AccessAction::none:
      return;
  }
}

// The customer's trial or paid access issue and what its notice reads.
std::optional<std::pair<ConnectionAccessIssue, ConnectionAccessNoticeState>> connectionAccessIssue(
    const CompositionContext& context) {
  // Nullopt covers two cases, no customer holder and a customer without an issue, and the caller
  // can't tell them apart.
  if (!context.account.customer) return std::nullopt;
  const CustomerState& state = context.account.customer->state();
  const std::optional<ConnectionAccessIssue> issue = state.connectionAccessIssue();
  if (!issue) return std::nullopt;
  ConnectionAccessNoticeState n;
  n.billingPlatformClosed = state.billingPlatformClosed();
  n.hasBillingError = state.billingError;
  n.hasBillingSummary = state.billingSummary.has_value();
  n.billingAllowedOnPlatform = state.billingPlatformAllowed;
  // Without a summary both permissions keep their defaults; hasBillingSummary is what separates a
  // missing summary from one that refuses checkout or management.
  if (state.billingSummary) {
    n.summaryAllowsCheckout = state.billingSummary->canCheckout;
    n.summaryAllowsManagement = state.billingSummary->canManage;
  }
  if (state.entitlement) {
    // The expiry date wins over the period end. An entitlement expiring on the 10th in a period
    // that ends on the 30th gives the 10th; the 30th is used only if expiresAt is unset.
    n.entitlementEnd = state.entitlement->expiresAt ? state.entitlement->expiresAt
                                                    : state.entitlement->currentPeriodEnd;
  }
  if (state.usage) {
    n.usedBytes = state.usage->usedBytes;
    n.limitBytes = state.usage->limitBytes;
    n.usagePeriodEnd = state.usage->periodEnd;
  }
  n.customerLoading = state.status == CustomerAccessStatus::loading;
  n.usageRefreshing = state.isUsageRefreshing;
  n.revokingDevice = state.revokingDeviceId.has_value();
  n.trialClaiming = state.trialClaimStatus == CustomerTrialClaimStatus::claiming;
  n.checkoutLaunching = state.checkoutStatus == CustomerCheckoutStatus::launching;
  // A checkout being confirmed in the background leaves this false, so the notice sees
  // confirmation only while it is in the foreground.
  n.checkoutConfirmingInForeground =
      state.checkoutStatus == CustomerCheckoutStatus::confirming && !state.checkoutInBackground;
  return std::pair{*issue, n};
}

}  // namespace

// The connection section over the connection holders.
ConnectionSectionDependencies connectionDependencies(CompositionContext& context) {
  // The callbacks below capture this pointer and follow it when called, so the context must stay
  // at the same address for as long as they can run.
  CompositionContext* composed = &context;
  auto page = std::make_shared<TunnelPageView>(*context.connection.tunnelControl);
  auto nodes = std::make_shared<DeviceNodesView>(*context.connection.device);
  // The bundle takes bare pointers from page.get() and nodes.get(). These entries keep the views
  // alive after the local shared pointers go out of scope.
  context.views.viewHolders.push_back(page);
  context.views.viewHolders.push_back(nodes);
  ConnectionSectionDependencies deps;
  deps.tunnelPage = page.get();
  // One TunnelPageView serves both the tunnel page and the extension setup, so the two read the
  // same object.
  deps.extensionSetup = page.get();
  deps.deviceNodes = nodes.get();
  if (context.connection.guestNodes) {
    auto guest = std::make_shared<GuestNodesView>(*context.connection.guestNodes);
    context.views.viewHolders.push_back(guest);
    deps.guestNodes = guest.get();
  }
  auto latency = std::make_shared<NativeNodeLatencyProbe>(
      NativeNodeLatencyProbe::kDefaultBudget, NativeNodeLatencyProbe::systemLookup(),
      NativeNodeLatencyProbe::systemConnect(), context.scheduler);
  context.views.viewHolders.push_back(latency);
  // The callback holds a bare pointer to the probe, which the viewHolders entry keeps alive. It
  // also converts the view's endpoint into the native type, so the section needs no native header.
  deps.latency = [probe = latency.get()](view::LatencyEndpoint endpoint) {
    return probe->measure(NativeLatencyEndpoint{endpoint.host, endpoint.port});
  };
  // This is tested once, while the bundle is built. An update recovery composed after this call
  // would not reach the section.
  if (context.support.updateRecovery) {
    auto recovery = std::make_shared<UpdateRecoveryView>(*context.support.updateRecovery);
    context.views.viewHolders.push_back(recovery);
    deps.updateRecovery = recovery.get();
  }
  // Both routing callbacks are left unset when there is no routing catalog, which is built only
  // with a runtime.
  if (RoutingCatalogCubit* routing = context.connection.routingCatalog.get()) {
    deps.loadRoutingCatalog = [routing] { (void)routing->load(); };
    // The sheet is captured as it stands now, whereas the scope and the tunnel control holder are
    // looked up each time the sheet is opened.
    deps.openRoutingManagement =
        [composed, sheet = context.views.routingSheet](RoutingManagementAccess access) {
          (void)showRoutingManagementSheet(*composed->views.scope, sheet,
                                           *composed->views.holders.tunnelControl, access);
        };
  }
  deps.accessContext = [composed] { return connectionAccessContext(*composed); };
  deps.facts = [composed] { return connectionFacts(*composed); };
  deps.accessIssue = [composed] { return connectionAccessIssue(*composed); };
  deps.runAccessAction = [composed](AccessAction action, std::optional<QString> nodeId) {
    runAccessAction(*composed, action, std::move(nodeId));
  };
  // The customer is tested on each call rather than once here, so the callback does nothing while
  // no customer holder exists.
  deps.refreshCustomer = [composed] {
    if (composed->account.customer) (void)composed->account.customer->refreshSubscription();
  };
  deps.retryBootstrap = [composed] {
    if (composed->views.gate) (void)composed->views.gate->bootstrap();
  };
  // With no sign-out assigned the caller gets a completed future, so awaiting it returns at once
  // instead of hanging.
  deps.startSecureSignOut = [composed] {
    return composed->account.secureSignOut.isAssigned()
               ? composed->account.secureSignOut.get().start()
               : Future<void>::ready();
  };
  const ViewScopeHolders& h = context.views.holders;
  // If a reader above starts using another holder, its change source belongs here too; otherwise
  // changes in that holder bring no signal through this list.
  deps.watch = {changesOf(h.tunnelControl), changesOf(h.activation),
                changesOf(h.customer),      changesOf(context.connection.device.get()),
                changesOf(h.secureSignOut), changesOf(h.startupSafety)};
  if (context.connection.guestNodes)
    deps.watch.push_back(changesOf(context.connection.guestNodes.get()));
  return deps;
}

}  // namespace nuvrel::app

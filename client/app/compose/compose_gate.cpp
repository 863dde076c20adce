// The device gate's side of the composition: what the gate reads of the holders and asks of
// them, and the holder changes it reacts to, with the device list refresh that follows each
// new enrolment.
#include "client/app/compose/compose.h"

#include <cstdint>
#include <utility>

#include "client/app/composition_hooks.h"
#include "client/app/connection_hooks.h"
#include "client/app/gate_customer_binding.h"
#include "client/app/runtime_repositories.h"

namespace nuvrel::app {
namespace {

// Connects the device gate to the holders in both directions. gateCollaborators gives the gate
// readers and actions, and watchForGate uses the same readers to report a change with its old and
// new value. Holder states are first cut down to small comparable values, so changes the gate
// doesn't read are filtered out. The holders must be composed before these functions run, because
// their pointers are taken at once, and the subscriptions live in context.views.viewHolders.
GateDevice gateDevice(const DeviceState& state) {
  GateDevice device;
  device.deviceLimitReached = state.deviceLimitReached;
  device.deviceId = state.deviceId();
  device.hasUsableProvision = state.hasUsableProvision();
  if (state.provision) device.provisionDeviceId = state.provision->deviceId();
  device.offlineFailureCode = state.offlineFailureCode;
  return device;
}

// A node chosen in the guest list before sign-in becomes the enrolment's choice, when it
// serves the current routing mode.
Future<void> reconcileGuestNodeSelection(GuestNodeCatalogCubit* guest, DeviceCubit* device,
                                         TunnelControlCubit* tunnel) {
  // Only an explicit choice in the guest list is carried over. The holders are passed as bare
  // pointers and used again after the await, so they must outlive this coroutine.
  if (guest == nullptr || !guest->state().hasExplicitSelection) co_return;
  const std::optional<QString> chosen = guest->state().selectedNodeId;
  const SharedEnrollment enrollment = device->state().enrollment;
  // Leaving before clearSelection keeps the guest's choice, so a later call can still apply it
  // once an enrolment exists.
  if (!chosen || !enrollment) co_return;
  const NativeNodeSummary* node = nullptr;
  // node stays null when the enrolment doesn't contain the chosen node, and the selection below is
  // then skipped.
  for (const NativeNodeSummary& candidate : enrollment->nodes) {
    if (candidate.nodeId == *chosen) node = &candidate;
  }
  const bool alreadySelected =
      enrollment->selectedNode && enrollment->selectedNode->nodeId == *chosen;
  const TunnelRoutingMode mode = tunnel->state().routingMode;
  // Suppose the guest chose B and the enrolment has A selected. B is selected if it is listed,
  // selectable and supports the current mode; if B lacks that mode, A stays.
  if (node != nullptr && node->selectable && node->supports(mode) && !alreadySelected) {
    Future<void> selecting = device->selectNode(*chosen);
    co_await selecting;
  }
  // The choice is dropped even when it could not be applied, so it cannot override a later
  // selection. If the awaited selection throws, this line is not reached and the choice remains.
  guest->clearSelection();
}

// Calls `react` with the previous and the next value each time `read` changes.
template <class T>
std::shared_ptr<void> onChange(const ChangeSource& listen, std::function<T()> read,
                               std::function<void(const T&, const T&)> react) {
  // Seeded with the value at subscription time, so `react` is not called for the starting state.
  // It is shared because the listener may be copied and its copies must see the same last value.
  auto last = std::make_shared<T>(read());
  return std::make_shared<Subscription>(listen([last, read, react] {
    T next = read();
    // The source may signal for fields that T doesn't carry; equal values end here.
    if (next == *last) return;
    // The new value is stored before `react` runs. If `react` causes another signal, that one is
    // compared with the new value and the same change isn't reported twice.
    const T previous = std::exchange(*last, next);
    react(previous, next);
  }));
}

}  // namespace

// Nullopt means no activation holder or nobody signed in. An account without an email still
// counts, with an empty string in its place.
std::optional<GateAccount> gateAccount(const CompositionContext& context) {
  if (!context.runtime.activation) return std::nullopt;
  const std::optional<AuthenticatedAccount>& account = context.runtime.activation->state().account;
  if (!account) return std::nullopt;
  return GateAccount{account->userId, account->email.value_or(QString())};
}

DeviceGateCollaborators gateCollaborators(CompositionContext& context) {
  CompositionContext* composed = &context;
  ViewScopeHolders* holders = &context.views.holders;
  DeviceCubit* device = context.connection.device.get();
  TunnelControlCubit* tunnel = context.connection.tunnelControl.get();
  LifecycleCubit* lifecycle = context.support.lifecycle.get();
  GuestNodeCatalogCubit* guest = context.connection.guestNodes.get();
  RoutingCatalogCubit* routing = context.connection.routingCatalog.get();
  DeviceGateCollaborators c;
  c.account = [composed] { return gateAccount(*composed); };
  c.startupStatus = [holders] { return holders->startupSafety->state().status; };
  c.device = [device] { return gateDevice(device->state()); };
  // A plain value fixed at this moment, unlike the readers around it, which look at the holder on
  // each call.
  c.nativeRuntimeInUse = context.runtime.repositories->hasRuntime();
  c.restoreLocalProvision = [device] { return device->restoreLocalProvision(); };
  c.bootstrapDevice = [device] { return device->bootstrap(); };
  c.reconcileGuestNodeSelection = [guest, device, tunnel] {
    return reconcileGuestNodeSelection(guest, device, tunnel);
  };
  // Without a routing catalog both callbacks stay unset.
  if (routing != nullptr) {
    c.loadRoutingCatalog = [routing] { return routing->load(); };
    c.routingCatalogLoaded = [routing] { return routing->state().catalog.has_value(); };
  }
  c.disconnectAndConfirm = [tunnel] { return tunnel->disconnectAndConfirm(); };
  c.shouldResumeAfterProfileMutation = [tunnel] {
    return tunnel->shouldResumeAfterProfileMutation();
  };
  c.resumeAfterConfirmedProfileMutation = [tunnel](bool resume) {
    return tunnel->resumeAfterConfirmedProfileMutation(resume);
  };
  c.holdConnectionsUntilAuthorized = [tunnel] { tunnel->holdConnectionsUntilAuthorized(); };
  c.blockConnectionsForSecureSignOut = [tunnel] { tunnel->blockConnectionsForSecureSignOut(); };
  c.allowConnectionsAfterAuthentication = [tunnel] {
    tunnel->allowConnectionsAfterAuthentication();
  };
  // Set only with a runtime, since adopting an existing connection goes through it.
  if (context.runtime.repositories->hasRuntime()) {
    c.restoreExistingConnection = [tunnel] { return tunnel->restoreExistingConnection(); };
  }
  c.setAuthorizedResumeRecovery = [lifecycle](std::function<Future<void>()> recovery) {
    lifecycle->setAuthorizedResumeRecovery(std::move(recovery));
  };
  // No line above sets c.customer or c.signOutStatus, which watchForGate passes to onChange; they
  // are left to this binding.
  bindGateCustomer(c, context);
  return c;
}

// The gate's reactions to the holders it follows.
void watchForGate(CompositionContext& context, DeviceGate& gate) {
  // The collaborators are local, but onChange copies each reader into its listener. The gate is
  // captured by reference instead, so it must outlive the subscriptions kept in viewHolders.
  const DeviceGateCollaborators c = gateCollaborators(context);
  ViewScopeHolders* holders = &context.views.holders;
  std::vector<std::shared_ptr<void>>& keep = context.views.viewHolders;
  keep.push_back(onChange<view::StartupSafetyStatus>(
      changesOf(holders->startupSafety), c.startupStatus,
      [&gate](const auto& a, const auto& b) { gate.startupChanged(a, b); }));
  if (context.runtime.activation) {
    keep.push_back(onChange<std::optional<GateAccount>>(
        changesOf(context.runtime.activation), c.account,
        [&gate](const auto& a, const auto& b) { gate.accountChanged(a, b); }));
  }
  keep.push_back(onChange<view::SecureSignOutStatus>(
      changesOf(holders->secureSignOut), c.signOutStatus,
      [&gate](const auto& a, const auto& b) { gate.signOutChanged(a, b); }));
  keep.push_back(onChange<GateCustomer>(
      changesOf(holders->customer), c.customer,
      [&gate](const auto& a, const auto& b) { gate.customerChanged(a, b); }));
  // Only the GateDevice fields are compared, so a device change such as loading turning on does
  // not reach the gate by itself.
  keep.push_back(
      onChange<GateDevice>(changesOf(context.connection.device.get()), c.device,
                           [&gate](const auto& a, const auto& b) { gate.deviceChanged(a, b); }));
}

// The device list refresh: each successful native bootstrap of the signed-in account reads
// the account's devices afresh, so the account page lists this Mac without a retry.
void watchDeviceList(CompositionContext& context) {
  // Tested once, so the customer holder must exist before this call or no refresh is ever wired.
  if (!context.account.customer) return;
  CompositionContext* c = &context;
  // Starting from the current revision means that enrolments made before this call cause no
  // refresh.
  auto lastRevision = std::make_shared<std::int64_t>(context.connection.device->state().revision);
  context.views.viewHolders.push_back(std::make_shared<Subscription>(
      context.connection.device->stream([c, lastRevision](const DeviceState& next) {
        // The revision is stored before the checks below. If it goes from 3 to 4 while signed out,
        // 4 is remembered and the refresh is skipped; a later state still at 4 won't make up for
        // it.
        const std::int64_t previous = std::exchange(*lastRevision, next.revision);
        if (next.revision <= previous) return;
        const ViewScopeHolders& h = c->views.holders;
        if (!h.activation->state().signedIn) return;
        // A sign-out not yet assigned counts as idle and doesn't hold back the refresh.
        if (signOutBusy(c->account.secureSignOut.isAssigned()
                            ? c->account.secureSignOut.get().state().status
                            : SecureSignOutStatus::idle)) {
          return;
        }
        if (h.startupSafety->state().status != view::StartupSafetyStatus::ready) return;
        // A state whose enrolment is no longer the device holder's current one is out of date, so
        // it must not trigger a read.
        if (!next.enrollment || next.enrollment != c->connection.device->state().enrollment) return;
        (void)c->account.customer->refreshDevices(true);
      })));
}

}  // namespace nuvrel::app

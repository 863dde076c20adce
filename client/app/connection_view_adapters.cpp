/*
 * Copies the connection holders' states into the plain values the connection screens read. The
 * free functions look at nothing but the state they are given, and MappedView runs them for reads
 * and notifications alike, so both give the same view of the same state. The two toView members
 * also ask their cubit for something outside the state argument, the edit permission or the update
 * receipt, and so report the cubit's answer at the moment of mapping. TunnelPageView maps no state
 * and passes single answers through.
 */
#include "client/app/connection_view_adapters.h"

namespace nuvrel::app {

QStringList modeNames(const std::vector<TunnelRoutingMode>& modes) {
  QStringList names;
  for (const TunnelRoutingMode mode : modes) names.push_back(nameOf(mode));
  return names;
}

view::DeviceState deviceView(const DeviceState& state) {
  // Points into the state argument, so it must not outlive this call. Null covers both a missing
  // enrollment and an enrollment without a selected node.
  const NativeNodeSummary* selected = state.enrollment && state.enrollment->selectedNode
                                          ? &*state.enrollment->selectedNode
                                          : nullptr;
  // The pending flag follows the state's own selectedNodeId, while full mode is judged by the
  // enrollment's selectedNode. With the first set and the second empty, the view reports a pending
  // selection and full mode not allowed.
  return view::DeviceState{
      .isLoading = state.loading,
      .hasDeviceId = state.deviceId().has_value(),
      .errorCode = state.errorCode,
      .leaseFailureCode = state.offlineFailureCode,
      .deviceLimitReached = state.deviceLimitReached,
      .nodeSelectionPending = state.selectedNodeId.has_value(),
      .hasUsableProvision = state.hasUsableProvision(),
      .fullModeAllowed = selected != nullptr && selected->supports(TunnelRoutingMode::full)};
}

view::DeviceNodesState deviceNodesView(const DeviceState& state) {
  view::DeviceNodesState out;
  out.isLoading = state.loading;
  // No enrollment leaves the view's enrollment unset, which a screen can tell apart from an
  // enrollment with an empty node list.
  if (!state.enrollment) return out;
  view::NativeDeviceEnrollment enrollment;
  if (state.enrollment->selectedNode) {
    enrollment.selectedNodeId = state.enrollment->selectedNode->nodeId;
  }
  for (const NativeNodeSummary& node : state.enrollment->nodes) {
    view::NativeNodeSummary summary{
        .nodeId = node.nodeId,
        .displayName = node.displayName,
        .reason = node.reason.value_or(QString()),
        .configurationRevision = QString::number(node.configurationRevision),
        .modes = modeNames(node.modes),
        .selectable = node.selectable};
    if (node.latencyProbe) {
      summary.latencyProbe =
          view::LatencyEndpoint{node.latencyProbe->host, node.latencyProbe->port};
    }
    enrollment.nodes.push_back(std::move(summary));
  }
  out.enrollment = std::move(enrollment);
  return out;
}

view::GuestNodeCatalogState guestNodesView(const GuestNodeCatalogState& state) {
  view::GuestNodeCatalogState out;
  out.selectedNodeId = state.selectedNodeId;
  out.isLoading = state.isLoading;
  out.errorCode = state.errorCode;
  // An inventory without nodes becomes an empty list, and no inventory at all stays unset.
  if (state.inventory) {
    std::vector<view::GuestNodeSummary> nodes;
    for (const GuestNodeSummary& node : state.inventory->nodes) {
      nodes.push_back(view::GuestNodeSummary{.nodeId = node.nodeId,
                                             .displayName = node.displayName,
                                             .region = node.region,
                                             .modes = modeNames(node.modes),
                                             .selectable = node.selectable,
                                             .reason = node.reason.value_or(QString())});
    }
    out.inventory = std::move(nodes);
  }
  return out;
}

view::RoutingCatalogState routingCatalogView(const RoutingCatalogState& state) {
  return view::RoutingCatalogState{.hasCatalog = state.catalog.has_value(),
                                   .isBusy = state.busy,
                                   .loadFailed = state.loadFailed,
                                   .messageKey = state.messageKey};
}

RoutingCatalogSheetState RoutingSheetView::toView(const RoutingCatalogState& state) const {
  RoutingCatalogSheetState out;
  for (const RoutingPackEntry& entry : state.entries()) {
    out.card.entries.push_back(RoutingCatalogEntry{
        .packId = entry.packId, .displayName = entry.displayName, .mandatory = entry.mandatory});
  }
  out.card.hasCatalog = state.catalog.has_value();
  out.card.isBusy = state.busy;
  out.card.loadFailed = state.loadFailed;
  // Asked of the cubit because the state argument does not carry it.
  out.card.canEdit = cubit_.canEdit();
  out.card.messageKey = state.messageKey;
  // The set drops order and duplicates; save() builds its list from such a set.
  out.enabledPackIds = QSet<QString>(state.enabledPackIds.begin(), state.enabledPackIds.end());
  return out;
}

view::UpdateRecoveryState UpdateRecoveryView::toView(const AppUpdateRecoveryState& state) const {
  view::UpdateRecoveryState out;
  // Any status other than recovering or failed shows as idle.
  out.status =
      state.status == AppUpdateRecoveryStatus::recovering ? view::UpdateRecoveryStatus::recovering
      : state.status == AppUpdateRecoveryStatus::failed   ? view::UpdateRecoveryStatus::failed
                                                          : view::UpdateRecoveryStatus::idle;
  if (cubit_.receipt()) out.receiptMode = cubit_.receipt()->mode;
  return out;
}

std::optional<std::chrono::seconds> TunnelPageView::connectionDuration() const {
  return cubit_.state().connectionDuration;
}

std::optional<int> TunnelPageView::pendingExtensionConnectIntent() const {
  const std::optional<std::uint64_t> intent = cubit_.pendingExtensionConnectIntent();
  if (!intent) return std::nullopt;
  // The test above checks presence, not value, so an intent of 0 is still passed on as 0.
  // cancelExtensionSetup casts the int back: intent 7 goes out as 7 and returns as 7.
  return static_cast<int>(*intent);
}

}  // namespace nuvrel::app

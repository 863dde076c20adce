#pragma once

#include <QString>
#include <optional>

#include "base/value.h"
#include "client/l10n/app_localizations.h"
#include "client/presentation/connection/connection_access.h"
#include "client/presentation/connection/connection_views.h"
#include "client/presentation/policy/connection_action_policy.h"

namespace nuvrel::app {

// Everything one computation of the menu-bar presentation reads, at one moment.
struct StatusBarInputs {
  view::TunnelControlState tunnel{};
  ColdStartConnectionAccess access{};
  // Device.
  std::optional<view::NativeDeviceEnrollment> enrollment{};
  bool deviceLoading = false;
  bool nodeSelectionPending = false;
  bool deviceLimitReached = false;
  bool hasUsableProvision = false;
  bool summaryAllowsFull = false;
  // Customer.
  std::optional<view::CustomerUsage> usage{};
  bool usageErrorPresent = false;
  bool usageRefreshing = false;
  bool hasConnectionAccessIssue = false;
  bool paidEntitlementEnded = false;
  // The routing catalogue's state when a holder is in scope.
  std::optional<view::RoutingCatalogState> routing{};
  // The update-recovery state when a holder is in scope.
  std::optional<view::UpdateRecoveryState> recovery{};
  bool stagingBuild = false;
};

// One computation: the policy of the moment and the presentation map, its keys in the fixed
// order the host and the bridge's comparison rely on.
struct StatusBarProductState {
  ConnectionActionPolicy policy;
  ValueMap map;
  bool routingConsulted = false;
};

StatusBarProductState readStatusBar(const StatusBarInputs& in, const AppLocalizations& catalogue);

// The notice line of the popover; the empty text for none.
QString statusBarNotice(const StatusBarInputs& in, const ConnectionActionPolicy& policy,
                        bool routingConsulted, const AppLocalizations& catalogue);

// An action the host sent back, after checking it again against a fresh computation.
enum class StatusBarEffect {
  refused,
  cancelUpdateRecovery,
  disconnect,
  signInToConnect,
  continueExtensionSetup,
  refreshExtensionStatus,
  connect,
  selectModeAi,
  selectModeFull,
  selectNode,
  openUsage,
  manageRouting
};

// `managing`: a routing sheet opened from the menu bar is still open.
StatusBarEffect checkStatusBarAction(const StatusBarProductState& fresh, const StatusBarInputs& in,
                                     const QString& action, const std::optional<QString>& value,
                                     bool managing);

}  // namespace nuvrel::app

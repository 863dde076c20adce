/*
 * Decides what the menu-bar popover shows and which of its actions may run, as functions of one
 * StatusBarInputs value with no state of their own. readStatusBar masks the account data that the
 * access decision withholds, derives a ConnectionActionPolicy and fills the map for the host, with
 * statusBarNotice choosing the one message line. checkStatusBarAction takes that result together
 * with the same inputs and turns a host action into an effect, largely by reading the map's own
 * flags back, so a control shown as disabled is refused as well. A key renamed in the map must
 * therefore be renamed in the check.
 */
#include "client/presentation/status_bar/status_bar_presentation.h"

#include <algorithm>

#include "client/localization/formatting.h"
#include "client/presentation/connection/connection_summary_views.h"

namespace nuvrel::app {
namespace {

Value text(const QString& value) { return Value(value.toStdString()); }

// Transitional states such as connecting and disconnecting count as active too, which keeps the
// mode locked while the tunnel is changing.
bool isActive(TunnelStatus status) {
  return status != TunnelStatus::disconnected && status != TunnelStatus::failed;
}

bool recoveryPending(const StatusBarInputs& in) {
  return in.recovery && in.recovery->status == view::UpdateRecoveryStatus::recovering;
}

// A missing key or a value of another type reads as false, so an action that depends on it is
// refused.
bool flag(const ValueMap& map, const char* key) {
  const Value* value = map.find(key);
  return value && value->isBool() && value->asBool();
}

// Statuses without a message of their own, awaitingApproval and enabled among them, give nullopt
// and let statusBarNotice go on to its next candidate.
std::optional<QString> extensionStatusText(SystemExtensionStatus status,
                                           const AppLocalizations& catalogue) {
  switch (status) {
    case SystemExtensionStatus::rebootRequired:
      return catalogue.ui(MessageId::restartExtension);
    case SystemExtensionStatus::denied:
      return catalogue.ui(MessageId::extensionDenied);
    case SystemExtensionStatus::policyBlocked:
      return catalogue.ui(MessageId::extensionPolicyBlocked);
    case SystemExtensionStatus::repairRequired:
      return catalogue.ui(MessageId::extensionRepairRequired);
    case SystemExtensionStatus::fatalRepairRequired:
      return catalogue.ui(MessageId::extensionRepairContactSupport);
    case SystemExtensionStatus::unavailable:
      return catalogue.ui(MessageId::extensionUnavailable);
    default:
      return std::nullopt;
  }
}

}  // namespace

// The first match wins, so the order of the tests is the priority of the messages. An empty string
// means that there is nothing to say.
QString statusBarNotice(const StatusBarInputs& in, const ConnectionActionPolicy& policy,
                        bool routingConsulted, const AppLocalizations& catalogue) {
  const ColdStartConnectionAccess& access = in.access;
  const bool withheld = access.withholdsAccountData;
  const view::TunnelControlState& state = in.tunnel;
  // An access notice that is an error beats everything; a plain one gives way to a tunnel error
  // and gets its second chance further down.
  if (access.noticeText && (access.noticeIsError || !state.errorMessageKey)) {
    return *access.noticeText;
  }
  if (withheld && !access.noticeText) return {};
  if (in.paidEntitlementEnded) return catalogue.ui(MessageId::subscriptionEndedBody);
  if (const auto& error = state.errorMessageKey) {
    // This error is passed over while routing is pending or a sign-in is the next step. Example:
    // with a plain access notice, this key and `loginAction` set, and no ended subscription, the
    // first test fails because an error key exists, the error is skipped here, and the access
    // notice is returned after all.
    const bool passOver = *error == QLatin1String("signedDeviceAccessUnavailable") &&
                          (policy.routingPending || policy.loginAction);
    if (!passOver) {
      if (*error == QLatin1String("tunnelStartFailedCode") && state.errorMessageParameter) {
        return catalogue.tunnelStartFailedCode(*state.errorMessageParameter);
      }
      return catalogue.messageOrInline(*error);
    }
  }
  if (access.noticeText) return *access.noticeText;
  if (withheld) return {};
  if (state.extensionMessageKey) return catalogue.ui(*state.extensionMessageKey);
  if (auto extension = extensionStatusText(state.extensionStatus, catalogue)) return *extension;
  // In these cases access is available, not yet known or waiting on another step, so its absence
  // must not be reported. The one message left is a failed routing load, and only when that
  // routing was consulted and nothing is pending.
  if (policy.protectedConnectionAvailable || !state.accessResolved || policy.routingPending ||
      policy.loginAction) {
    const bool loadFailed = routingConsulted && in.routing && in.routing->loadFailed;
    return loadFailed && !policy.routingPending ? catalogue.ui(MessageId::routingNeedsAttention)
                                                : QString();
  }
  // From here on access is resolved but no protected connection is available, and the usage
  // figures give the reason: used up, missing, or, with usage present and not exhausted, the
  // signed access itself.
  if (policy.usageExhausted) return catalogue.ui(MessageId::accountUsageLimitReached);
  if (!in.usage) return catalogue.ui(MessageId::accountUsageUnavailable);
  return catalogue.ui(MessageId::signedAccessUnavailable);
}

StatusBarProductState readStatusBar(const StatusBarInputs& in, const AppLocalizations& catalogue) {
  // Withheld data is masked once, in these locals. Code below must use `enrollment`,
  // `usableProvision` and `consulted` in place of the raw inputs, or account data would reach the
  // host.
  const bool withheld = in.access.withholdsAccountData;
  const bool consulted = !withheld && in.routing.has_value();
  const std::optional<view::NativeDeviceEnrollment> enrollment =
      withheld ? std::nullopt : in.enrollment;
  const bool usableProvision = !withheld && in.hasUsableProvision;
  const bool fullAllowed = usableProvision && in.summaryAllowsFull;
  const view::TunnelControlState& state = in.tunnel;
  // Consulted routing is pending while it is busy, or while it has neither a catalogue nor a
  // message to explain why. Routing that was not consulted counts as ready and adds nothing to
  // pending, so with data withheld only `accessPending` can make it pending.
  ConnectionActionPolicy policy({
      .state = state,
      .nodeSelectionPending = in.nodeSelectionPending,
      .deviceLimitReached = in.deviceLimitReached,
      .signedOut = in.access.signedOut,
      .routingPending = in.access.accessPending ||
                        (consulted && (in.routing->isBusy ||
                                       (!in.routing->hasCatalog && !in.routing->messageKey))),
      .routingReady = !consulted || (!in.routing->isBusy && !in.routing->loadFailed),
      .fullModeAllowed = fullAllowed,
      .usage = withheld ? std::nullopt : in.usage,
      .usageKnown = !withheld && in.usage.has_value(),
  });
  const bool recovering = recoveryPending(in);
  const bool active = isActive(state.status);

  ValueMap map;
  map.set("tunnelStatus", text(nameOf(state.status)));
  // A running recovery can be cancelled whatever the policy says. Otherwise an access issue blocks
  // connecting but not disconnecting, so a tunnel that is up can still be taken down.
  bool primaryEnabled = false;
  if (recovering) {
    primaryEnabled = true;
  } else if (policy.actionEnabled) {
    primaryEnabled = !in.hasConnectionAccessIssue || policy.disconnectAction;
  }
  map.set("primaryEnabled", Value(primaryEnabled));
  map.set("primaryLabel", text(recovering ? catalogue.ui(MessageId::updateRecoveryCancel)
                                          : policy.primaryActionLabel(catalogue)));
  // A needed sign-in or extension step is also sent as "connect"; checkStatusBarAction picks the
  // actual step when the action comes back.
  map.set("primaryAction", Value(recovering                ? "cancelUpdateRecovery"
                                 : policy.disconnectAction ? "disconnect"
                                                           : "connect"));
  map.set("updateRecoveryPending", Value(recovering));
  // True when the click leads to a sign-in, or to connecting while the extension is not yet
  // enabled; cancelling a recovery never sets it.
  map.set("primaryOpensWindow",
          Value(!recovering &&
                (policy.loginAction || (!policy.disconnectAction &&
                                        state.extensionStatus != SystemExtensionStatus::enabled))));
  map.set("disconnectLabel", text(catalogue.ui(MessageId::disconnect)));
  ValueMap labels;
  labels.set("unavailable", text(catalogue.ui(MessageId::connectionNotReady)));
  // The policy's label describes the current state, so it fits this entry only while the tunnel is
  // at rest. In any other status the plain word is sent.
  labels.set("disconnected",
             text(state.status == TunnelStatus::disconnected || state.status == TunnelStatus::failed
                      ? policy.statusLabel(catalogue)
                      : catalogue.ui(MessageId::disconnected)));
  labels.set("connecting", text(catalogue.ui(MessageId::connecting)));
  labels.set("connected", text(catalogue.ui(MessageId::connected)));
  labels.set("disconnecting", text(catalogue.ui(MessageId::disconnecting)));
  map.set("statusLabels", Value(std::move(labels)));
  TunnelRoutingMode mode = state.routingMode;
  // During a recovery the mode on its receipt is shown, if there is one, and not the tunnel's
  // current mode.
  if (recovering && in.recovery->receiptMode) mode = *in.recovery->receiptMode;
  map.set("mode", text(nameOf(mode)));
  map.set("modeEnabled", Value(!recovering && !state.isBusy && !active && !policy.loginAction));
  map.set("fullEnabled", Value(fullAllowed));
  map.set("selectedServicesLabel", text(catalogue.pick(InlineText::selectedServices)));
  map.set("allTrafficLabel", text(catalogue.pick(InlineText::allTraffic)));
  // Stricter than the mode switch, which asks only that the tunnel is not active. After a failure,
  // with nothing busy, no recovery and no sign-in due, the mode can be changed while the node list
  // stays locked.
  map.set("nodeEnabled", Value(!recovering && !withheld && enrollment && !in.deviceLoading &&
                               !state.isBusy && state.status == TunnelStatus::disconnected));
  // An active tunnel is described by the node it was installed with, which may differ from the one
  // now selected for the next connection.
  const std::optional<QString> marked =
      active ? state.installedNodeId : (enrollment ? enrollment->selectedNodeId : std::nullopt);
  // Points into the local `enrollment` and so is valid only within this function. It stays null
  // when the marked node is not in the list, and `selectedNodeId` is then left out of the map.
  const view::NativeNodeSummary* selected = nullptr;
  if (enrollment && marked) {
    for (const auto& node : enrollment->nodes) {
      if (node.nodeId == *marked) {
        selected = &node;
        break;
      }
    }
  }
  if (selected) {
    map.set("nodeLabel", text(localizedNodeLabel(catalogue, selected->displayName)));
  } else if (active && state.installedNodeId) {
    map.set("nodeLabel", text(catalogue.pick(InlineText::theConnectedServerIsNoLonger)));
  } else {
    map.set("nodeLabel", text(catalogue.ui(MessageId::serversUnavailable)));
  }
  if (selected) map.set("selectedNodeId", text(selected->nodeId));
  ValueList nodes;
  if (enrollment) {
    for (const auto& node : enrollment->nodes) {
      // checkStatusBarAction reads `id` and `enabled` back from these entries, so a node that does
      // not offer the current mode is both greyed out and refused.
      nodes.push_back(Value(ValueMap{
          {"id", text(node.nodeId)},
          {"label", text(localizedNodeLabel(catalogue, node.displayName))},
          {"enabled", Value(node.selectable && node.modes.contains(nameOf(state.routingMode)))}}));
    }
  }
  map.set("nodes", Value(std::move(nodes)));
  map.set("showManage", Value(state.routingMode == TunnelRoutingMode::ai));
  map.set("manageLabel", text(catalogue.ui(MessageId::manageWebsitesApps)));
  map.set("showUsage", Value(!withheld));
  const view::CustomerUsage* usage = withheld || !in.usage ? nullptr : &*in.usage;
  // The title reports the latest refresh, the value below the last known figures. After a failed
  // update the title says so while the old numbers stay visible.
  if (in.usageErrorPresent) {
    map.set("usageTitle", text(catalogue.ui(MessageId::usageUpdateFailed)));
  } else if (in.usageRefreshing) {
    map.set("usageTitle", text(catalogue.ui(MessageId::usageUpdating)));
  } else if (!usage) {
    map.set("usageTitle", text(catalogue.ui(MessageId::usageNotAvailable)));
  } else {
    map.set("usageTitle", text(catalogue.pick(InlineText::currentPeriodUsage)));
  }
  if (withheld) {
    map.set("usageValue", Value(""));
  } else if (!usage) {
    map.set("usageValue", text(QStringLiteral("— / — GB")));
  } else {
    map.set("usageValue", text(formatUsageGigabytes(usage->usedBytes) + QStringLiteral(" / ") +
                               formatUsageGigabytes(usage->limitBytes) + QStringLiteral(" GB")));
  }
  // A limit of zero sends no progress at all, which also avoids the division. Otherwise 25 of 100
  // bytes gives 0.25, and 150 of 100 is capped at 1.0.
  if (usage && usage->limitBytes > 0) {
    map.set("usageProgress", Value(std::clamp(static_cast<double>(usage->usedBytes) /
                                                  static_cast<double>(usage->limitBytes),
                                              0.0, 1.0)));
  }
  map.set("notice", text(statusBarNotice(in, policy, consulted, catalogue)));
  const QString brand =
      in.stagingBuild ? QStringLiteral("Nuvrel Staging") : QStringLiteral("Nuvrel");
  map.set("brandName", text(brand));
  map.set("openLabel", text(catalogue.pick(InlineText::openProduct, {brand})));
  map.set("quitLabel", text(catalogue.pick(InlineText::quitProduct, {brand})));
  map.set("moreOptionsLabel", text(catalogue.pick(InlineText::moreOptions)));
  // The policy is moved out only here, because the labels and the notice above still read it.
  return StatusBarProductState{std::move(policy), std::move(map), consulted};
}

// `fresh` must have been made from this same `in`, since the recovery and extension tests read the
// inputs directly.
StatusBarEffect checkStatusBarAction(const StatusBarProductState& fresh, const StatusBarInputs& in,
                                     const QString& action, const std::optional<QString>& value,
                                     bool managing) {
  const ValueMap& map = fresh.map;
  const ConnectionActionPolicy& policy = fresh.policy;
  if (action == QLatin1String("cancelUpdateRecovery")) {
    return recoveryPending(in) ? StatusBarEffect::cancelUpdateRecovery : StatusBarEffect::refused;
  }
  if (action == QLatin1String("connect") || action == QLatin1String("disconnect")) {
    const bool disconnect = action == QLatin1String("disconnect");
    // `primaryEnabled` adds the access issue, which the policy is not given, and `actionEnabled`
    // is needed besides because a recovery alone raises the flag. The last test catches an
    // outdated menu: "connect" sent after the tunnel came up meets a policy that now offers
    // disconnect, and is refused.
    if (!policy.actionEnabled || !flag(map, "primaryEnabled") ||
        policy.disconnectAction != disconnect) {
      return StatusBarEffect::refused;
    }
    if (disconnect) return StatusBarEffect::disconnect;
    // Sign-in comes before the extension steps, so a signed-out user is not led into extension
    // setup first.
    if (policy.loginAction) return StatusBarEffect::signInToConnect;
    if (in.tunnel.extensionStatus == SystemExtensionStatus::awaitingApproval) {
      return StatusBarEffect::continueExtensionSetup;
    }
    if (in.tunnel.extensionStatus == SystemExtensionStatus::unavailable) {
      return StatusBarEffect::refreshExtensionStatus;
    }
    return StatusBarEffect::connect;
  }
  if (action == QLatin1String("selectMode")) {
    if (!flag(map, "modeEnabled")) return StatusBarEffect::refused;
    // Only "full" needs its own permission; any other value, or none, selects the ai mode.
    if (value == QStringLiteral("full")) {
      return flag(map, "fullEnabled") ? StatusBarEffect::selectModeFull : StatusBarEffect::refused;
    }
    return StatusBarEffect::selectModeAi;
  }
  if (action == QLatin1String("selectNode")) {
    if (!flag(map, "nodeEnabled") || !value) return StatusBarEffect::refused;
    const Value* nodes = map.find("nodes");
    for (const Value& node : nodes ? nodes->asList() : ValueList{}) {
      const ValueMap& entry = node.asMap();
      // The id has to be in the current list and enabled there, so a node that has since gone or
      // been disabled is refused.
      if (entry.at("id").asString() == value->toStdString() && entry.at("enabled").asBool()) {
        return StatusBarEffect::selectNode;
      }
    }
    return StatusBarEffect::refused;
  }
  if (action == QLatin1String("usage")) {
    return flag(map, "showUsage") ? StatusBarEffect::openUsage : StatusBarEffect::refused;
  }
  if (action == QLatin1String("manage")) {
    // `managing` stays raised while a routing sheet is being opened or is open, which keeps a
    // second one from being started.
    return flag(map, "showManage") && !managing ? StatusBarEffect::manageRouting
                                                : StatusBarEffect::refused;
  }
  // An action name not handled above is refused.
  return StatusBarEffect::refused;
}

}  // namespace nuvrel::app

/*
 * Turns one snapshot of tunnel, extension, routing and usage state into everything the connection
 * control shows and does. Small predicates over the same Inputs build on one another, from
 * protectedAvailable() through readiness() to connectable() and enabled(). The constructor runs
 * them once and stores the results, so changed inputs need a new policy. The labels and the action
 * functions then read those stored fields, with a table row chosen by extension status supplying
 * the setup rule, the status line and the idle label.
 */
#include "client/presentation/policy/connection_action_policy.h"

#include <array>
#include <variant>

namespace nuvrel::app {
namespace {

using Inputs = ConnectionActionPolicy::Inputs;

// Whether setup can be pressed while disconnected and idle: not at all, only when readiness()
// holds, or regardless of it.
enum class Setup { never, readiness, always };

// The idle label is either a MessageId, resolved with ui(), or an InlineText, resolved with
// pick().
struct ExtensionRow {
  Setup setup;
  MessageId statusWhileDisconnected;
  std::variant<MessageId, InlineText> idleLabel;
};

// Indexed by SystemExtensionStatus, in its declaration order.
const std::array<ExtensionRow, 11> kExtensionTable = {{
    {Setup::never, MessageId::extensionChecking, MessageId::extensionChecking},
    {Setup::readiness, MessageId::extensionConnectSetup, MessageId::connect},
    {Setup::never, MessageId::extensionInstalling, MessageId::extensionInstalling},
    {Setup::always, MessageId::extensionAwaitingApproval, MessageId::openSystemSettings},
    {Setup::readiness, MessageId::disconnected, MessageId::connect},
    {Setup::never, MessageId::disconnected, MessageId::extensionRestartRequired},
    {Setup::always, MessageId::disconnected, InlineText::allowNuvrelToConnect},
    {Setup::never, MessageId::disconnected, MessageId::extensionContactAdmin},
    {Setup::readiness, MessageId::connectionNotReady, MessageId::repairExtension},
    {Setup::never, MessageId::connectionNotReady, MessageId::extensionContactSupport},
    {Setup::always, MessageId::disconnected, MessageId::tryAgain},
}};

// The enum value is the index, so the 11 rows serve values 0 to 10. A status that is added or
// moved needs its row at the same position.
const ExtensionRow& rowFor(SystemExtensionStatus status) {
  return kExtensionTable[static_cast<std::size_t>(status)];
}

bool isDisconnected(const view::TunnelControlState& state) {
  return state.status == TunnelStatus::disconnected;
}

// Missing usage does not count as exhausted; protectedAvailable() covers that case through
// usageKnown.
bool exhausted(const Inputs& in) {
  return in.usage && in.usage->state == view::CustomerUsageState::exhausted;
}

// An installed node passes at once, even with no access or with exhausted usage. Without one,
// access must be available and the usage both known and not exhausted.
bool protectedAvailable(const Inputs& in) {
  if (in.state.installedNodeId) return true;
  if (!in.state.accessAvailable) return false;
  if (exhausted(in)) return false;
  return in.usageKnown;
}

bool readiness(const Inputs& in) {
  return !in.state.isBusy && in.state.accessResolved &&
         (in.state.installedNodeId || in.routingReady) && protectedAvailable(in) &&
         isDisconnected(in.state);
}

// A failed tunnel counts as one to disconnect, so the control offers disconnect, not connect,
// after a failure.
bool disconnects(const Inputs& in) {
  return in.state.status == TunnelStatus::connected ||
         in.state.status == TunnelStatus::reconnecting || in.state.status == TunnelStatus::failed;
}

bool setupEnabled(const Inputs& in) {
  if (!isDisconnected(in.state) || in.state.isBusy) return false;
  switch (rowFor(in.state.extensionStatus).setup) {
    case Setup::never:
      return false;
    case Setup::readiness:
      return readiness(in);
    case Setup::always:
      return true;
  }
  return false;
}

// Full routing needs permission unless a node is already installed. Beyond readiness() the
// extension must be enabled; other extension states can enable the control only through
// setupEnabled() or login().
bool connectable(const Inputs& in) {
  if (in.state.routingMode == TunnelRoutingMode::full && !in.fullModeAllowed &&
      !in.state.installedNodeId) {
    return false;
  }
  if (!readiness(in)) return false;
  return in.state.extensionStatus == SystemExtensionStatus::enabled;
}

bool login(const Inputs& in) {
  return in.signedOut && isDisconnected(in.state) && !in.state.isBusy;
}

bool routingBlocks(const Inputs& in) { return in.routingPending && !in.state.installedNodeId; }

// The order of the checks is the rule. Disconnecting comes before the pending checks, so a
// connected tunnel can be dropped while a node selection is pending. Login comes after them:
// signed out, disconnected and idle with routing pending and no installed node, login() is true
// but the control stays disabled.
bool enabled(const Inputs& in) {
  // The device limit wins over everything, even disconnecting.
  if (in.deviceLimitReached) return false;
  if (in.state.isBusy) return false;
  if (disconnects(in)) return true;
  if (in.nodeSelectionPending) return false;
  if (routingBlocks(in)) return false;
  if (setupEnabled(in)) return true;
  if (login(in)) return true;
  return connectable(in);
}

// Login comes first so that no preparation step hides the sign-in label. The extension steps come
// before the general one, so an extension being installed is named even while routing is pending.
std::optional<MessageId> preparationStep(const Inputs& in) {
  if (login(in)) return std::nullopt;
  if (!isDisconnected(in.state)) return std::nullopt;
  if (in.state.extensionStatus == SystemExtensionStatus::checking) {
    return MessageId::extensionChecking;
  }
  if (in.state.extensionStatus == SystemExtensionStatus::installing) {
    return MessageId::extensionInstalling;
  }
  if (routingBlocks(in) || in.state.isBusy) return MessageId::preparingConnection;
  return std::nullopt;
}

// Separate from isBusy in the state: pending routing alone, for example, shows the control as busy
// through its preparation step.
bool busy(const Inputs& in) {
  if (!login(in) && preparationStep(in)) return true;
  if (in.state.status == TunnelStatus::connecting ||
      in.state.status == TunnelStatus::disconnecting) {
    return true;
  }
  return in.state.isBusy;
}

}  // namespace

// The device limit and a pending node selection are not stored; they leave their mark only in
// actionEnabled.
ConnectionActionPolicy::ConnectionActionPolicy(Inputs in)
    : state(in.state),
      routingPending(in.routingPending),
      usageExhausted(exhausted(in)),
      protectedConnectionAvailable(protectedAvailable(in)),
      disconnectAction(disconnects(in)),
      setupActionEnabled(setupEnabled(in)),
      displayedRoutingMode(in.state.routingMode),
      canConnect(connectable(in)),
      loginAction(login(in)),
      actionEnabled(enabled(in)),
      preparationStepKey(preparationStep(in)),
      buttonBusy(busy(in)) {}

QString ConnectionActionPolicy::statusLabel(const AppLocalizations& catalogue) const {
  if (loginAction) return catalogue.pick(InlineText::signInToConnect);
  // A busy tunnel that could be disconnected is taken to be disconnecting, so connected plus busy
  // reads as disconnecting before the status itself changes.
  if (state.isBusy && disconnectAction) return catalogue.ui(MessageId::disconnecting);
  switch (state.status) {
    case TunnelStatus::disconnected:
      return catalogue.ui(rowFor(state.extensionStatus).statusWhileDisconnected);
    case TunnelStatus::connecting:
      return catalogue.ui(MessageId::connecting);
    case TunnelStatus::connected:
      return catalogue.ui(MessageId::connected);
    case TunnelStatus::reconnecting:
      return catalogue.ui(MessageId::reconnecting);
    case TunnelStatus::disconnecting:
      return catalogue.ui(MessageId::disconnecting);
    case TunnelStatus::failed:
      return catalogue.ui(MessageId::failed);
  }
  return catalogue.ui(MessageId::disconnected);
}

// The first match wins: sign-in, preparation step, running transition, disconnect, and last the
// idle label of the extension's row.
QString ConnectionActionPolicy::primaryActionLabel(const AppLocalizations& catalogue) const {
  if (loginAction) return catalogue.pick(InlineText::signInAndStart);
  if (preparationStepKey) return catalogue.ui(*preparationStepKey);
  if (state.status == TunnelStatus::connecting) return catalogue.ui(MessageId::connectingSecurely);
  if (state.status == TunnelStatus::disconnecting || (state.isBusy && disconnectAction)) {
    return catalogue.ui(MessageId::disconnectingEllipsis);
  }
  if (disconnectAction) return catalogue.ui(MessageId::disconnect);
  const auto& idle = rowFor(state.extensionStatus).idleLabel;
  if (const auto* id = std::get_if<MessageId>(&idle)) return catalogue.ui(*id);
  return catalogue.pick(std::get<InlineText>(idle));
}

PrimaryAction primaryActionFor(const ConnectionActionPolicy& policy, bool deviceLimitReachedNow) {
  // The limit is checked again because the policy may be older than the press.
  if (!policy.actionEnabled || deviceLimitReachedNow) return PrimaryAction::nothing;
  if (policy.disconnectAction) return PrimaryAction::disconnect;
  if (policy.loginAction) return PrimaryAction::signIn;
  if (policy.state.extensionStatus == SystemExtensionStatus::awaitingApproval) {
    return PrimaryAction::continueExtensionSetup;
  }
  if (policy.state.extensionStatus == SystemExtensionStatus::unavailable) {
    return PrimaryAction::refreshExtensionStatus;
  }
  // Reached for setup states as well as for an enabled extension, so connect does not imply
  // canConnect.
  return PrimaryAction::connect;
}

PrimaryAction continuationActionFor(const ConnectionActionPolicy& policy) {
  if (!policy.actionEnabled || policy.disconnectAction) return PrimaryAction::nothing;
  if (policy.state.extensionStatus == SystemExtensionStatus::awaitingApproval) {
    return PrimaryAction::continueExtensionSetup;
  }
  if (policy.state.extensionStatus == SystemExtensionStatus::unavailable) {
    return PrimaryAction::refreshExtensionStatus;
  }
  // Unlike primaryActionFor(), this does not offer sign-in: a control enabled by login alone gets
  // nothing here.
  if (policy.canConnect || policy.setupActionEnabled) return PrimaryAction::connect;
  return PrimaryAction::nothing;
}

}  // namespace nuvrel::app

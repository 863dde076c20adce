/*
 * Checks how the connection button's state, status text, label and press action follow from
 * tunnel, extension, account and usage inputs. Cases start from ready(), change a few inputs and
 * build a new ConnectionActionPolicy, whose fields and labels are then compared. One table covers
 * combinations, another goes through the extension statuses both idle and busy. The last test
 * passes the policy to primaryActionFor and continuationActionFor, to fix what a press does now
 * and what follows once the user has signed in.
 */
#include "client/presentation/policy/connection_action_policy.h"

#include <gtest/gtest.h>

#include <functional>

namespace nuvrel::app {
namespace {

using Inputs = ConnectionActionPolicy::Inputs;

// Disconnected and ready to connect: the base every row changes.
Inputs ready() {
  // These values together allow a connect. Rows further down show that an unresolved access, an
  // unknown usage or a catalogue that is still loading each turn it off again.
  Inputs in;
  in.state.extensionStatus = SystemExtensionStatus::enabled;
  in.state.accessAvailable = true;
  in.state.accessResolved = true;
  in.routingReady = true;
  in.fullModeAllowed = true;
  // Must hold a value, because the exhausted rows write through in.usage->state. A default usage
  // does not count as exhausted.
  in.usage = view::CustomerUsage{};
  in.usageKnown = true;
  return in;
}

// The policy's whole result for one row, filled by position. Seven booleans come first in a row,
// so a misplaced value still compiles.
struct Expected {
  bool usageExhausted;
  bool protectedConnectionAvailable;
  bool disconnectAction;
  // Wider than canConnect: it is also true while the extension waits for approval or was denied,
  // where a press continues the setup instead of connecting.
  bool setupActionEnabled;
  bool canConnect;
  bool loginAction;
  // Not implied by canConnect: in the "node choice pending" row a connect is possible, but the
  // button stays disabled until the choice has settled.
  bool actionEnabled;
  // Names the step shown while something is being prepared. buttonBusy can be true without it, as
  // in the connecting row.
  std::optional<MessageId> preparationStepKey;
  bool buttonBusy;
  const char* status;
  const char* label;
};

struct Row {
  const char* name;
  std::function<void(Inputs&)> change;
  Expected expected;
};

TEST(ConnectionActionPolicyTest, EdgeCases) {
  const AppLocalizations en = AppLocalizationsEn();
  const Row rows[] = {
      {"ready",
       [](Inputs&) {},
       {false, true, false, true, true, false, true, std::nullopt, false, "Disconnected",
        "Connect"}},
      {"connected and busy",
       [](Inputs& in) {
         // A busy tunnel that is still connected reads as disconnecting. The action stays a
         // disconnect, but the button is disabled, so it cannot be pressed twice.
         in.state.status = TunnelStatus::connected;
         in.state.isBusy = true;
       },
       {false, true, true, false, false, false, false, std::nullopt, true, "Disconnecting",
        "Disconnecting…"}},
      {"failed offers disconnect",
       [](Inputs& in) { in.state.status = TunnelStatus::failed; },
       {false, true, true, false, false, false, true, std::nullopt, false, "Failed", "Disconnect"}},
      {"catalog loading, no installed node",
       [](Inputs& in) {
         // Pending and not ready are set together to describe a catalogue that is still loading.
         // With no node installed there is nothing to connect to yet, so the button shows a
         // preparation step.
         in.routingPending = true;
         in.routingReady = false;
       },
       {false, true, false, false, false, false, false, MessageId::preparingConnection, true,
        "Disconnected", "Preparing connection…"}},
      {"catalog loading with an installed node",
       [](Inputs& in) {
         in.routingPending = true;
         in.routingReady = false;
         // An installed node makes the loading catalogue irrelevant: the result is identical to
         // the ready row.
         in.state.installedNodeId = QStringLiteral("sg-1");
       },
       {false, true, false, true, true, false, true, std::nullopt, false, "Disconnected",
        "Connect"}},
      {"full mode not allowed",
       [](Inputs& in) {
         // canConnect turns false but the button stays enabled, so a press is still possible when
         // full mode is not allowed.
         in.state.routingMode = TunnelRoutingMode::full;
         in.fullModeAllowed = false;
       },
       {false, true, false, true, false, false, true, std::nullopt, false, "Disconnected",
        "Connect"}},
      {"full mode not allowed, installed node",
       [](Inputs& in) {
         in.state.routingMode = TunnelRoutingMode::full;
         in.fullModeAllowed = false;
         // The installed node restores canConnect even though full mode is still not allowed.
         in.state.installedNodeId = QStringLiteral("sg-1");
       },
       {false, true, false, true, true, false, true, std::nullopt, false, "Disconnected",
        "Connect"}},
      {"usage exhausted",
       [](Inputs& in) { in.usage->state = view::CustomerUsageState::exhausted; },
       {true, false, false, false, false, false, false, std::nullopt, false, "Disconnected",
        "Connect"}},
      {"usage exhausted, awaiting approval",
       [](Inputs& in) {
         // Exhausted usage alone disables everything. The open approval step keeps setup and
         // button enabled, so the extension can be finished without any data left.
         in.usage->state = view::CustomerUsageState::exhausted;
         in.state.extensionStatus = SystemExtensionStatus::awaitingApproval;
       },
       {true, false, false, true, false, false, true, std::nullopt, false,
        "Approval needed in System Settings", "Open System Settings"}},
      {"usage exhausted, denied",
       [](Inputs& in) {
         in.usage->state = view::CustomerUsageState::exhausted;
         // A denied extension behaves like one awaiting approval here, with its own label and a
         // status of "Disconnected".
         in.state.extensionStatus = SystemExtensionStatus::denied;
       },
       {true, false, false, true, false, false, true, std::nullopt, false, "Disconnected",
        "Allow Nuvrel to connect"}},
      {"signed out while the extension check runs",
       [](Inputs& in) {
         // Being signed out takes precedence over the running check: the button offers the sign-in
         // and is not busy. Signed in, the same check disables the button and shows a preparation
         // step, as in the "extension checking" row.
         in.signedOut = true;
         in.state.extensionStatus = SystemExtensionStatus::checking;
       },
       {false, true, false, false, false, true, true, std::nullopt, false, "Sign in to connect",
        "Sign in and start"}},
      {"device limit disables disconnect",
       [](Inputs& in) {
         in.state.status = TunnelStatus::connected;
         // The button still reads "Disconnect", since the tunnel is connected, but the limit
         // disables it.
         in.deviceLimitReached = true;
       },
       {false, true, true, false, false, false, false, std::nullopt, false, "Connected",
        "Disconnect"}},
      {"extension checking",
       [](Inputs& in) { in.state.extensionStatus = SystemExtensionStatus::checking; },
       {false, true, false, false, false, false, false, MessageId::extensionChecking, true,
        "Checking setup…", "Checking setup…"}},
      {"connecting",
       [](Inputs& in) { in.state.status = TunnelStatus::connecting; },
       {false, true, false, false, false, false, false, std::nullopt, true, "Connecting",
        "Connecting securely…"}},
      {"access unresolved",
       [](Inputs& in) { in.state.accessResolved = false; },
       {false, true, false, false, false, false, false, std::nullopt, false, "Disconnected",
        "Connect"}},
      {"usage unknown",
       [](Inputs& in) { in.usageKnown = false; },
       {false, false, false, false, false, false, false, std::nullopt, false, "Disconnected",
        "Connect"}},
      {"node choice pending",
       [](Inputs& in) { in.nodeSelectionPending = true; },
       {false, true, false, true, true, false, false, std::nullopt, false, "Disconnected",
        "Connect"}},
  };
  for (const Row& row : rows) {
    // Adds the row name to any failure inside the loop, so the checks below need no message of
    // their own.
    SCOPED_TRACE(row.name);
    Inputs in = ready();
    row.change(in);
    const ConnectionActionPolicy policy(in);
    const Expected& e = row.expected;
    EXPECT_EQ(policy.usageExhausted, e.usageExhausted);
    EXPECT_EQ(policy.protectedConnectionAvailable, e.protectedConnectionAvailable);
    EXPECT_EQ(policy.disconnectAction, e.disconnectAction);
    EXPECT_EQ(policy.setupActionEnabled, e.setupActionEnabled);
    // Compared with the input and not with a table column, because the chosen mode is shown
    // unchanged even in the rows where full mode is not allowed.
    EXPECT_EQ(policy.displayedRoutingMode, in.state.routingMode);
    EXPECT_EQ(policy.canConnect, e.canConnect);
    EXPECT_EQ(policy.loginAction, e.loginAction);
    EXPECT_EQ(policy.actionEnabled, e.actionEnabled);
    EXPECT_EQ(policy.preparationStepKey, e.preparationStepKey);
    EXPECT_EQ(policy.buttonBusy, e.buttonBusy);
    // The labels are made by methods that take the catalogue, so they are checked in English here;
    // the extension test adds two Chinese ones.
    EXPECT_EQ(policy.statusLabel(en), QString::fromUtf8(e.status));
    EXPECT_EQ(policy.primaryActionLabel(en), QString::fromUtf8(e.label));
  }
}

// Every extension status, idle and busy: the setup flag, the status and the idle label.
TEST(ConnectionActionPolicyTest, ExtensionTable) {
  const AppLocalizations en = AppLocalizationsEn();
  // The setup and idleLabel columns apply to the idle policy only. The busy half expects the same
  // for each status and needs no columns.
  const struct {
    SystemExtensionStatus status;
    bool setup;
    const char* statusText;
    const char* idleLabel;
  } rows[] = {
      {SystemExtensionStatus::checking, false, "Checking setup…", "Checking setup…"},
      {SystemExtensionStatus::notInstalled, true, "Connect to set up", "Connect"},
      {SystemExtensionStatus::installing, false, "Setting up…", "Setting up…"},
      {SystemExtensionStatus::awaitingApproval, true, "Approval needed in System Settings",
       "Open System Settings"},
      {SystemExtensionStatus::enabled, true, "Disconnected", "Connect"},
      {SystemExtensionStatus::rebootRequired, false, "Disconnected", "Restart required"},
      {SystemExtensionStatus::denied, true, "Disconnected", "Allow Nuvrel to connect"},
      {SystemExtensionStatus::policyBlocked, false, "Disconnected", "Contact administrator"},
      {SystemExtensionStatus::repairRequired, true, "Connection not ready", "Repair"},
      {SystemExtensionStatus::fatalRepairRequired, false, "Connection not ready",
       "Contact support"},
      {SystemExtensionStatus::unavailable, true, "Disconnected", "Try again"},
  };
  for (const auto& row : rows) {
    // The status has a name of its own, so the row needs no name column.
    SCOPED_TRACE(nameOf(row.status).toStdString());
    Inputs in = ready();
    in.state.extensionStatus = row.status;
    const ConnectionActionPolicy idle(in);
    EXPECT_EQ(idle.setupActionEnabled, row.setup);
    EXPECT_EQ(idle.statusLabel(en), QString::fromUtf8(row.statusText));
    EXPECT_EQ(idle.primaryActionLabel(en), QString::fromUtf8(row.idleLabel));
    // Setup being enabled is not enough: notInstalled, awaitingApproval, denied, repairRequired
    // and unavailable all allow setup, but only enabled allows a connect.
    EXPECT_EQ(idle.canConnect, row.status == SystemExtensionStatus::enabled);

    // Reuses the same inputs, so the two policies differ only in isBusy. A second policy is built
    // to take the change into account.
    in.state.isBusy = true;
    const ConnectionActionPolicy busy(in);
    // Must hold even for the rows whose idle setup flag is true, because running work blocks a
    // second press.
    EXPECT_FALSE(busy.setupActionEnabled);
    EXPECT_FALSE(busy.actionEnabled);
    EXPECT_TRUE(busy.buttonBusy);
  }
  // Checks the label in both Chinese scripts, as the wording differs and one must not fall back to
  // the other.
  Inputs denied = ready();
  denied.state.extensionStatus = SystemExtensionStatus::denied;
  EXPECT_EQ(ConnectionActionPolicy(denied).primaryActionLabel(AppLocalizationsZhHant()),
            u"允許 Nuvrel 建立連線");
  EXPECT_EQ(ConnectionActionPolicy(denied).primaryActionLabel(AppLocalizationsZhHans()),
            u"允许 Nuvrel 建立连接");
}

TEST(ConnectionActionPolicyTest, OnePressDoesExactlyOneThing) {
  // The press column is the action for the inputs as given. The continuation column is the action
  // for the same inputs after signedOut has been cleared.
  const struct {
    const char* name;
    std::function<void(Inputs&)> change;
    // A separate argument of primaryActionFor, so a limit found at the moment of the press can
    // stop a connect that the policy still allows. The second row shows this: press gives nothing,
    // while its continuation is still connect.
    bool limitNow;
    PrimaryAction press;
    // For "disconnect" this is nothing, so a continuation never stops a tunnel that is already up.
    // For "sign in" it is connect, so one press leads through the login to the connection.
    PrimaryAction continuation;
  } rows[] = {
      {"connect", [](Inputs&) {}, false, PrimaryAction::connect, PrimaryAction::connect},
      {"limit read at the press", [](Inputs&) {}, true, PrimaryAction::nothing,
       PrimaryAction::connect},
      {"disconnect", [](Inputs& in) { in.state.status = TunnelStatus::connected; }, false,
       PrimaryAction::disconnect, PrimaryAction::nothing},
      {"sign in", [](Inputs& in) { in.signedOut = true; }, false, PrimaryAction::signIn,
       PrimaryAction::connect},
      {"approval",
       [](Inputs& in) { in.state.extensionStatus = SystemExtensionStatus::awaitingApproval; },
       false, PrimaryAction::continueExtensionSetup, PrimaryAction::continueExtensionSetup},
      {"unavailable",
       [](Inputs& in) { in.state.extensionStatus = SystemExtensionStatus::unavailable; }, false,
       PrimaryAction::refreshExtensionStatus, PrimaryAction::refreshExtensionStatus},
      {"not installed",
       [](Inputs& in) { in.state.extensionStatus = SystemExtensionStatus::notInstalled; }, false,
       PrimaryAction::connect, PrimaryAction::connect},
      {"disabled", [](Inputs& in) { in.state.isBusy = true; }, false, PrimaryAction::nothing,
       PrimaryAction::nothing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Inputs in = ready();
    row.change(in);
    const ConnectionActionPolicy policy(in);
    EXPECT_EQ(primaryActionFor(policy, row.limitNow), row.press);
    // Works on a copy and clears only signedOut. Rows that were signed in to begin with therefore
    // build an equal policy, and their two columns differ only through the rules of the two
    // functions.
    Inputs after = in;
    after.signedOut = false;
    EXPECT_EQ(continuationActionFor(ConnectionActionPolicy(after)), row.continuation);
  }
}

}  // namespace
}  // namespace nuvrel::app

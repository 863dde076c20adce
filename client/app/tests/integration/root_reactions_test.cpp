/*
 * Checks reactions that cross from one part of the composed application to another, where a change
 * in one holder must show in a second holder, on a page or at the host. Each test composes the
 * application afresh, brings it to a known state, makes one change and runs the loop until the
 * effect is visible. The guest-node tests add a node to the control plane before composing and
 * compare the node chosen as a guest with the one the enrolment ends on.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QWidget>

#include "client/app/tests/integration/composed_app.h"
#include "client/presentation/scope/page_factory.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

// The root view's and the composition's reactions over the fake control plane: the device
// list after enrolment, the menu-bar traffic switch, the guest node choice and the checkout's
// wait for this Mac's credential.
using RootReactionsTest = ComposedAppTest;

// Empty both when there is no enrolment and when it has no selected node, so callers test for a
// value before they compare.
std::optional<QString> enrolledNodeId(const CompositionContext& context) {
  const SharedEnrollment& enrollment = context.connection.device->state().enrollment;
  if (!enrollment || !enrollment->selectedNode) return std::nullopt;
  return enrollment->selectedNode->nodeId;
}

TEST_F(RootReactionsTest, TheAccountListsThisMacOnceItIsEnrolledWithoutARetry) {
  CompositionContext* context = compose();
  ASSERT_NE(context, nullptr);
  signIn(context);
  const std::optional<QString> deviceId = context->connection.device->state().deviceId();
  ASSERT_TRUE(deviceId.has_value());
  // The enrolment's fresh read follows the device state's revision.
  test::runQtLoopUntil(
      [&] {
        // Asks for exactly one device with this id, so neither an empty list from before the
        // enrolment nor a duplicate entry ends the wait.
        const std::vector<CustomerDevice>& devices = context->account.customer->state().devices;
        return devices.size() == 1 && devices.front().deviceId == *deviceId;
      },
      10s);
  const std::vector<CustomerDevice>& devices = context->account.customer->state().devices;
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices.front().deviceId, *deviceId);

  // The account page shows it, marked as this Mac.
  QWidget parent;
  QWidget* account = context->views.scope->pageFactory()->createSection(
      ProductSection::account, *context->views.scope, ShellSectionContext{}, &parent);
  ASSERT_NE(account, nullptr);
  EXPECT_NE(account->findChild<QWidget*>(QStringLiteral("customer-device-") + *deviceId), nullptr);
  EXPECT_NE(account->findChild<QWidget*>(QStringLiteral("current-device-badge-") + *deviceId),
            nullptr);
  // A page could list the device and still offer the retry, so its absence is checked as well.
  EXPECT_EQ(account->findChild<QWidget*>(QStringLiteral("retry-device-inventory")), nullptr);

  // The page shown does not hold up a sign-out.
  account->show();
  test::drainMainLoop(20);
  // Started through the account side and read through the view's holder below. The page stays
  // shown throughout, which is the condition under test.
  test::runToCompletion(context->account.secureSignOut.get().start(), 30s);
  EXPECT_EQ(context->views.holders.secureSignOut->state().status,
            view::SecureSignOutStatus::complete);
}

TEST_F(RootReactionsTest, TheSettingsShowTheMenuBarTrafficSwitchAndItSavesToTheHost) {
  // Set before the click, so that the host answers the save with success.
  host_.script(kLifecycle, "setStatusBarTraffic", test::ScriptedReply::success());
  CompositionContext* context = compose();
  // The fixture's host answers readPreferences with statusBarTraffic false, and the unchecked
  // switch below reflects that only after the restore.
  test::runQtLoopUntil([&] { return context->support.lifecycle->state().restored; }, 10s);
  QWidget parent;
  QWidget* settings = context->views.scope->pageFactory()->createSection(
      ProductSection::settings, *context->views.scope, ShellSectionContext{}, &parent);
  auto* traffic =
      settings->findChild<QAbstractButton*>(QStringLiteral("settings-status-bar-traffic"));
  ASSERT_NE(traffic, nullptr) << "the switch is shown";
  EXPECT_FALSE(traffic->isChecked());
  ASSERT_TRUE(traffic->isEnabled());
  traffic->click();
  test::runQtLoopUntil(
      [&] { return context->support.lifecycle->state().preferences.statusBarTraffic; }, 10s);
  const auto saved = host_.callsTo(kLifecycle, "setStatusBarTraffic");
  // One click makes one call, and its argument is the bare bool, not a map.
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].arguments, Value(true));
  EXPECT_TRUE(context->support.lifecycle->state().preferences.statusBarTraffic);
}

// Fixture for a node picked before signing in. The choice is carried into the enrolment only if
// the node serves the current routing mode, which is ai in these tests.
class GuestChoiceTest : public ComposedAppTest {
 protected:
  static constexpr const char* kFullOnly = "4c3b2a1f-0e9d-4c8b-9a7f-6e5d4c3b2a19";
  // Not added by the constructor, so it has to come from the seeded demo state.
  static constexpr const char* kBothModes = "8e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";

  // Runs after the base constructor has seeded the control plane and before a test composes, so
  // the application's guest list can include this node.
  GuestChoiceTest() {
    fake::Node fullOnly;
    fullOnly.nodeId = QString::fromLatin1(kFullOnly);
    fullOnly.displayName = QStringLiteral("Tokyo 1");
    fullOnly.region = QStringLiteral("tokyo");
    fullOnly.modes = {QStringLiteral("full")};
    fullOnly.hostname = QStringLiteral("127.0.0.4");
    controlPlane_.plane().addNode(fullOnly);
  }

  // Chooses `nodeId` in the guest list while the mode is `ai`, then signs in; the node the
  // enrolment ends with.
  std::optional<QString> enrolledAfterChoosing(const QString& nodeId) {
    CompositionContext* context = compose();
    EXPECT_NE(context->connection.guestNodes, nullptr);
    test::runQtLoopUntil(
        [&] {
          const auto& inventory = context->connection.guestNodes->state().inventory;
          // Three nodes, the added one among them. Selecting before the list is complete could
          // name a node it does not hold yet.
          return inventory && inventory->nodes.size() == 3;
        },
        10s);
    context->connection.guestNodes->selectNode(nodeId);
    EXPECT_TRUE(context->connection.guestNodes->state().hasExplicitSelection);
    // Shows that selecting a node leaves the mode alone, even for the node that serves only full.
    // The sign-in therefore weighs the choice against ai.
    EXPECT_EQ(context->connection.tunnelControl->state().routingMode, TunnelRoutingMode::ai);
    signIn(context);
    EXPECT_FALSE(context->connection.guestNodes->state().hasExplicitSelection)
        << "the choice is used up";
    // Read after signIn has waited for the bootstrap, so this is the node the enrolment settled
    // on.
    return enrolledNodeId(*context);
  }
};

TEST_F(GuestChoiceTest, ANodeThatServesTheRoutingModeBecomesTheEnrolmentsChoice) {
  EXPECT_EQ(enrolledAfterChoosing(QString::fromLatin1(kBothModes)),
            std::optional(QString::fromLatin1(kBothModes)));
}

TEST_F(GuestChoiceTest, ANodeThatServesOnlyAnotherModeIsNotCarriedIntoTheEnrolment) {
  const std::optional<QString> enrolled = enrolledAfterChoosing(QString::fromLatin1(kFullOnly));
  // Dropping the guest's choice must not leave the enrolment without a node: another one is
  // selected in its place.
  ASSERT_TRUE(enrolled.has_value());
  EXPECT_NE(*enrolled, QString::fromLatin1(kFullOnly));
}

TEST_F(RootReactionsTest, AConfirmedPaymentAwaitingThisMacsCredentialHoldsConnections) {
  CompositionContext* context = compose();
  signIn(context);
  ASSERT_TRUE(context->connection.tunnelControl->state().accessAvailable);
  // Puts the customer holder straight into the waiting state, so no checkout has to be run.
  context->account.customer->requireCredentialRecovery();
  test::runQtLoopUntil([&] { return !context->connection.tunnelControl->state().accessAvailable; },
                       10s);
  EXPECT_FALSE(context->connection.tunnelControl->state().accessAvailable);
  // Access stays resolved while it is unavailable: the hold is a definite answer, not a return to
  // the undecided state.
  EXPECT_TRUE(context->connection.tunnelControl->state().accessResolved);
}

}  // namespace
}  // namespace nuvrel::app

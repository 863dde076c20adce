/*
 * Checks reactions that cross several holders of the composed app, where a change in one must show
 * up in another without the test calling it. Each case composes the app, brings one holder into a
 * given state, runs the Qt loop until the reaction arrives and then reads the other holder, the
 * page or the host's recorded calls. Composing and signing in come from the shared fixture.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QWidget>

#include "client/app/integration/composed_app.h"
#include "client/presentation/scope/page_factory.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

// The root view's and the composition's reactions over the fake control plane: the device
// list after enrolment, the menu-bar traffic switch, the guest node choice and the checkout's
// wait for this Mac's credential.
using RootReactionsTest = ComposedAppTest;

// Gives the node in force, not a pending choice. It is empty both before enrolment and when the
// enrolment has no selected node.
std::optional<QString> enrolledNodeId(const CompositionContext& context) {
  const SharedEnrollment& enrollment = context.device->state().enrollment;
  if (!enrollment || !enrollment->selectedNode) return std::nullopt;
  return enrollment->selectedNode->nodeId;
}

TEST_F(RootReactionsTest, TheAccountListsThisMacOnceItIsEnrolledWithoutARetry) {
  CompositionContext* context = compose();
  ASSERT_NE(context, nullptr);
  signIn(context);
  const std::optional<QString> deviceId = context->device->state().deviceId();
  ASSERT_TRUE(deviceId.has_value());
  // The enrolment's fresh read follows the device state's revision.
  test::runQtLoopUntil(
      [&] {
        // Waits for this Mac's own id as well as the count, since a list of one could also hold
        // another device.
        const std::vector<CustomerDevice>& devices = context->customer->state().devices;
        return devices.size() == 1 && devices.front().deviceId == *deviceId;
      },
      10s);
  const std::vector<CustomerDevice>& devices = context->customer->state().devices;
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices.front().deviceId, *deviceId);

  // The account page shows it, marked as this Mac.
  QWidget parent;
  QWidget* account = context->scope->pageFactory()->createSection(
      ProductSection::account, *context->scope, ShellSectionContext{}, &parent);
  ASSERT_NE(account, nullptr);
  EXPECT_NE(account->findChild<QWidget*>(QStringLiteral("customer-device-") + *deviceId), nullptr);
  EXPECT_NE(account->findChild<QWidget*>(QStringLiteral("current-device-badge-") + *deviceId),
            nullptr);
  // The missing retry button shows that the list came from a successful read, not from a page
  // offering the user another attempt.
  EXPECT_EQ(account->findChild<QWidget*>(QStringLiteral("retry-device-inventory")), nullptr);

  // The page shown does not hold up a sign-out.
  account->show();
  test::drainMainLoop(20);
  test::runToCompletion(context->secureSignOut.get().start(), 30s);
  EXPECT_EQ(context->holders.secureSignOut->state().status, view::SecureSignOutStatus::complete);
}

TEST_F(RootReactionsTest, TheSettingsShowTheMenuBarTrafficSwitchAndItSavesToTheHost) {
  host_.script(kLifecycle, "setStatusBarTraffic", test::ScriptedReply::success());
  CompositionContext* context = compose();
  // The switch takes its value from the lifecycle holder, so the page is built only after the
  // stored preferences have been restored.
  test::runQtLoopUntil([&] { return context->lifecycle->state().restored; }, 10s);
  QWidget parent;
  QWidget* settings = context->scope->pageFactory()->createSection(
      ProductSection::settings, *context->scope, ShellSectionContext{}, &parent);
  auto* traffic =
      settings->findChild<QAbstractButton*>(QStringLiteral("settings-status-bar-traffic"));
  ASSERT_NE(traffic, nullptr) << "the switch is shown";
  EXPECT_FALSE(traffic->isChecked());
  ASSERT_TRUE(traffic->isEnabled());
  traffic->click();
  test::runQtLoopUntil([&] { return context->lifecycle->state().preferences.statusBarTraffic; },
                       10s);
  const auto saved = host_.callsTo(kLifecycle, "setStatusBarTraffic");
  // One click must produce exactly one host call; a second would mean that the holder's own update
  // was sent back as a new edit.
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].arguments, Value(true));
  EXPECT_TRUE(context->lifecycle->state().preferences.statusBarTraffic);
}

TEST_F(RootReactionsTest, AGuestChoiceBecomesTheEnrolmentsOnlyWhenItServesTheRoutingMode) {
  fake::Node fullOnly;
  fullOnly.nodeId = QStringLiteral("4c3b2a1f-0e9d-4c8b-9a7f-6e5d4c3b2a19");
  fullOnly.displayName = QStringLiteral("Tokyo 1");
  fullOnly.region = QStringLiteral("tokyo");
  fullOnly.modes = {QStringLiteral("full")};
  fullOnly.hostname = QStringLiteral("127.0.0.4");
  controlPlane_.plane().addNode(fullOnly);
  const QString both = QStringLiteral("8e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b");

  // The first row picks a node that serves only "full" while the routing mode is ai, so the
  // enrolment must keep another node. The second picks a node expected to serve ai, so the
  // enrolment must switch to it. In both rows the guest choice is cleared afterwards.
  for (const QString& chosen : {fullOnly.nodeId, both}) {
    SCOPED_TRACE(chosen.toStdString());
    // Replacing the content widget destroys the previous row's composition along with it, so each
    // row starts with new holders over the same control plane.
    content_ = std::make_unique<QWidget>();
    CompositionContext* context = compose();
    ASSERT_NE(context->guestNodes, nullptr);
    test::runQtLoopUntil(
        [&] {
          const auto& inventory = context->guestNodes->state().inventory;
          return inventory && inventory->nodes.size() == 3;
        },
        10s);
    context->guestNodes->selectNode(chosen);
    ASSERT_TRUE(context->guestNodes->state().hasExplicitSelection);
    ASSERT_EQ(context->tunnelControl->state().routingMode, TunnelRoutingMode::ai);
    signIn(context);
    const bool servesAi = chosen == both;
    // Compares two booleans, so one line covers both rows: equal ids are required when the node
    // serves ai and forbidden when it does not.
    EXPECT_EQ(enrolledNodeId(*context) == chosen, servesAi);
    ASSERT_TRUE(enrolledNodeId(*context).has_value());
    EXPECT_FALSE(context->guestNodes->state().hasExplicitSelection) << "the choice is used up";
    // Sign out for the next row's account state.
    test::runToCompletion(context->secureSignOut.get().start(), 20s);
  }
}

TEST_F(RootReactionsTest, AConfirmedPaymentAwaitingThisMacsCredentialHoldsConnections) {
  CompositionContext* context = compose();
  signIn(context);
  ASSERT_TRUE(context->tunnelControl->state().accessAvailable);
  // Puts the customer holder straight into the waiting state, without a checkout. Access must then
  // become unavailable yet stay resolved: the answer is a definite no, not an unknown.
  context->customer->requireCredentialRecovery();
  test::runQtLoopUntil([&] { return !context->tunnelControl->state().accessAvailable; }, 10s);
  EXPECT_FALSE(context->tunnelControl->state().accessAvailable);
  EXPECT_TRUE(context->tunnelControl->state().accessResolved);
}

}  // namespace
}  // namespace nuvrel::app

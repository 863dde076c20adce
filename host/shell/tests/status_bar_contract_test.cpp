/*
 * Runs the status bar's message exchange end to end over the lifecycle channel of a real
 * MainAppWindow. The test plays the UI application: call() sends presentation messages to the
 * host, and a handler records the actions that come back from clicks in the popover. A session has
 * to be begun before an update is shown, and actions carry the session, epoch and revision of the
 * snapshot they were made from. Answers can be held back to observe the time while an action is
 * pending.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "embedder/channel_error.h"
#include "embedder/method_channel.h"
#include "host/shell/app_lifecycle_controller.h"
#include "host/shell/main_app_window.h"
#include "host/shell/tests/shell_test_support.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

constexpr const char* kLifecycle = "com.nuvrel.client/lifecycle";

// What the UI application's menu-bar surface publishes for a signed-in, disconnected
// client, in its fixed key order, with the bridge's three keys added last.
ValueMap presentation(std::int64_t revision) {
  // The session must equal the one passed to beginStatusBarPresentation. The German and Chinese
  // labels differ from the panel's built-in English texts, so a match proves that the text came
  // from this map.
  return ValueMap{
      {"tunnelStatus", "disconnected"},
      {"primaryEnabled", true},
      {"primaryLabel", "Verbinden"},
      {"primaryAction", "connect"},
      {"updateRecoveryPending", false},
      {"primaryOpensWindow", false},
      {"disconnectLabel", "Trennen"},
      {"statusLabels", ValueMap{{"unavailable", "Nicht bereit"},
                                {"disconnected", "Getrennt"},
                                {"connecting", "Verbinde"},
                                {"connected", "Verbunden"},
                                {"disconnecting", "Trenne"}}},
      {"mode", "ai"},
      {"modeEnabled", true},
      {"fullEnabled", true},
      {"selectedServicesLabel", "分流"},
      {"allTrafficLabel", "所有流量"},
      {"nodeEnabled", true},
      {"nodeLabel", "Tokyo"},
      {"selectedNodeId", "n1"},
      {"nodes", ValueList{ValueMap{{"id", "n1"}, {"label", "Tokyo"}, {"enabled", true}}}},
      {"showManage", true},
      {"manageLabel", "Websites verwalten"},
      {"showUsage", true},
      {"usageTitle", "Current period usage"},
      {"usageValue", "12 / 100 GB"},
      {"usageProgress", 0.12},
      {"notice", ""},
      {"brandName", "Nuvrel"},
      {"openLabel", "Open Nuvrel"},
      {"quitLabel", "Quit Nuvrel"},
      {"moreOptionsLabel", "More options"},
      {"session", "surface-1"},
      {"epoch", 0},
      {"revision", revision},
  };
}

// The real window and lifecycle channel; a stand-in for the UI application's handler on the
// other side of the messenger.
class StatusBarContractTest : public ::testing::Test {
 protected:
  // The window takes its options from fakes_, which is therefore declared before it. The handler
  // is installed on the application's end of the messenger, where the host's calls arrive.
  StatusBarContractTest() : window_(fakes_.options()) {
    MethodChannel(window_.appMessenger(), kLifecycle)
        .setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
          received_.push_back(call);
          if (holdAnswers_)
            held_.push_back(result);
          else
            result.success(Value(true));
        });
    // Agrees with the tunnelStatus that presentation() publishes, so the native state and the
    // snapshot tell the same story.
    popover().presentation().setNativeState(StatusBarConnectionState::kDisconnected);
  }

  // Sends as the UI side and runs the loop until the host has replied. An error reply comes out as
  // a thrown ChannelError, which the argument test catches.
  Value call(const std::string& method, Value arguments) {
    return test::runToCompletion(
        MethodChannel(window_.appMessenger(), kLifecycle).invoke(method, std::move(arguments)));
  }
  StatusBarPopoverController& popover() {
    return window_.lifecycleController()->statusBarPopover();
  }

  ShellFakes fakes_;
  MainAppWindow window_;
  std::vector<MethodCall> received_;
  // Results not answered yet, in order of arrival; completing one later ends the action it belongs
  // to.
  std::vector<MethodResult> held_;
  // While set, the handler parks each result in held_ instead of answering true at once.
  bool holdAnswers_ = false;
};

TEST_F(StatusBarContractTest, PublishedPresentationIsShownAndItsActionGoesBack) {
  EXPECT_EQ(call("beginStatusBarPresentation", Value("surface-1")), Value());
  EXPECT_EQ(call("updateStatusBarPresentation", Value(presentation(3))), Value());
  QWidget& panel = popover().panel();
  // The native state picks the entry of statusLabels: disconnected gives "Getrennt".
  EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("statusBar.status"))->text(),
            QStringLiteral("Getrennt"));
  auto* primary = panel.findChild<QPushButton*>(QStringLiteral("statusBar.primary"));
  // The button puts a power symbol and two spaces before the published label.
  EXPECT_EQ(primary->text(), QStringLiteral("\u23FB  Verbinden"));
  EXPECT_EQ(panel.findChild<QToolButton*>(QStringLiteral("statusBar.mode.full"))->text(),
            QStringLiteral("所有流量"));
  ASSERT_TRUE(primary->isEnabled());

  // Set before the click, as an immediate answer would end the pending state before it could be
  // checked.
  holdAnswers_ = true;
  QTest::mouseClick(primary, Qt::LeftButton);
  test::runQtLoopUntil([&] { return !received_.empty(); });
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].method, "statusBarAction");
  // Revision 3 is the number given to presentation(3) above; the action is the snapshot's
  // primaryAction.
  EXPECT_EQ(received_[0].arguments,
            Value(ValueMap{
                {"session", "surface-1"}, {"epoch", 0}, {"revision", 3}, {"action", "connect"}}));
  EXPECT_TRUE(popover().presentation().actionPending());
  // A second click while the first action is unanswered must send nothing, so the count stays at
  // one after the events have run.
  QTest::mouseClick(primary, Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(received_.size(), 1u);

  // Even a refusal ends the pending state; the button becomes usable again because the snapshot
  // still allows it.
  held_[0].success(Value(false));
  test::runQtLoopUntil([&] { return !popover().presentation().actionPending(); });
  EXPECT_TRUE(primary->isEnabled());

  // Ending the current session drops its snapshot, and without one the primary button is disabled.
  EXPECT_EQ(call("endStatusBarPresentation", Value("surface-1")), Value());
  EXPECT_FALSE(popover().presentation().snapshot().has_value());
  EXPECT_FALSE(primary->isEnabled());
}

TEST_F(StatusBarContractTest, PresentationMethodsCheckTheirArguments) {
  // Turns a call into its error code. An empty string means the host accepted the call, which is
  // what the later checks against "" rely on.
  const auto failureOf = [this](const std::string& method, Value arguments) -> std::string {
    try {
      call(method, std::move(arguments));
      return {};
    } catch (const ChannelError& error) {
      return error.code();
    }
  };
  const std::string invalid = AppLifecycleController::kInvalidCode;
  EXPECT_EQ(failureOf("beginStatusBarPresentation", Value("")), invalid);
  EXPECT_EQ(failureOf("beginStatusBarPresentation", Value(3)), invalid);
  EXPECT_EQ(failureOf("endStatusBarPresentation", Value()), invalid);
  EXPECT_EQ(failureOf("updateStatusBarPresentation", Value(ValueList{})), invalid);
  EXPECT_EQ(failureOf("updateStatusBarPresentation", Value("map")), invalid);
  EXPECT_EQ(failureOf("setStatusBarTraffic", Value("true")), invalid);
  // None of the rejected calls may leave a session behind.
  EXPECT_FALSE(popover().presentation().session().has_value());

  EXPECT_EQ(failureOf("beginStatusBarPresentation", Value("surface-1")), "");
  // Well formed but out of date: epoch -1 lies below the 0 that presentation() uses. That is no
  // argument error, so the call succeeds and the snapshot is simply not taken.
  ValueMap stale = presentation(0);
  stale.set("epoch", Value(-1));
  EXPECT_EQ(failureOf("updateStatusBarPresentation", Value(stale)), "");
  EXPECT_FALSE(popover().presentation().snapshot().has_value());
  // Ending a session that is not the current one is accepted without effect, so a late message
  // from an old surface cannot close the new one.
  EXPECT_EQ(failureOf("endStatusBarPresentation", Value("other")), "");
  EXPECT_TRUE(popover().presentation().session().has_value());

  EXPECT_EQ(failureOf("setStatusBarTraffic", Value(true)), "");
  // The switch is checked in two places, in the preferences sent back over the channel and in the
  // controller's own state.
  EXPECT_EQ(call("readPreferences", Value()).asMap().at("statusBarTraffic"), Value(true));
  EXPECT_TRUE(window_.lifecycleController()->statusBarTrafficEnabled());
}

}  // namespace
}  // namespace nuvrel::host

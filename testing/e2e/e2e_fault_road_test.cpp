// The road off the happy path in the real window: the user's mistakes and the service's
// refusals, each checked by the text the page or sheet shows and by what the keychain holds
// afterwards.

#include "testing/e2e/e2e_fault_road.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

// Types a wrong code and then the right one into the same sheet, follows the connect that the
// power button began, and ends with a sign-out. The vault is read after each stage, so a leftover
// shows up at the stage that left it.
TEST_F(FaultRoadTest, AWrongCodeThenTheRightOneConnectsAndSignsOutCleanly) {
  step("start", 60s);
  launch();
  step("a wrong code: the sheet says so and nothing is kept", 60s);
  requestCode();
  const QString right = *plane().lastCode(fake::kDemoEmail);
  QString wrong = right;
  // Raises the last digit by one and wraps round, so 483219 becomes 483210. The result differs
  // from the right code for every digit and still has the form of a code, so it is the service
  // that refuses it.
  wrong[5] = QChar('0' + (right[5].digitValue() + 1) % 10);
  ASSERT_TRUE(typeCodeInSheet(*launch_, wrong));
  EXPECT_TRUE(shows(QStringLiteral("activation-error"),
                    texts().pick(app::InlineText::emailOtpInvalid), 20s))
      << labelsOf(*launch_, QStringLiteral("activation-error"));
  EXPECT_NE(launch_->visibleWidget(QStringLiteral("login-bottom-sheet")), nullptr)
      << "the sheet stays open for another try";
  EXPECT_FALSE(read(vault_->readSession()).has_value());
  EXPECT_TRUE(read(vault_->readNativeEmailLogins()).empty())
      << "the refused code's login record is removed";
  EXPECT_FALSE(read(vault_->readSignOutIntent()).has_value());

  step("the right code signs in and the connect goes on", 90s);
  // No new code is asked for: the one already sent must still work after one wrong try.
  ASSERT_TRUE(typeCodeInSheet(*launch_, right));
  ASSERT_TRUE(sheetClosed());
  EXPECT_TRUE(read(vault_->readSession()).has_value());
  EXPECT_TRUE(read(vault_->readNativeEmailLogins()).empty());
  ASSERT_TRUE(tunnelBecomes("connected")) << messages();
  // The refused try must not have enrolled a device of its own.
  EXPECT_EQ(plane().devices(fake::kDemoEmail).size(), 1u);

  step("disconnect and sign out: revoked at the service, nothing in the keychain", 90s);
  disconnect();
  signOutThroughSettings();
  EXPECT_TRUE(runUntil([this] { return plane().liveSessionCount(fake::kDemoEmail) == 0; }, 40s))
      << "the session is revoked at the service";
  // expectKeychainSignedOut reads the session just once, so its removal is waited for here first.
  EXPECT_TRUE(runUntil([this] { return !read(vault_->readSession()).has_value(); }, 40s));
  EXPECT_NE(enabled(QStringLiteral("top-account-action")), nullptr)
      << "the shell offers the sign-in again";
  expectKeychainSignedOut();
  watchdog_.disarm();
}

// Signs in without connecting, then drops the session at the service alone. The vault still holds
// it, so the application finds out only when the power button is pressed.
TEST_F(FaultRoadTest, TheServiceForgetsTheSessionAndThePageLeadsToASignInAgain) {
  step("sign in from the top bar: the device is enrolled, nothing connects", 90s);
  launch();
  requestCode(QStringLiteral("top-account-action"));
  ASSERT_TRUE(typeCodeInSheet(*launch_, *plane().lastCode(fake::kDemoEmail)));
  ASSERT_TRUE(sheetClosed());
  ASSERT_TRUE(runUntil([this] { return plane().devices(fake::kDemoEmail).size() == 1; }, 30s));
  // After this sign-in the connection page need not be the one on show. The drawer is opened first
  // where the window has one, and the navigation item then leads to the page.
  if (launch_->visibleWidget(kPower) == nullptr) {
    if (QWidget* drawer = launch_->visibleWidget(QStringLiteral("open-navigation-drawer"))) {
      QTest::mouseClick(drawer, Qt::LeftButton);
    }
    ASSERT_TRUE(click(QStringLiteral("navigation-connection")));
  }
  // The button has to take input before the session is forgotten, so that the failure below comes
  // from the connect and not from an unfinished sign-in.
  ASSERT_NE(enabled(kPower), nullptr);
  EXPECT_EQ(hostTunnelStatus(), QStringLiteral("disconnected"));

  step("the service loses its sessions: the connect asks to sign in again", 60s);
  plane().forgetSessions(fake::kDemoEmail);
  ASSERT_TRUE(click(kPower));
  EXPECT_TRUE(shows(QStringLiteral("connection-message"),
                    texts().ui(app::MessageId::signInAgainDevice), 40s))
      << messages();
  EXPECT_EQ(hostTunnelStatus(), QStringLiteral("disconnected"));
  EXPECT_TRUE(read(vault_->readSession()).has_value()) << "kept until the user signs out";

  step("the page's sign-out ends the session here and offers the sign-in", 90s);
  ASSERT_TRUE(click(QStringLiteral("connection-sign-out")))
      << "the page offers the sign-out that leads to a sign-in";
  ASSERT_TRUE(click(QLatin1String(app::ConfirmDialog::kConfirmName)));
  // As in the test above, the session has to be gone before the vault is checked as a whole.
  EXPECT_TRUE(runUntil([this] { return !read(vault_->readSession()).has_value(); }, 40s));
  expectKeychainSignedOut();
  EXPECT_TRUE(shows(QStringLiteral("connection-status"),
                    texts().pick(app::InlineText::signInToConnect), 20s))
      << labelsOf(*launch_, QStringLiteral("connection-status"));
  ASSERT_TRUE(click(kPower)) << "signed out, the power button signs in";
  EXPECT_TRUE(runUntil([this] { return launch_->visibleWidget("login-bottom-sheet"); }, 20s));
  watchdog_.disarm();
}

// The first connect and disconnect show that the account, the device and the node work, so the
// second connect can fail only through the queued fault.
TEST_F(FaultRoadTest, ANodeAtCapacityShowsTheFailureAndInstallsNothing) {
  step("sign in and connect", 120s);
  launch();
  signInAndConnect();
  disconnect();

  step("the node is at capacity: the page says the tunnel could not start", 60s);
  // Queued after the first connect, so that the second one's prepare request meets it. The service
  // answers with connection.node_capacity, while the page is expected to show its text with
  // connection.node_unavailable.
  plane().queueFault(fake::Endpoint::connectionPrepare,
                     fake::ScriptedFault::failure(503, QStringLiteral("connection.node_capacity")));
  chooseFull();
  ASSERT_TRUE(click(kPower));
  EXPECT_TRUE(shows(QStringLiteral("connection-message"),
                    texts().tunnelStartFailedCode(u"connection.node_unavailable"), 40s))
      << messages();
  // Once the message is up the attempt is over, so a single reading of the tunnel is enough.
  EXPECT_EQ(hostTunnelStatus(), QStringLiteral("disconnected"));
  EXPECT_TRUE(read(vault_->readSession()).has_value()) << "still signed in";
  EXPECT_NE(enabled(kPower), nullptr) << "the page offers the connect again";
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

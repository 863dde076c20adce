/*
 * Drives the real window against the in-process control plane through two accounts in one process:
 * the first signs in, connects, disconnects and signs out, then a second does the same up to its
 * own disconnect. Each step acts through widgets and is checked from other sides too: the tunnel
 * and diagnostics channels, the vault, and the control plane's own records. The steps build on
 * each other, so their order matters: the first device's id, for example, is kept to prove later
 * that the second account does not show it.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <chrono>

#include "base/value.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "embedder/method_channel.h"
#include "host/shell/app_lifecycle_controller.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_window.h"
#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

// A second paid account, for signing in as someone else in the same process.
const QString kOtherEmail = QStringLiteral("other@nuvrel.test");

// The account road off the first sign-in: what the account page lists, and a sign-out followed
// by another account's sign-in in the same process.
class AccountRoadTest : public WindowRoadTest {
 protected:
  // Runs before the test body makes its AppLaunch, so the second account exists before the window
  // starts. The dates are taken from the plane's clock, which is the one the service side works
  // with.
  AccountRoadTest() {
    const QDateTime now = controlPlane_.plane().now();
    controlPlane_.plane().addAccount(kOtherEmail, fake::Entitlement::paidMonthly(now),
                                     fake::Usage::paidPeriod(now.addDays(-3), 1'000'000'000));
  }

  // The status of the host's tunnel, as the UI application reads it.
  static QString tunnelStatus(AppLaunch& launch) {
    const ValueMap status = hostTunnelStatus(launch);
    const Value* value = status.find("status");
    return value != nullptr && value->isString() ? QString::fromStdString(value->asString())
                                                 : QString();
  }

  // The status of the extension's session summary that the diagnostics channel serves: "none"
  // without one, "unreadable" when the channel did not answer.
  static QString journalSessionStatus(AppLaunch& launch) {
    const MethodChannel diagnostics(launch.window().appMessenger(),
                                    "com.nuvrel.client/diagnostics");
    const Future<Value> journal = diagnostics.invoke("readJournal");
    // The order of the conditions matters: the result may be looked at only once the future is
    // ready and has not failed.
    if (!runUntil([&journal] { return journal.isReady(); }, 20s) || journal.hasFailure() ||
        !journal.result().isMap()) {
      return QStringLiteral("unreadable");
    }
    const Value* session = journal.result().get("activeSession");
    if (session == nullptr) return QStringLiteral("none");
    const Value* status = session->get("status");
    // A session without a text status counts as unreadable and not as "none", so a malformed
    // answer cannot pass for a missing session.
    return status != nullptr && status->isString() ? QString::fromStdString(status->asString())
                                                   : QStringLiteral("unreadable");
  }

  // Signs in through the login sheet that `opener` opens; true once the sheet closed.
  bool signInThroughTheSheet(AppLaunch& launch, const QString& address, const QString& opener) {
    // The last code is noted before a new one is asked for. An address that signed in earlier
    // already has a code, and without this comparison the wait below would end at once with the
    // old one.
    const std::optional<QString> before = controlPlane_.plane().lastCode(address);
    if (!requestCodeInSheet(launch, address, opener)) return false;
    if (!runUntil(
            [&] {
              const std::optional<QString> code = controlPlane_.plane().lastCode(address);
              return code.has_value() && code != before;
            },
            20s)) {
      return false;
    }
    if (!typeCodeInSheet(launch, *controlPlane_.plane().lastCode(address))) return false;
    // A closed sheet says only that the sign-in went through. A connect that the opener started
    // may still be running, so callers wait for the tunnel themselves.
    return runUntil(
        [&launch] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")) == nullptr; },
        30s);
  }

  // Clicks the navigation item where it is visible, and otherwise opens the drawer first and
  // clicks it there. Nothing is returned, so callers learn from the next widget they wait for
  // whether the section opened.
  static void openSection(AppLaunch& launch, const QString& navigation) {
    if (QWidget* item = launch.visibleWidget(navigation)) {
      QTest::mouseClick(item, Qt::LeftButton);
      return;
    }
    if (clickWhenEnabled(launch, QStringLiteral("open-navigation-drawer"))) {
      clickWhenEnabled(launch, navigation);
    }
  }

  // The account page lists exactly `deviceId` among its devices, marked as this Mac.
  static bool accountPageListsThisMac(AppLaunch& launch, const QString& deviceId) {
    // Both widget names end in the device id, so the badge has to belong to that very device.
    // Other devices are for the caller to look for, as the second account's step does with
    // firstDevice.
    return runUntil(
        [&] {
          return launch.visibleWidget(QStringLiteral("customer-device-") + deviceId) != nullptr &&
                 launch.visibleWidget(QStringLiteral("current-device-badge-") + deviceId) !=
                     nullptr;
        },
        20s);
  }

  // The plane's list can also hold revoked devices, which carry revokedAt. Leaving them out makes
  // a size of 1 mean one device in use.
  static std::vector<fake::Device> liveDevices(const fake::FakeControlPlane& plane,
                                               const QString& email) {
    std::vector<fake::Device> live;
    for (const fake::Device& device : plane.devices(email)) {
      if (!device.revokedAt) live.push_back(device);
    }
    return live;
  }

  // Returns void because ASSERT_TRUE can only be used in a function without a result. Both clicks
  // wait for their button to take input, so the confirmation may take a moment to appear.
  void signOutThroughTheSettings(AppLaunch& launch) {
    openSection(launch, QStringLiteral("navigation-settings"));
    // When the navigation click has not brought up the sign-out button, the keyboard shortcut
    // opens the settings instead.
    if (launch.visibleWidget(QStringLiteral("settings-sign-out")) == nullptr) {
      QTest::keyClick(&launch.window(), Qt::Key_Comma, Qt::ControlModifier);
    }
    ASSERT_TRUE(clickWhenEnabled(launch, QStringLiteral("settings-sign-out")));
    ASSERT_TRUE(clickWhenEnabled(launch, QLatin1String(app::ConfirmDialog::kConfirmName)));
  }
};

TEST_F(AccountRoadTest, AnotherAccountSignsInAfterASignOutInTheSameProcessAndConnects) {
  step("start", 60s);
  AppLaunch launch;
  ASSERT_TRUE(runUntil(
      [&launch] {
        return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr;
      },
      30s));
  // A second store on the window's own messenger, to read what the application has put in the
  // vault. It is declared after launch and so is destroyed before the window it talks through.
  app::MethodChannelSecureAuthStore vault(MethodChannel(
      launch.window().appMessenger(), app::MethodChannelSecureAuthStore::kChannelName));
  const QString power = QStringLiteral("connection-power-button");

  step("the first account signs in from the power button and connects", 120s);
  // Opened from the power button, the sheet leads on to a connect, so no further click is needed
  // before the tunnel is expected to be up.
  ASSERT_TRUE(signInThroughTheSheet(launch, fake::kDemoEmail, power));
  ASSERT_TRUE(runUntil([&launch] { return tunnelStatus(launch) == "connected"; }, 60s));
  ASSERT_EQ(liveDevices(controlPlane_.plane(), fake::kDemoEmail).size(), 1U);
  const QString firstDevice = liveDevices(controlPlane_.plane(), fake::kDemoEmail)[0].deviceId;

  step("the account page lists this Mac without a retry", 40s);
  openSection(launch, QStringLiteral("navigation-account"));
  EXPECT_TRUE(accountPageListsThisMac(launch, firstDevice));
  // These two are looked at once, without waiting: the list has already appeared, so neither the
  // empty text nor the retry button may be there beside it.
  EXPECT_EQ(launch.visibleWidget(QStringLiteral("account-devices-empty")), nullptr);
  EXPECT_EQ(launch.visibleWidget(QStringLiteral("retry-device-inventory")), nullptr);

  step("disconnect and sign out: nothing of the first account is left", 120s);
  openSection(launch, QStringLiteral("navigation-connection"));
  ASSERT_TRUE(clickWhenEnabled(launch, power));
  ASSERT_TRUE(runUntil([&launch] { return tunnelStatus(launch) == "disconnected"; }, 40s));
  signOutThroughTheSettings(launch);
  // Each poll starts a new read, since a future holds just one answer and the session disappears
  // some time after the confirmation.
  ASSERT_TRUE(runUntil(
      [&vault] { return !test::runToCompletion(vault.readSession(), 10s).has_value(); }, 60s))
      << "no session is left in the vault";
  // The vault and the service are checked apart: an emptied vault does not show that the service
  // has ended the session too.
  EXPECT_TRUE(runUntil(
      [this] { return controlPlane_.plane().liveSessionCount(fake::kDemoEmail) == 0; }, 20s))
      << "the first account's session is revoked at the service";
  EXPECT_FALSE(test::runToCompletion(vault.readSignOutIntent(), 10s).has_value())
      << "the sign-out finished";
  EXPECT_TRUE(test::runToCompletion(vault.readNativeEmailLogins(), 10s).empty());
  ASSERT_NE(enabledWidget(launch, QStringLiteral("top-account-action")), nullptr)
      << "the shell offers the sign-in again";

  step("another account signs in in the same process", 90s);
  openSection(launch, QStringLiteral("navigation-connection"));
  // This sign-in starts from the top bar, not from the power button, so it does not connect by
  // itself. The later step presses the power button for that.
  ASSERT_TRUE(signInThroughTheSheet(launch, kOtherEmail, QStringLiteral("top-account-action")));
  const std::optional<app::AuthSession> session = test::runToCompletion(vault.readSession(), 10s);
  ASSERT_TRUE(session.has_value());
  ASSERT_NE(controlPlane_.plane().account(kOtherEmail), nullptr);
  EXPECT_EQ(session->userId(), controlPlane_.plane().account(kOtherEmail)->userId)
      << "the vault holds the second account's session";
  // Enrolment can finish after the sheet has closed, so the device is waited for before its id is
  // read.
  ASSERT_TRUE(
      runUntil([this] { return liveDevices(controlPlane_.plane(), kOtherEmail).size() == 1; }, 30s))
      << "this Mac enrols for the second account";
  const QString secondDevice = liveDevices(controlPlane_.plane(), kOtherEmail)[0].deviceId;
  // The same Mac gets a new device id for the second account.
  EXPECT_NE(secondDevice, firstDevice);

  step("the second account connects through the power button", 90s);
  ASSERT_TRUE(clickWhenEnabled(launch, power));
  ASSERT_TRUE(runUntil([&launch] { return tunnelStatus(launch) == "connected"; }, 60s))
      << "the connect prepares for the second account's device";
  // The list also holds what the first account's connect left, so the last entry is the one to
  // compare. It has to name the second device and the second user, which shows that nothing of the
  // first account was reused.
  const std::vector<fake::Operation> operations = controlPlane_.plane().operations();
  ASSERT_FALSE(operations.empty());
  EXPECT_EQ(operations.back().deviceId, secondDevice);
  EXPECT_EQ(operations.back().userId, controlPlane_.plane().account(kOtherEmail)->userId);

  step("the account page lists the second account's device only", 40s);
  openSection(launch, QStringLiteral("navigation-account"));
  EXPECT_TRUE(accountPageListsThisMac(launch, secondDevice));
  // Checked after the second device has appeared, so the page is known to be filled and a missing
  // first device means something.
  EXPECT_EQ(launch.visibleWidget(QStringLiteral("customer-device-") + firstDevice), nullptr);

  step("the settings' menu-bar traffic switch shows the rates beside the tray icon", 40s);
  openSection(launch, QStringLiteral("navigation-settings"));
  if (launch.visibleWidget(QStringLiteral("settings-status-bar-traffic")) == nullptr) {
    QTest::keyClick(&launch.window(), Qt::Key_Comma, Qt::ControlModifier);
  }
  const std::shared_ptr<host::AppLifecycleController> lifecycle =
      launch.window().lifecycleController();
  ASSERT_NE(lifecycle, nullptr);
  // The setting has to start switched off, or the click below would turn it off and the wait for
  // true would prove nothing.
  ASSERT_FALSE(lifecycle->statusBarTrafficEnabled());
  ASSERT_TRUE(clickWhenEnabled(launch, QStringLiteral("settings-status-bar-traffic")))
      << "the switch is shown";
  EXPECT_TRUE(runUntil([lifecycle] { return lifecycle->statusBarTrafficEnabled(); }, 10s))
      << "the host saved the setting";
  EXPECT_TRUE(runUntil(
      [&launch] { return launch.statusItem().toolTip().contains(QLatin1String("Download")); }, 20s))
      << "the tray names the rates: " << launch.statusItem().toolTip().toStdString();

  step("the diagnostics name the running session connected", 30s);
  // Read once and not polled: with the tunnel up, the summary must already say connected.
  EXPECT_EQ(journalSessionStatus(launch), QStringLiteral("connected"));

  step("disconnect: the diagnostics no longer claim a connected session", 60s);
  openSection(launch, QStringLiteral("navigation-connection"));
  ASSERT_TRUE(clickWhenEnabled(launch, power));
  EXPECT_TRUE(runUntil([&launch] { return tunnelStatus(launch) == "disconnected"; }, 40s));
  // A missing session or another status is fine here. "unreadable" is ruled out as well, because a
  // channel that did not answer would otherwise pass as no longer connected.
  const QString afterwards = journalSessionStatus(launch);
  EXPECT_NE(afterwards, QStringLiteral("connected"));
  EXPECT_NE(afterwards, QStringLiteral("unreadable"));
  // Lifts the deadline before launch goes out of scope, so the window's teardown does not run
  // against the last step's budget.
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

/*
 * Drives one real application window from the first sign-in to a relaunch, against a control plane
 * that runs inside the test process. After a click the outcome is compared from several sides: the
 * widgets on the page, the tunnel status and install journal that the host answers over method
 * channels, and the fake's own records of codes, devices and sessions. The steps form a single
 * chain in which each starts from the state the one before it left, so a condition that later
 * steps need is asserted, and others are only expected. The run ends by starting a child process
 * over the same folders and control plane.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileInfo>
#include <QTest>
#include <chrono>

#include "base/value.h"
#include "client/connection/method_channel_native_connection_platform.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "client/presentation/nuvrel_app.h"
#include "embedder/method_channel.h"
#include "host/shell/app_lifecycle_controller.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_roles.h"
#include "testing/e2e/e2e_window.h"
#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

// The road on the real event loop, as a user would run it, each step under the watchdog.
using RoadTest = WindowRoadTest;

// A key that is absent and a value that is not a string both give a null QString. A comparison
// with "connected" is then simply unequal, so a poll goes on and a check fails with a readable
// text.
QString textAt(const ValueMap& map, const char* key) {
  const Value* value = map.find(key);
  return value != nullptr && value->isString() ? QString::fromStdString(value->asString())
                                               : QString();
}

TEST_F(RoadTest, TheWindowRunsTheWholeRoadThroughThePagesAndARelaunchFindsTheSameRun) {
  step("the fake control plane answers on its loopback port", 20s);
  ASSERT_EQ(controlPlane_.origin().host(), QStringLiteral("127.0.0.1"));
  ASSERT_NE(controlPlane_.origin().port(), 8443) << "a free port, not the development one";
  EXPECT_EQ(httpGetStatus(controlPlane_.url(QStringLiteral("/v1/health/live")), 10s), 200);

  step("start: the window shows the UI application's root view", 60s);
  AppLaunch launch;
  // The UI comes up through the event loop, so its root view is polled for. The launch itself
  // lives until the end of the test, which means the child process at the end starts while this
  // window still exists.
  ASSERT_TRUE(runUntil(
      [&launch] {
        return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr;
      },
      30s));
  // The root view has to hang directly under the window's content widget. The lookup by name is
  // dereferenced at once because the wait above has already seen a widget of that name.
  EXPECT_EQ(launch.window()
                .content()
                ->findChild<QWidget*>(QLatin1String(app::NuvrelApp::kObjectName))
                ->parentWidget(),
            launch.window().content());
  // Reads go through the window's own messenger, so the answer is what the host has stored and not
  // what the client remembers.
  app::MethodChannelSecureAuthStore vault(MethodChannel(
      launch.window().appMessenger(), app::MethodChannelSecureAuthStore::kChannelName));

  step("signed out: the power button opens the login sheet", 30s);
  EXPECT_FALSE(test::runToCompletion(vault.readSession(), 10s).has_value());
  EXPECT_NE(launch.visibleWidget(QStringLiteral("product-shell")), nullptr);
  // The button takes clicks once the start-up checks have settled.
  ASSERT_TRUE(clickWhenEnabled(launch, QStringLiteral("connection-power-button")));
  // The lambda returns the widget pointer itself, which counts as true as soon as it is not null.
  ASSERT_TRUE(runUntil(
      [&launch] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 20s));
  EXPECT_EQ(textAt(hostTunnelStatus(launch), "status"), QStringLiteral("disconnected"))
      << "no tunnel before the first connect";

  step("sign in with the e-mail code typed into the sheet", 60s);
  QWidget* email = enabledWidget(launch, QStringLiteral("activation-email"));
  ASSERT_NE(email, nullptr);
  QTest::mouseClick(email, Qt::LeftButton);
  QTest::keyClicks(email, fake::kDemoEmail);
  // The consent box takes a click only when it is on show and still unchecked. A second click on a
  // checked box would clear it again.
  if (auto* consent =
          qobject_cast<QCheckBox*>(launch.visibleWidget(QStringLiteral("signup-consent")));
      consent != nullptr && !consent->isChecked()) {
    // A check box reacts to clicks on its indicator and label, while the default click position is
    // the middle of the widget. In a box 400 pixels wide that is x = 200, which can lie beyond a
    // short label; x = 8 at half height stays on the indicator's side.
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
    EXPECT_TRUE(consent->isChecked());
  }
  ASSERT_TRUE(clickWhenEnabled(launch, QStringLiteral("send-email-otp")));
  // The wait has to succeed before the code is typed, since the optional is dereferenced there
  // without another check.
  ASSERT_TRUE(runUntil(
      [this] { return controlPlane_.plane().lastCode(fake::kDemoEmail).has_value(); }, 20s))
      << "the fake issued a code";
  QWidget* code = enabledWidget(launch, QStringLiteral("email-otp"));
  ASSERT_NE(code, nullptr);
  QTest::mouseClick(code, Qt::LeftButton);
  QTest::keyClicks(code, *controlPlane_.plane().lastCode(fake::kDemoEmail));
  ASSERT_TRUE(runUntil(
      [&launch] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")) == nullptr; },
      30s))
      << "the sheet closes once signed in";
  EXPECT_TRUE(test::runToCompletion(vault.readSession(), 10s).has_value())
      << "the session is in the host's vault";

  step("the shell goes on with the connect it was asked for: the tunnel is connected", 60s);
  // The sign-in gate enrols the device, and the connect that opened the sheet continues.
  EXPECT_TRUE(
      runUntil([this] { return controlPlane_.plane().devices(fake::kDemoEmail).size() == 1; }, 20s))
      << "the device is enrolled once";
  // Nothing has been clicked since the sheet closed. The tunnel can only come from the power
  // button press made while signed out, so this wait shows that the pending connect was carried
  // on.
  ASSERT_TRUE(runUntil(
      [&launch] { return textAt(hostTunnelStatus(launch), "status") == "connected"; }, 40s))
      << "the host's stand-in tunnel runs";
  const QString power = QStringLiteral("connection-power-button");
  ASSERT_NE(enabledWidget(launch, power), nullptr) << "the page offers the disconnect";

  step("the host runs what the client rendered", 20s);
  // A second reader of the host's journal, apart from the one the UI uses. The events object is
  // declared first and is therefore destroyed after the platform object that was given it.
  app::ConnectionEvents events(Scheduler::defaultScheduler());
  app::MethodChannelNativeConnectionPlatform installs(launch.window().appMessenger(),
                                                      Scheduler::defaultScheduler(), events);
  // The journal's digest is the host's SHA-256 of the configuration the client installed.
  const auto expectTheHostRunsWhatTheClientRendered = [&launch, &installs] {
    // Three reads are tied together: the digest the running tunnel reports, the journal's install
    // record, and the digest stored for that record's intent. The first and the last must be
    // equal. An ASSERT in here leaves only the lambda, so the test body goes on after a failure.
    const QString running = textAt(hostTunnelStatus(launch), "configurationDigest");
    ASSERT_FALSE(running.isEmpty()) << "the stand-in attests its configuration";
    const std::optional<app::NativeInstallRecord> installed =
        test::runToCompletion(installs.readNativeConnectionJournal(), 10s);
    ASSERT_TRUE(installed.has_value()) << "the host journalled the client's install";
    EXPECT_EQ(test::runToCompletion(installs.readNativeRecoveryDigest(installed->intent), 10s),
              std::optional<QString>(running));
  };
  expectTheHostRunsWhatTheClientRendered();
  // Kept for the step that switches to full mode, where the new configuration's digest must differ
  // from this one.
  const QString aiDigest = textAt(hostTunnelStatus(launch), "configurationDigest");
  EXPECT_EQ(textAt(hostTunnelStatus(launch), "routingMode"), QStringLiteral("ai"));

  step("the menu-bar surface shows the host connected", 20s);
  // The reference belongs to the window's lifecycle controller and is read again in the later
  // connect and disconnect steps.
  host::StatusBarPopoverPresentation& menuBar =
      launch.window().lifecycleController()->statusBarPopover().presentation();
  EXPECT_TRUE(runUntil(
      [&menuBar] {
        // The snapshot is tested first because the terms after it dereference it. The last term
        // also demands agreement with the native state, so a snapshot that merely says connected
        // is not enough.
        return menuBar.snapshot() &&
               menuBar.snapshot()->string("tunnelStatus") == QLatin1String("connected") &&
               menuBar.snapshotMatchesNativeState();
      },
      10s))
      << "the UI application published the connected presentation";
  EXPECT_EQ(menuBar.primaryAction(), QStringLiteral("disconnect"));

  step("disconnect with the power button: the tunnel is down", 60s);
  ASSERT_TRUE(clickWhenEnabled(launch, power));
  // The host's status and the menu bar's snapshot are waited for separately, because the menu bar
  // shows what the UI application publishes and may follow the host a little later.
  EXPECT_TRUE(runUntil(
      [&launch] { return textAt(hostTunnelStatus(launch), "status") == "disconnected"; }, 40s));
  EXPECT_TRUE(runUntil(
      [&menuBar] {
        return menuBar.snapshot() &&
               menuBar.snapshot()->string("tunnelStatus") == QLatin1String("disconnected");
      },
      10s));

  step("switch to full on the page and connect: a new configuration runs", 90s);
  ASSERT_TRUE(runUntil([&menuBar] { return menuBar.primaryAction() == "connect"; }, 10s));
  ASSERT_TRUE(clickWhenEnabled(launch, QStringLiteral("connection-mode-full-segment")))
      << "the mode can change while disconnected";
  ASSERT_TRUE(runUntil(
      [&launch] {
        // A segment that is not on show, or is not a button, gives null here and counts as not
        // selected yet.
        const auto* full = qobject_cast<QAbstractButton*>(
            launch.visibleWidget(QStringLiteral("connection-mode-full-segment")));
        return full != nullptr && full->isChecked();
      },
      10s))
      << "the page shows full selected";
  // The choice is saved and the installed connection looked at again before a connect.
  runUntil([] { return false; }, 2s);
  ASSERT_TRUE(clickWhenEnabled(launch, power)) << "the page offers the connect again";
  ASSERT_TRUE(runUntil(
      [&launch] { return textAt(hostTunnelStatus(launch), "status") == "connected"; }, 40s))
      << "the power button's connect starts the tunnel";
  ASSERT_TRUE(runUntil([&menuBar] { return menuBar.primaryAction() == "disconnect"; }, 10s));
  // The same check as after the first connect, now on the second configuration. It reads every
  // digest anew and so holds nothing over from the first.
  expectTheHostRunsWhatTheClientRendered();
  EXPECT_EQ(textAt(hostTunnelStatus(launch), "routingMode"), QStringLiteral("full"));
  EXPECT_NE(textAt(hostTunnelStatus(launch), "configurationDigest"), aiDigest)
      << "full mode is prepared and rendered anew";
  ASSERT_TRUE(clickWhenEnabled(launch, power));
  EXPECT_TRUE(runUntil(
      [&launch] { return textAt(hostTunnelStatus(launch), "status") == "disconnected"; }, 40s));
  ASSERT_NE(enabledWidget(launch, power), nullptr);

  step("sign out through the settings: nothing of the session is left", 60s);
  // At once: the disconnect's stop is still settling with the service.
  ASSERT_TRUE(askToSignOut(launch));
  // Each poll is a complete read over the channel with its own limit of 10 s, inside the 40 s of
  // the wait.
  EXPECT_TRUE(runUntil(
      [&vault] { return !test::runToCompletion(vault.readSession(), 10s).has_value(); }, 40s))
      << "no session is left in the vault";
  EXPECT_TRUE(runUntil(
      [this] { return controlPlane_.plane().liveSessionCount(fake::kDemoEmail) == 0; }, 20s))
      << "the fake holds no live session";
  EXPECT_NE(launch.visibleWidget(QStringLiteral("top-account-action")), nullptr)
      << "the shell offers the sign-in again";

  step("the keychain is the file vault in the run's folder", 10s);
  // The mask keeps only the read bits of group and others, and nothing may remain. Mode 0700
  // leaves an empty set and passes, while 0750 leaves the group's read bit and fails.
  EXPECT_EQ(QFileInfo(folders_.vault()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
            QFile::Permissions{});

  step("relaunch: a second process over the same folders starts signed out", 90s);
  // The child gets the origin to talk to and the word that makes it check for a signed-out start.
  // Its 80 s lie inside the step's 90 s, so a child that hangs is reported with its output before
  // the watchdog ends the run.
  const ChildResult relaunch =
      runChildRole(QLatin1String(kRelaunchShowsRootView), folders_,
                   {controlPlane_.origin().toString(), QLatin1String(kSignedOut)}, 80s);
  ASSERT_TRUE(relaunch.finished) << relaunch.output.toStdString();
  EXPECT_EQ(relaunch.exitCode, 0) << relaunch.output.toStdString();
  // The last step's budget stops counting here, before the window is torn down on leaving the
  // test.
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

// The road off the happy path in the real window: the user's mistakes and the service's
// refusals, each checked by the text the page or sheet shows and by what the keychain holds
// afterwards.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>
#include <chrono>

#include "client/l10n/app_localizations.h"
#include "client/platform/method_channel_secure_auth_store.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "embedder/method_channel.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_window.h"
#include "testing/support/future_testing.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

const QString kPower = QStringLiteral("connection-power-button");

// The window's texts: the catalogue's default language.
const app::AppLocalizations& texts() {
  static const app::AppLocalizations catalogue = app::AppLocalizationsZhHant();
  return catalogue;
}

class FaultRoadTest : public WindowRoadTest {
 protected:
  fake::FakeControlPlane& plane() { return controlPlane_.plane(); }

  // Starts the window and waits for the root view.
  void launch() {
    launch_ = std::make_unique<AppLaunch>();
    ASSERT_TRUE(runUntil(
        [this] {
          return launch_->visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr;
        },
        30s));
    vault_ = std::make_unique<app::MethodChannelSecureAuthStore>(MethodChannel(
        launch_->window().appMessenger(), app::MethodChannelSecureAuthStore::kChannelName));
  }

  QWidget* enabled(const QString& name) { return enabledWidget(*launch_, name); }
  bool click(const QString& name) { return clickWhenEnabled(*launch_, name); }
  bool shows(const QString& name, const QString& text, std::chrono::milliseconds budget) {
    return labelShows(*launch_, name, text, budget);
  }
  std::string messages() { return labelsOf(*launch_, QStringLiteral("connection-message")); }

  // The host's tunnel status, as the UI application reads it.
  QString hostTunnelStatus() {
    const MethodChannel tunnel(launch_->window().appMessenger(), "com.nuvrel.client/tunnel");
    const Future<Value> status = tunnel.invoke("readStatus");
    if (!runUntil([&status] { return status.isReady(); }, 20s) || status.hasFailure() ||
        !status.result().isMap()) {
      return {};
    }
    const Value* value = status.result().asMap().find("status");
    return value != nullptr && value->isString() ? QString::fromStdString(value->asString())
                                                 : QString();
  }

  bool tunnelBecomes(const char* status, std::chrono::milliseconds budget = 40s) {
    return runUntil([&] { return hostTunnelStatus() == QLatin1String(status); }, budget);
  }

  void requestCode(const QString& opener = kPower) {
    ASSERT_TRUE(requestCodeInSheet(*launch_, fake::kDemoEmail, opener));
    ASSERT_TRUE(runUntil([this] { return plane().lastCode(fake::kDemoEmail).has_value(); }, 20s));
  }

  bool sheetClosed() {
    return runUntil([this] { return launch_->visibleWidget("login-bottom-sheet") == nullptr; },
                    30s);
  }

  // Signs in with the right code; the connect that opened the sheet goes on.
  void signInAndConnect() {
    requestCode();
    ASSERT_TRUE(typeCodeInSheet(*launch_, *plane().lastCode(fake::kDemoEmail)));
    ASSERT_TRUE(sheetClosed());
    ASSERT_TRUE(tunnelBecomes("connected")) << messages();
  }

  void disconnect() {
    ASSERT_TRUE(click(kPower));
    ASSERT_TRUE(tunnelBecomes("disconnected"));
    // The page takes input again once the disconnect has settled.
    ASSERT_NE(enabled(kPower), nullptr);
  }

  // Chooses mode full on the page; the choice is saved before the next connect reads it.
  void chooseFull() {
    const QString full = QStringLiteral("connection-mode-full-segment");
    ASSERT_TRUE(click(full));
    ASSERT_TRUE(runUntil(
        [&] {
          const auto* segment = qobject_cast<QAbstractButton*>(launch_->visibleWidget(full));
          return segment != nullptr && segment->isChecked();
        },
        10s));
    runUntil([] { return false; }, 2s);
  }

  // Signs out through the settings sheet and its confirmation.
  void signOutThroughSettings() {
    if (QWidget* settings = launch_->visibleWidget(QStringLiteral("navigation-settings"))) {
      QTest::mouseClick(settings, Qt::LeftButton);
    } else {
      QTest::keyClick(&launch_->window(), Qt::Key_Comma, Qt::ControlModifier);
    }
    ASSERT_TRUE(click(QStringLiteral("settings-sign-out")));
    ASSERT_TRUE(click(QLatin1String(app::ConfirmDialog::kConfirmName)));
  }

  template <class T>
  T read(const Future<T>& future) {
    return test::runToCompletion(future, 10s);
  }

  // Nothing of a sign-in is left in the keychain: no session, no pending login, no sign-out
  // intent, no session still to revoke, and no token in any vault item.
  void expectKeychainSignedOut() {
    EXPECT_TRUE(runUntil([this] { return read(vault_->readCleanupCandidates()).empty(); }, 20s))
        << "every session is revoked, none is left to clean up";
    EXPECT_FALSE(read(vault_->readSession()).has_value()) << "no session";
    EXPECT_TRUE(read(vault_->readNativeEmailLogins()).empty()) << "no pending login";
    EXPECT_TRUE(read(vault_->readPendingAuthOperations()).empty()) << "no pending operation";
    EXPECT_FALSE(read(vault_->readSignOutIntent()).has_value()) << "no unfinished sign-out";
    QDirIterator items(folders_.vault(), QDir::Files, QDirIterator::Subdirectories);
    while (items.hasNext()) {
      QFile item(items.next());
      ASSERT_TRUE(item.open(QIODevice::ReadOnly));
      const QByteArray data = item.readAll();
      // A native refresh token, or the header of an access token.
      EXPECT_FALSE(data.contains("n2.") || data.contains("eyJhbGci")) << "a token is left";
    }
  }

  std::unique_ptr<AppLaunch> launch_;
  std::unique_ptr<app::MethodChannelSecureAuthStore> vault_;
};

TEST_F(FaultRoadTest, AWrongCodeThenTheRightOneConnectsAndSignsOutCleanly) {
  step("start", 60s);
  launch();
  step("a wrong code: the sheet says so and nothing is kept", 60s);
  requestCode();
  const QString right = *plane().lastCode(fake::kDemoEmail);
  QString wrong = right;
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
  ASSERT_TRUE(typeCodeInSheet(*launch_, right));
  ASSERT_TRUE(sheetClosed());
  EXPECT_TRUE(read(vault_->readSession()).has_value());
  EXPECT_TRUE(read(vault_->readNativeEmailLogins()).empty());
  ASSERT_TRUE(tunnelBecomes("connected")) << messages();
  EXPECT_EQ(plane().devices(fake::kDemoEmail).size(), 1u);

  step("disconnect and sign out: revoked at the service, nothing in the keychain", 90s);
  disconnect();
  signOutThroughSettings();
  EXPECT_TRUE(runUntil([this] { return plane().liveSessionCount(fake::kDemoEmail) == 0; }, 40s))
      << "the session is revoked at the service";
  EXPECT_TRUE(runUntil([this] { return !read(vault_->readSession()).has_value(); }, 40s));
  EXPECT_NE(enabled(QStringLiteral("top-account-action")), nullptr)
      << "the shell offers the sign-in again";
  expectKeychainSignedOut();
  watchdog_.disarm();
}

TEST_F(FaultRoadTest, TheServiceForgetsTheSessionAndThePageLeadsToASignInAgain) {
  step("sign in from the top bar: the device is enrolled, nothing connects", 90s);
  launch();
  requestCode(QStringLiteral("top-account-action"));
  ASSERT_TRUE(typeCodeInSheet(*launch_, *plane().lastCode(fake::kDemoEmail)));
  ASSERT_TRUE(sheetClosed());
  ASSERT_TRUE(runUntil([this] { return plane().devices(fake::kDemoEmail).size() == 1; }, 30s));
  if (launch_->visibleWidget(kPower) == nullptr) {
    if (QWidget* drawer = launch_->visibleWidget(QStringLiteral("open-navigation-drawer"))) {
      QTest::mouseClick(drawer, Qt::LeftButton);
    }
    ASSERT_TRUE(click(QStringLiteral("navigation-connection")));
  }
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
  EXPECT_TRUE(runUntil([this] { return !read(vault_->readSession()).has_value(); }, 40s));
  expectKeychainSignedOut();
  EXPECT_TRUE(shows(QStringLiteral("connection-status"),
                    texts().pick(app::InlineText::signInToConnect), 20s))
      << labelsOf(*launch_, QStringLiteral("connection-status"));
  ASSERT_TRUE(click(kPower)) << "signed out, the power button signs in";
  EXPECT_TRUE(runUntil([this] { return launch_->visibleWidget("login-bottom-sheet"); }, 20s));
  watchdog_.disarm();
}

TEST_F(FaultRoadTest, ANodeAtCapacityShowsTheFailureAndInstallsNothing) {
  step("sign in and connect", 120s);
  launch();
  signInAndConnect();
  disconnect();

  step("the node is at capacity: the page says the tunnel could not start", 60s);
  plane().queueFault(fake::Endpoint::connectionPrepare,
                     fake::ScriptedFault::failure(503, QStringLiteral("connection.node_capacity")));
  chooseFull();
  ASSERT_TRUE(click(kPower));
  EXPECT_TRUE(shows(QStringLiteral("connection-message"),
                    texts().tunnelStartFailedCode(u"connection.node_unavailable"), 40s))
      << messages();
  EXPECT_EQ(hostTunnelStatus(), QStringLiteral("disconnected"));
  EXPECT_TRUE(read(vault_->readSession()).has_value()) << "still signed in";
  EXPECT_NE(enabled(kPower), nullptr) << "the page offers the connect again";
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

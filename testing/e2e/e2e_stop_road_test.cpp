// The road of a stop off the happy path in the real window: a connection given up after the
// service forgot its session, and a sign-out confirmed while a disconnect is still busy. Each
// row checks what the page shows and what the host journal and the keychain keep afterwards.

#include <QElapsedTimer>

#include "client/connection/method_channel_native_connection_platform.h"
#include "testing/e2e/e2e_fault_road.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

// Adds a direct view of the host's install journal and retirement queue, so that a test can
// compare what the page says with what the host still keeps.
class StopRoadTest : public FaultRoadTest {
 protected:
  // The window has to be launched first, because the platform object is built over its messenger.
  // As a member of the derived class it is also destroyed before the launch that the base holds.
  void launchWithHost() {
    launch();
    host_ = std::make_unique<app::MethodChannelNativeConnectionPlatform>(
        launch_->window().appMessenger());
  }

  // Read from the host at each call, so it can be polled until the clean-up has emptied the queue.
  std::size_t queuedRetirements() { return read(host_->readNativeRetirements()).size(); }

  // The install journal answers null: nothing installed is left unretired.
  bool nothingInstalled() { return !read(host_->readNativeConnectionJournal()).has_value(); }

  // Null until launchWithHost has run; the two helpers above dereference it.
  std::unique_ptr<app::MethodChannelNativeConnectionPlatform> host_;
};

TEST_F(StopRoadTest, AConnectionGivenUpAfterTheServiceForgotTheSessionLeadsToASignIn) {
  step("sign in and connect", 120s);
  launchWithHost();
  signInAndConnect();

  step("the service loses its sessions, then the user disconnects", 60s);
  // Done before the disconnect, so the stop is reported to a service that no longer knows the
  // session.
  plane().forgetSessions(fake::kDemoEmail);
  disconnect();
  EXPECT_TRUE(runUntil([this] { return nothingInstalled(); }, 20s)) << "retired on the host";

  step("connecting again asks to sign in again, not to wait for the stop", 60s);
  ASSERT_TRUE(click(kPower));
  EXPECT_TRUE(shows(QStringLiteral("connection-message"),
                    texts().ui(app::MessageId::signInAgainDevice), 40s))
      << messages();
  // Looked at only once the expected message is on show, so an earlier passing text does not
  // count.
  EXPECT_EQ(messages().find(texts().ui(app::MessageId::waitPreviousStop).toStdString()),
            std::string::npos)
      << messages();
  EXPECT_EQ(hostTunnelStatus(), QStringLiteral("disconnected"));
  ASSERT_NE(enabled(QStringLiteral("connection-sign-out")), nullptr)
      << "the page offers the sign-out that leads to a sign-in";

  step("signing out through the settings leaves nothing behind", 90s);
  signOutThroughSettings();
  EXPECT_TRUE(runUntil([this] { return !read(vault_->readSession()).has_value(); }, 40s));
  expectKeychainSignedOut();
  // Polled, since the queue may be emptied only after the session has left the vault.
  EXPECT_TRUE(runUntil([this] { return queuedRetirements() == 0; }, 20s))
      << "the retirement the service can no longer be told about is not kept";
  EXPECT_TRUE(nothingInstalled());
  EXPECT_NE(enabled(QStringLiteral("top-account-action")), nullptr)
      << "the shell offers the sign-in again";
  watchdog_.disarm();
}

TEST_F(StopRoadTest, ASignOutConfirmedWhileTheDisconnectIsBusyFinishesPromptly) {
  step("sign in and connect", 120s);
  launchWithHost();
  signInAndConnect();

  step("disconnect, and confirm the sign-out while the disconnect is still busy", 60s);
  // No wait for the tunnel follows this click, so the sign-out is asked for while the disconnect
  // is still running.
  ASSERT_TRUE(click(kPower));
  QElapsedTimer signingOut;
  signingOut.start();
  signOutThroughSettings();

  step("the sign-out finishes: revoked at the service, nothing left here", 90s);
  EXPECT_TRUE(runUntil([this] { return plane().liveSessionCount(fake::kDemoEmail) == 0; }, 30s))
      << "the session is revoked at the service";
  EXPECT_TRUE(runUntil([this] { return !read(vault_->readSession()).has_value(); }, 30s));
  // The limit spans both waits above, which allow 30 s each. A revocation after 20 s and a vault
  // emptied 15 s later would pass both of them, but the 35 s together fail here.
  EXPECT_LT(signingOut.elapsed(), 30000) << "the sign-out is not held by the disconnect";
  EXPECT_FALSE(read(vault_->readSignOutIntent()).has_value()) << "no unfinished sign-out";
  EXPECT_NE(enabled(QStringLiteral("top-account-action")), nullptr)
      << "the shell offers the sign-in again";
  expectKeychainSignedOut();
  EXPECT_TRUE(runUntil([this] { return queuedRetirements() == 0; }, 20s));
  EXPECT_TRUE(nothingInstalled());
  EXPECT_EQ(hostTunnelStatus(), QStringLiteral("disconnected"));
  watchdog_.disarm();
}

}  // namespace
}  // namespace nuvrel::e2e

#pragma once

// The signed-in road in the real window: the user's steps there and what the host and the
// keychain hold afterwards, for the rows off the happy path.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>
#include <chrono>
#include <memory>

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

using namespace std::chrono_literals;

inline const QString kPower = QStringLiteral("connection-power-button");

// The window's texts: the catalogue's default language.
inline const app::AppLocalizations& texts() {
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
  QString hostTunnelStatus() { return hostTunnelStatusName(*launch_); }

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
  void signOutThroughSettings() { ASSERT_TRUE(askToSignOut(*launch_)); }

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

}  // namespace nuvrel::e2e

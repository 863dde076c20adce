#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <chrono>

#include "base/value.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "embedder/method_channel.h"
#include "testing/control_plane/demo_accounts.h"
#include "testing/control_plane/in_process_control_plane.h"
#include "testing/e2e/e2e_harness.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;

// The main road with the keyboard only: every step is reached with Tab, pressed with Enter or
// Space, and the focus is never on a hidden or unnamed widget.
class KeyboardRoadTest : public ::testing::Test {
 protected:
  KeyboardRoadTest() {
    fake::seedDemoState(controlPlane_.plane());
    exportControlPlaneOrigin(controlPlane_.origin());
  }

  void step(const char* name, std::chrono::seconds budget) {
    watchdog_.arm(QLatin1String(name), budget);
    SCOPED_TRACE(name);
  }

  Watchdog watchdog_;
  RunFolders folders_ = [] {
    RunFolders folders = RunFolders::fresh();
    folders.exportEnvironment();
    return folders;
  }();
  fake::InProcessControlPlane controlPlane_{roadControlPlaneOptions()};
};

QString spokenName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(QAccessible::Name) : QString();
}

QWidget* focused() { return QApplication::focusWidget(); }

QString focusedName() { return focused() ? focused()->objectName() : QString(); }

// The focus, wherever it is, is on a shown control that assistive tools can name.
::testing::AssertionResult focusIsSound() {
  QWidget* widget = focused();
  if (widget == nullptr) return ::testing::AssertionFailure() << "nothing has focus";
  if (!widget->isVisible()) {
    return ::testing::AssertionFailure() << widget->objectName().toStdString() << " is hidden";
  }
  if (spokenName(widget).trimmed().isEmpty()) {
    return ::testing::AssertionFailure()
           << widget->metaObject()->className() << " '" << widget->objectName().toStdString()
           << "' has no accessible name";
  }
  return ::testing::AssertionSuccess();
}

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(focused() ? focused() : QApplication::activeWindow(), key, modifiers);
}

// Tabs until `name` has focus, each stop on the way sound; false when it is not reached.
bool tabTo(const QString& name, int most = 60) {
  for (int i = 0; i < most; ++i) {
    if (focusedName() == name && focused()->isVisible()) return true;
    press(Qt::Key_Tab);
    QApplication::processEvents();
    EXPECT_TRUE(focusIsSound()) << "after " << i + 1 << " tabs towards " << name.toStdString();
  }
  return focusedName() == name;
}

bool focusSettles(const QString& name, std::chrono::milliseconds budget = 10s) {
  return runUntil([&name] { return focusedName() == name && focusIsSound(); }, budget);
}

bool takesInput(const AppLaunch& launch, const QString& name, std::chrono::milliseconds budget) {
  return runUntil(
      [&] {
        QWidget* widget = launch.visibleWidget(name);
        return widget && widget->isEnabled() && !widget->property("busy").toBool();
      },
      budget);
}

ValueMap hostTunnelStatus(AppLaunch& launch) {
  const MethodChannel tunnel(launch.window().appMessenger(), "com.nuvrel.client/tunnel");
  const Future<Value> status = tunnel.invoke("readStatus");
  if (!runUntil([&status] { return status.isReady(); }, 20s) || status.hasFailure() ||
      !status.result().isMap()) {
    return {};
  }
  return status.result().asMap();
}

bool tunnelIs(AppLaunch& launch, const char* wanted, std::chrono::milliseconds budget) {
  return runUntil(
      [&] {
        const Value* status = hostTunnelStatus(launch).find("status");
        return status && status->isString() && status->asString() == wanted;
      },
      budget);
}

TEST_F(KeyboardRoadTest, SignInConnectSettingsLanguageAndSignOutByKeyboard) {
  const QString power = QStringLiteral("connection-power-button");

  step("start: the page's first control takes the keyboard", 60s);
  AppLaunch launch;
  ASSERT_TRUE(runUntil(
      [&launch] {
        return launch.visibleWidget(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr;
      },
      30s));
  launch.window().activateWindow();
  QApplication::setActiveWindow(&launch.window());
  ASSERT_TRUE(takesInput(launch, power, 20s));
  ASSERT_TRUE(tabTo(power));

  step("Enter on the power button opens the sign-in sheet, focus in its e-mail field", 30s);
  press(Qt::Key_Return);
  ASSERT_TRUE(runUntil(
      [&launch] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 20s));
  ASSERT_TRUE(focusSettles(QStringLiteral("activation-email")));
  QTest::keyClicks(focused(), fake::kDemoEmail);
  if (auto* consent =
          qobject_cast<QCheckBox*>(launch.visibleWidget(QStringLiteral("signup-consent")))) {
    ASSERT_TRUE(tabTo(QStringLiteral("signup-consent")));
    press(Qt::Key_Space);
    EXPECT_TRUE(consent->isChecked());
  }

  step("Space on send code, then the code typed into its field", 60s);
  ASSERT_TRUE(takesInput(launch, QStringLiteral("send-email-otp"), 10s));
  ASSERT_TRUE(tabTo(QStringLiteral("send-email-otp")));
  press(Qt::Key_Space);
  ASSERT_TRUE(runUntil(
      [this] { return controlPlane_.plane().lastCode(fake::kDemoEmail).has_value(); }, 20s));
  ASSERT_TRUE(takesInput(launch, QStringLiteral("email-otp"), 10s));
  ASSERT_TRUE(focusSettles(QStringLiteral("email-otp")) || tabTo(QStringLiteral("email-otp")));
  QTest::keyClicks(focused(), *controlPlane_.plane().lastCode(fake::kDemoEmail));
  ASSERT_TRUE(runUntil(
      [&launch] { return !launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 30s));

  step("the connect goes on; the focus is back on the power button throughout", 90s);
  ASSERT_TRUE(tunnelIs(launch, "connected", 60s));
  ASSERT_TRUE(takesInput(launch, power, 20s));
  EXPECT_TRUE(focusSettles(power)) << "focus is on " << focusedName().toStdString();

  step("Space disconnects; the button keeps the focus while busy", 60s);
  ASSERT_TRUE(tabTo(power));
  press(Qt::Key_Space);
  EXPECT_EQ(focusedName(), power);
  ASSERT_TRUE(tunnelIs(launch, "disconnected", 40s));
  ASSERT_TRUE(takesInput(launch, power, 20s));
  EXPECT_EQ(focusedName(), power) << "not handed on to the node picker";

  step("Control-comma opens settings, focus on its first row, Tab top to bottom", 30s);
  press(Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_TRUE(focusSettles(QStringLiteral("settings-account-row")));
  QWidget* content = launch.visibleWidget(QStringLiteral("settings-content"));
  ASSERT_NE(content, nullptr);
  int lastTop = -1;
  QStringList visited;
  for (int i = 0; i < 30 && focused() && content->isAncestorOf(focused()); ++i) {
    EXPECT_TRUE(focusIsSound());
    const int top = focused()->mapTo(content, QPoint(0, 0)).y();
    EXPECT_GE(top, lastTop) << focusedName().toStdString() << " comes before what is above it";
    lastTop = top;
    visited << focusedName();
    press(Qt::Key_Tab);
  }
  EXPECT_TRUE(visited.contains(QStringLiteral("settings-language-en")));
  EXPECT_TRUE(visited.contains(QStringLiteral("settings-sign-out")));

  step("the language changes by keyboard and the focus stays on its button", 30s);
  ASSERT_TRUE(tabTo(QStringLiteral("settings-language-zh-hant")));
  press(Qt::Key_Return);
  ASSERT_TRUE(runUntil(
      [&launch] {
        QWidget* tab = launch.visibleWidget(QStringLiteral("navigation-settings"));
        return tab && spokenName(tab) == QString::fromUtf8("設定");
      },
      10s));
  EXPECT_TRUE(focusSettles(QStringLiteral("settings-language-zh-hant")));
  ASSERT_TRUE(tabTo(QStringLiteral("settings-language-en")));
  press(Qt::Key_Space);
  ASSERT_TRUE(runUntil(
      [&launch] {
        QWidget* tab = launch.visibleWidget(QStringLiteral("navigation-settings"));
        return tab && spokenName(tab) == QStringLiteral("Settings");
      },
      10s));
  EXPECT_TRUE(focusSettles(QStringLiteral("settings-language-en")));

  step("sign out through the confirmation dialog with Enter", 60s);
  ASSERT_TRUE(tabTo(QStringLiteral("settings-sign-out")));
  press(Qt::Key_Return);
  ASSERT_TRUE(focusSettles(QString::fromLatin1(app::ConfirmDialog::kCancelName)));
  ASSERT_TRUE(tabTo(QString::fromLatin1(app::ConfirmDialog::kConfirmName)));
  press(Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(runUntil(
      [&launch] { return launch.visibleWidget(QStringLiteral("top-account-action")) != nullptr; },
      40s))
      << "signed out, the top bar offers the sign-in";

  step("Escape leaves settings; the connection page's first control has the focus", 20s);
  press(Qt::Key_Escape);
  EXPECT_TRUE(focusSettles(power)) << "focus is on " << focusedName().toStdString();
}

}  // namespace
}  // namespace nuvrel::e2e

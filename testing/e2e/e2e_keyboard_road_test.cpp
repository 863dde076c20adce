/*
 * Drives one running application from first start through sign-in, connect, disconnect, settings,
 * language change and sign-out by sending key events, against an in-process control plane. The
 * helpers build on each other: key presses first restore the active window, the Tab walk checks
 * every stop for visibility and a spoken name, and the waits poll until a state holds or a budget
 * runs out. The single test is a chain in which each stage starts from the focus and the session
 * the previous one left, so stages can't be reordered or run alone.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <algorithm>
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
  // The members exist by the time this body runs, and the test body launches the application later
  // still, so the accounts are seeded and the origin is in the environment before the first
  // request.
  KeyboardRoadTest() {
    fake::seedDemoState(controlPlane_.plane());
    exportControlPlaneOrigin(controlPlane_.origin());
  }

  void step(const char* name, std::chrono::seconds budget) {
    watchdog_.arm(QLatin1String(name), budget);
    SCOPED_TRACE(name);
  }

  Watchdog watchdog_;
  // Members are built in declaration order, so the run's folders are exported to the environment
  // before the control plane below is constructed. Keep this order when adding members.
  RunFolders folders_ = [] {
    RunFolders folders = RunFolders::fresh();
    folders.exportEnvironment();
    return folders;
  }();
  fake::InProcessControlPlane controlPlane_{roadControlPlaneOptions()};
};

// A widget without an accessibility interface gives an empty string, which focusIsSound() treats
// the same as a missing name.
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

// The offscreen platform hands activation to every new top-level window (a popup, the
// e-mail offers) and never back; a desktop gives it back to the main window.
void keepActive() {
  // Acts just when no window is active, so a dialog or popup that holds activation keeps it and
  // still gets the keys. The main window is recognised by having the root view among its children.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible() && QApplication::activeWindow() == nullptr &&
        top->findChild<QWidget*>(QLatin1String(app::NuvrelApp::kObjectName)) != nullptr) {
      QApplication::setActiveWindow(top);
    }
  }
}

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  keepActive();
  // The key goes to the focus widget as a real keyboard would send it; with no focus it goes to
  // the active window, so window-level shortcuts and the first Tab still work.
  QTest::keyClick(focused() ? focused() : QApplication::activeWindow(), key, modifiers);
}

// Tabs until `name` (or a name that starts so, with `prefix`) has focus, each stop on the way
// sound; false when it is not reached.
bool tabTo(const QString& name, int most = 60, bool prefix = false) {
  // Visibility is part of the condition, so a matching name on a hidden widget does not count as
  // arrival.
  const auto reached = [&] {
    return focused() && focused()->isVisible() &&
           (prefix ? focusedName().startsWith(name) : focusedName() == name);
  };
  // The check comes before the key, so no Tab is sent when the focus is already there. With the
  // default of 60 there are up to 60 presses and 61 checks, the last one after the loop. An
  // unsound stop fails the test but the walk goes on, which reports every bad stop in one run.
  for (int i = 0; i < most; ++i) {
    if (reached()) return true;
    press(Qt::Key_Tab);
    QApplication::processEvents();
    EXPECT_TRUE(focusIsSound()) << "after " << i + 1 << " tabs towards " << name.toStdString();
  }
  return reached();
}

// For focus the application moves by itself: no Tab is sent, and the name and the soundness must
// hold in the same poll.
bool focusSettles(const QString& name, std::chrono::milliseconds budget = 10s) {
  return runUntil(
      [&name] {
        keepActive();
        return focusedName() == name && focusIsSound();
      },
      budget);
}

bool takesInput(const AppLaunch& launch, const QString& name, std::chrono::milliseconds budget) {
  // The widget is looked up again at each poll, so one created or replaced during the wait is
  // found. The e2e:: prefix is needed: inside this namespace the bare name finds this function and
  // hides the harness's own.
  return runUntil([&] { return e2e::takesInput(launch.visibleWidget(name)); }, budget);
}

bool tunnelIs(AppLaunch& launch, const char* wanted, std::chrono::milliseconds budget) {
  return runUntil(
      [&] {
        // Asks the host side rather than the page, so a label that changes early can't pass for a
        // tunnel state. A missing or non-string status counts as not there yet.
        const ValueMap read = hostTunnelStatus(launch);
        const Value* status = read.find("status");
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
  // Tab skips disabled widgets, so the button must accept input before the walk starts or the walk
  // could pass it by.
  ASSERT_TRUE(takesInput(launch, power, 20s));
  ASSERT_TRUE(tabTo(power));

  step("Enter on the power button opens the sign-in sheet, focus in its e-mail field", 30s);
  press(Qt::Key_Return);
  ASSERT_TRUE(runUntil(
      [&launch] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 20s));
  ASSERT_TRUE(focusSettles(QStringLiteral("activation-email")));
  QTest::keyClicks(focused(), fake::kDemoEmail);
  // The consent box is optional: the step runs when the sheet shows one, and then it must be
  // ticked from the keyboard too.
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
  // The code is dereferenced below without a check, so this wait is what guarantees that it
  // exists.
  ASSERT_TRUE(runUntil(
      [this] { return controlPlane_.plane().lastCode(fake::kDemoEmail).has_value(); }, 20s));
  ASSERT_TRUE(takesInput(launch, QStringLiteral("email-otp"), 10s));
  // Either way in is accepted: the sheet may move the focus to the field itself, or Tab must reach
  // it. The Tab walk starts after the first wait has used up its 10 s.
  ASSERT_TRUE(focusSettles(QStringLiteral("email-otp")) || tabTo(QStringLiteral("email-otp")));
  QTest::keyClicks(focused(), *controlPlane_.plane().lastCode(fake::kDemoEmail));
  ASSERT_TRUE(runUntil(
      [&launch] { return !launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 30s));

  step("the connect goes on; the focus is back on the power button throughout", 90s);
  // The offscreen platform does not hand activation back after the e-mail offers' popup.
  launch.window().activateWindow();
  QApplication::setActiveWindow(&launch.window());
  ASSERT_TRUE(tunnelIs(launch, "connected", 60s));
  ASSERT_TRUE(takesInput(launch, power, 20s));
  EXPECT_TRUE(focusSettles(power))
      << "focus is on " << focusedName().toStdString() << "; active window "
      << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString()
                                       : std::string("none"))
      << "; the window's focus child "
      << (launch.window().focusWidget() ? launch.window().focusWidget()->objectName().toStdString()
                                        : std::string("none"));

  step("Space disconnects; the button keeps the focus while busy", 60s);
  ASSERT_TRUE(tabTo(power));
  press(Qt::Key_Space);
  // Compared at once, without polling, so a focus that jumps away when the button turns busy is
  // caught instead of being given time to return.
  EXPECT_EQ(focusedName(), power);
  ASSERT_TRUE(tunnelIs(launch, "disconnected", 40s));
  ASSERT_TRUE(takesInput(launch, power, 20s));
  EXPECT_EQ(focusedName(), power) << "not handed on to the node picker";

  step("Control-comma opens settings, focus on its first row, Tab top to bottom", 30s);
  press(Qt::Key_Comma, Qt::ControlModifier);
  ASSERT_TRUE(focusSettles(QStringLiteral("settings-account-row")));
  QWidget* content = launch.visibleWidget(QStringLiteral("settings-content"));
  ASSERT_NE(content, nullptr);
  QStringList visited;
  // Ends when Tab leaves the settings content; the limit of 30 ends it when Tab cycles inside.
  // Names are recorded before each press, so the first row is included.
  for (int i = 0; i < 30 && focused() && content->isAncestorOf(focused()); ++i) {
    EXPECT_TRUE(focusIsSound());
    visited << focusedName();
    press(Qt::Key_Tab);
    QApplication::processEvents();
  }
  // Top to bottom: account, general (language, websites), about, support, sign-out.
  QStringList order;
  for (const char* key :
       {"settings-account-row", "settings-language-", "settings-routing-row",
        "about-privacy-policy", "check-connection", "export-diagnostics", "settings-sign-out"}) {
    // Matched by prefix because the language button's full name depends on the language in use. A
    // key that is not found reports its own failure and is left out of `order`, so the order of
    // the others is still compared.
    const auto at = std::find_if(visited.begin(), visited.end(), [key](const QString& name) {
      return name.startsWith(QLatin1String(key));
    });
    EXPECT_NE(at, visited.end()) << key << " is not reached: " << visited.join(' ').toStdString();
    if (at != visited.end()) order << *at;
  }
  // Keeps the visited names that are in `order`, in the sequence Tab met them. Visiting account,
  // routing, language would give that sequence here but account, language, routing in `order`, and
  // the comparison fails. A row visited twice fails it as well.
  QStringList inVisitOrder = visited;
  inVisitOrder.erase(
      std::remove_if(inVisitOrder.begin(), inVisitOrder.end(),
                     [&order](const QString& name) { return !order.contains(name); }),
      inVisitOrder.end());
  EXPECT_EQ(inVisitOrder, order) << "Tab follows the page top to bottom";

  step("the language changes by keyboard and the focus stays on its button", 30s);
  // The language choice is a radio group: Tab stops at the chosen button, arrows choose.
  ASSERT_TRUE(tabTo(QStringLiteral("settings-language-"), 60, true));
  const auto choose = [&launch](Qt::Key arrow, int times, const char* key, const char* title) {
    for (int i = 0; i < times; ++i) {
      press(arrow);
      // The condition is never true, so this runs the event loop for the full 300 ms and lets one
      // choice take effect before the next arrow.
      runUntil([] { return false; }, 300ms);
    }
    // The navigation entry's spoken name shows that the page was really retranslated, not just
    // that a button was checked.
    EXPECT_TRUE(runUntil(
        [&launch, title] {
          QWidget* tab = launch.visibleWidget(QStringLiteral("navigation-settings"));
          return tab && spokenName(tab) == QString::fromUtf8(title);
        },
        10s))
        << title;
    EXPECT_TRUE(focusSettles(QString::fromLatin1(key)))
        << "the focus stays on the language chosen, not " << focusedName().toStdString();
  };
  // The moves follow the button order zh-hant, zh-hans, en: two Left from en land on zh-hant, then
  // one Right each on zh-hans and en. Ending in English leaves the later steps in a known
  // language.
  choose(Qt::Key_Right, 2, "settings-language-en", "Settings");
  choose(Qt::Key_Left, 2, "settings-language-zh-hant", "設定");
  choose(Qt::Key_Right, 1, "settings-language-zh-hans", "设置");
  choose(Qt::Key_Right, 1, "settings-language-en", "Settings");

  step("sign out through the confirmation dialog with Enter", 60s);
  ASSERT_TRUE(tabTo(QStringLiteral("settings-sign-out")));
  press(Qt::Key_Return);
  // Cancel has the focus when the dialog opens, so confirming takes a Tab first. The keypad's
  // Enter is a different key code from the Return used elsewhere, and the dialog must accept it
  // too.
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

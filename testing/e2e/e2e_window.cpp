/*
 * Drives the application window as a user would, finding widgets by name and sending them mouse
 * and key events. Waits poll through runUntil, and the helpers report failure as null or false
 * instead of asserting. Signing in takes two calls in order: requestCodeInSheet opens the sheet
 * and submits the email, then typeCodeInSheet enters the code. The fixture's constructor sets up
 * folders, environment and a seeded control plane.
 */
#include "testing/e2e/e2e_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QStringList>
#include <QTest>

#include "client/presentation/widgets/confirm_dialog.h"
#include "testing/control_plane/demo_accounts.h"

namespace nuvrel::e2e {

using namespace std::chrono_literals;

QWidget* enabledWidget(const AppLaunch& launch, const QString& name,
                       std::chrono::milliseconds budget) {
  QWidget* found = nullptr;
  runUntil(
      [&] {
        // Looked up again on each poll, so a widget created or replaced during the wait is still
        // picked up.
        found = launch.visibleWidget(name);
        return takesInput(found);
      },
      budget);
  // After a timeout found may still hold a visible widget that takes no input, so it is checked
  // again.
  return takesInput(found) ? found : nullptr;
}

bool clickWhenEnabled(const AppLaunch& launch, const QString& name) {
  QWidget* widget = enabledWidget(launch, name);
  if (widget == nullptr) return false;
  QTest::mouseClick(widget, Qt::LeftButton);
  return true;
}

bool askToSignOut(AppLaunch& launch) {
  if (QWidget* settings = launch.visibleWidget(QStringLiteral("navigation-settings"))) {
    QTest::mouseClick(settings, Qt::LeftButton);
  } else {
    QTest::keyClick(&launch.window(), Qt::Key_Comma, Qt::ControlModifier);
  }
  // True means the confirm button was clicked, not that signing out has finished.
  return clickWhenEnabled(launch, QStringLiteral("settings-sign-out")) &&
         clickWhenEnabled(launch, QLatin1String(app::ConfirmDialog::kConfirmName));
}

namespace {

QStringList visibleLabels(AppLaunch& launch, const QString& name) {
  QStringList shown;
  for (QLabel* label : launch.window().findChildren<QLabel*>(name)) {
    if (label->isVisible()) shown << label->text();
  }
  return shown;
}

}  // namespace

bool labelShows(AppLaunch& launch, const QString& name, const QString& text,
                std::chrono::milliseconds budget) {
  // Matches a label's whole text: "Code sent" does not match a label reading "Code sent again".
  return runUntil([&] { return visibleLabels(launch, name).contains(text); }, budget);
}

std::string labelsOf(AppLaunch& launch, const QString& name) {
  return visibleLabels(launch, name).join(QStringLiteral(" | ")).toStdString();
}

bool requestCodeInSheet(const AppLaunch& launch, const QString& email, const QString& opener) {
  if (!clickWhenEnabled(launch, opener)) return false;
  if (!runUntil([&] { return launch.visibleWidget(QStringLiteral("login-bottom-sheet")); }, 20s)) {
    return false;
  }
  QWidget* field = enabledWidget(launch, QStringLiteral("activation-email"));
  if (field == nullptr) return false;
  QTest::mouseClick(field, Qt::LeftButton);
  QTest::keyClicks(field, email);
  // The consent box is optional, and one already checked is left alone because a click would clear
  // it.
  if (auto* consent =
          qobject_cast<QCheckBox*>(launch.visibleWidget(QStringLiteral("signup-consent")));
      consent != nullptr && !consent->isChecked()) {
    // Aims at the left end, where the indicator normally sits; a height of 20 gives the point (8,
    // 10).
    QTest::mouseClick(consent, Qt::LeftButton, {}, QPoint(8, consent->height() / 2));
  }
  return clickWhenEnabled(launch, QStringLiteral("send-email-otp"));
}

bool typeCodeInSheet(const AppLaunch& launch, const QString& code) {
  QWidget* field = enabledWidget(launch, QStringLiteral("email-otp"));
  if (field == nullptr) return false;
  QTest::mouseClick(field, Qt::LeftButton);
  // Clears any earlier code first, so a second attempt replaces it instead of adding to it.
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, code);
  return true;
}

namespace {

RunFolders freshExportedFolders() {
  RunFolders folders = RunFolders::fresh();
  folders.exportEnvironment();
  return folders;
}

}  // namespace

// Exporting within the initializer sets the environment before any member declared after folders_
// is constructed.
WindowRoadTest::WindowRoadTest() : folders_(freshExportedFolders()) {
  fake::seedDemoState(controlPlane_.plane());
  exportControlPlaneOrigin(controlPlane_.origin());
}

void WindowRoadTest::step(const char* name, std::chrono::seconds budget) {
  watchdog_.arm(QLatin1String(name), budget);
}

}  // namespace nuvrel::e2e

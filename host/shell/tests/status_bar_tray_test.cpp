/*
 * Tests the status item against a real desktop: xdotool moves the pointer and clicks, and the test
 * runs the Qt loop until the popover or menu reacts. A second case starts the main window where
 * there is no tray and checks that everything except the item still works. Each fixture compares
 * the environment's mode, "tray" or "none", with its own and skips the test on a mismatch.
 * Reactions arrive asynchronously, so steps wait for a condition with a time limit or pause
 * briefly.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextLayout>

#include "host/shell/app_lifecycle_controller.h"
#include "host/shell/main_app_window.h"
#include "host/shell/tests/shell_test_support.h"
#include "testing/support/future_testing.h"

// These cases need a real X server; they are disabled in the plain run and started by
// run_with_tray.sh, which sets NUVREL_TRAY_MODE.
namespace nuvrel::host {
namespace {

// Blocks until the tool exits. False also covers a tool that could not be started, as execute then
// returns a negative code.
bool xdotool(const QStringList& arguments) {
  return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// Buttons follow X numbering: 1 is left, 3 is right. A failed assertion here leaves only this
// helper; the calling test carries on with the failure recorded.
void clickAt(const QPoint& point, int button) {
  ASSERT_TRUE(
      xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
               QStringLiteral("click"), QString::number(button)}));
}

// Whether every character of `text` has a real glyph in `font` or one of its fallbacks.
bool rendersEveryGlyph(const QFont& font, const QString& text) {
  QTextLayout layout(text, font);
  // Glyph runs exist only after a line has been laid out, hence the begin, createLine and end
  // steps.
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  bool any = false;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (const quint32 glyph : run.glyphIndexes()) {
      // Index 0 is the font's missing-glyph box, so the character has no real shape in that font.
      if (glyph == 0) return false;
      any = true;
    }
  }
  // Stays false when the layout yields no glyphs at all, so empty text does not count as rendered.
  return any;
}

// Empty when the case may run in this process, else why it is skipped.
std::string reasonToSkip(const char* mode) {
  if (qEnvironmentVariable("NUVREL_TRAY_MODE") != QLatin1String(mode))
    return "runs inside run_with_tray.sh";
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return "needs X11";
  return {};
}

class DISABLED_StatusBarRealTray : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no tray is touched in the wrong
    // environment.
    if (const std::string reason = reasonToSkip("tray"); !reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_F(DISABLED_StatusBarRealTray, ClicksOpenThePopoverAndTheMenu) {
  // The tray may still be starting when the test begins.
  test::runQtLoopUntil([&] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                       std::chrono::milliseconds(10000));
  ShellFakes fakes;
  fakes.defaults->setValue(QLatin1String(AppLifecycleController::kStatusBarTrafficKey), true);
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  AppLifecycleController::Services services;
  services.loginItems = fakes.loginItems;
  services.displayName = QStringLiteral("Nuvrel");
  services.systemLog = fakes.systemLog;
  // Answers at once with counters that grow by the same amount on each request, so there is a rate
  // from the second sample on. It captures down and up by reference; they are declared before the
  // controller and so outlive it.
  services.trafficReader = [&](std::function<void(StatusBarTrafficSample)> completion) {
    down += 1'234'000;
    up += 35'000;
    completion({{true, up, down, std::nullopt}, 1, StatusBarConnectionState::kConnected});
  };
  auto controller =
      std::make_shared<AppLifecycleController>(nullptr, fakes.defaults, std::move(services));
  // No status item was put into the services, so this is the one the controller provided itself.
  StatusItem& item = *controller->statusItem();
  EXPECT_TRUE(item.isAvailable());
  EXPECT_TRUE(fakes.systemLog->lines().empty());
  // The geometry is empty until the tray has placed the icon, and a click needs a real position.
  test::runQtLoopUntil([&] { return !item.geometry().isEmpty(); },
                       std::chrono::milliseconds(10000));
  // Rates make the icon wider, so its position is measured only after they show.
  test::runQtLoopUntil([&] { return controller->statusBarColumn()->showsRates(); },
                       std::chrono::milliseconds(5000));

  StatusBarPopoverController& popover = controller->statusBarPopover();
  StatusBarPopoverPresentation& presentation = popover.presentation();
  // The session must begin before the update, or the snapshot is refused. As the first of its
  // session, epoch 0 with revision 0 is new enough.
  presentation.begin("surface");
  ASSERT_TRUE(presentation.update(Value(ValueMap{
      {"session", "surface"},
      {"epoch", 0},
      {"revision", 0},
      {"tunnelStatus", "connected"},
      {"primaryEnabled", true},
      {"primaryLabel", "Disconnect"},
      {"primaryAction", "disconnect"},
      {"mode", "ai"},
      {"modeEnabled", false},
      {"nodeEnabled", false},
      {"nodeLabel", "Tokyo 01"},
      {"selectedNodeId", "n1"},
      {"nodes", ValueList{ValueMap{{"id", "n1"}, {"label", "Tokyo 01"}, {"enabled", true}}}},
      {"showManage", true},
      {"manageLabel", "Manage websites / apps"},
      {"showUsage", true},
      {"usageTitle", "Current period usage"},
      {"usageValue", "12.3 / 100 GB"},
      {"usageProgress", 0.123},
      {"notice", "Website settings need attention"}})));
  // The geometry may still move while the tray lays the wider icon out.
  QTest::qWait(500);
  // The clicks and position checks below rely on this rectangle, so it is read once the layout has
  // settled.
  const QRect icon = item.geometry();
  clickAt(icon.center(), 1);
  test::runQtLoopUntil([&] { return popover.isPopoverShown(); }, std::chrono::milliseconds(5000));
  const QRect panel = popover.panel().frameGeometry();
  // The panel opens below a tray at the top of the screen and above one at the bottom, so the gap
  // is measured on whichever side it lies. With the icon ending at 23 and the panel starting at
  // 27, it is 4.
  const int distance =
      panel.top() > icon.bottom() ? panel.top() - icon.bottom() : icon.top() - panel.bottom();
  EXPECT_LE(distance, 8) << "icon " << icon.y() << " panel " << panel.y();

  auto* primary = popover.panel().findChild<QPushButton*>(QStringLiteral("statusBar.primary"));
  // The button's power symbol is missing from many fonts, so the font or a fallback must supply
  // it.
  EXPECT_TRUE(rendersEveryGlyph(primary->font(), QStringLiteral("\u23FB")));
  QTest::qWait(300);
  const QString shot = QDir(qEnvironmentVariable("NUVREL_TRAY_SCREENSHOT_DIR", QDir::tempPath()))
                           .filePath(QStringLiteral("status_bar_tray.png"));
  QScreen& screen = *QGuiApplication::primaryScreen();
  EXPECT_TRUE(screen.grabWindow(0).save(shot)) << shot.toStdString();
  // The tray's corner, enlarged, and the item as drawn before the tray scales it.
  screen.grabWindow(0, icon.x() - 40, 0, icon.width() + 48, 28)
      .scaled(QSize(icon.width() + 48, 28) * 6)
      .save(QFileInfo(shot).dir().filePath(QStringLiteral("status_bar_tray_corner.png")));
  controller->statusBarColumn()->renderPixmap(4).save(
      QFileInfo(shot).dir().filePath(QStringLiteral("status_bar_item.png")));
  std::cout << "screenshot: " << shot.toStdString() << std::endl;

  // A click on the icon while shown closes it, and the same click does not reopen it.
  clickAt(icon.center(), 1);
  test::runQtLoopUntil([&] { return !popover.isPopoverShown(); }, std::chrono::milliseconds(5000));
  // Leaves time for a delayed reopening to happen; checking straight after the close could miss
  // it.
  QTest::qWait(300);
  EXPECT_FALSE(popover.isPopoverShown());

  clickAt(icon.center(), 3);
  test::runQtLoopUntil([&] { return popover.contextMenu().isVisible(); },
                       std::chrono::milliseconds(5000));
  EXPECT_EQ(popover.menuOpenItem().text(), QStringLiteral("Open Nuvrel"));
  QTest::qWait(200);
  const QString menuShot =
      QDir(qEnvironmentVariable("NUVREL_TRAY_SCREENSHOT_DIR", QDir::tempPath()))
          .filePath(QStringLiteral("status_bar_menu.png"));
  QGuiApplication::primaryScreen()->grabWindow(0).save(menuShot);
  // An open menu grabs the mouse and would swallow the next click, so it has to be gone first.
  popover.contextMenu().hide();
  test::runQtLoopUntil([&] { return !popover.contextMenu().isVisible(); },
                       std::chrono::milliseconds(5000));

  // Ctrl held: our own menu, just below the icon's lower-left corner, and no popover. The key
  // stays down until the click has been handled, as a hand would hold it.
  ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(icon.center().x()),
                       QString::number(icon.center().y()), QStringLiteral("keydown"),
                       QStringLiteral("ctrl")}));
  // Lets the key press arrive before the click, which is otherwise taken as a plain left click.
  QTest::qWait(100);
  clickAt(icon.center(), 1);
  test::runQtLoopUntil([&] { return popover.contextMenu().isVisible(); },
                       std::chrono::milliseconds(5000));
  EXPECT_FALSE(popover.isPopoverShown());
  // Qt moves the menu left as far as the screen's edge asks; its top stays where we put it.
  const QRect menu = popover.contextMenu().geometry();
  // For an icon whose bottom is at 23, the menu's top must be at 27.
  EXPECT_EQ(menu.top(), icon.bottom() + 4);
  EXPECT_LE(menu.left(), icon.left());
  EXPECT_LE(menu.right(), QGuiApplication::primaryScreen()->geometry().right());
  // The simulated key stays down in the X server until released, and would turn later clicks into
  // Ctrl clicks.
  xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl")});
  popover.contextMenu().hide();
}

class DISABLED_StatusBarNoTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = reasonToSkip("none"); !reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_F(DISABLED_StatusBarNoTray, TheApplicationWorksWithoutATray) {
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  ShellFakes fakes;
  MainAppWindow::Options options = fakes.options();
  // Removes the fake item from the options, so the window has to provide its own and meet the
  // missing tray.
  options.statusItem = nullptr;
  MainAppWindow window(std::move(options));
  AppLifecycleController& controller = *window.lifecycleController();
  EXPECT_FALSE(controller.statusItem()->isAvailable());
  // An empty rectangle means there is no icon to place the popover against; it must still open
  // further down.
  EXPECT_TRUE(controller.statusItem()->geometry().isEmpty());
  EXPECT_EQ(fakes.systemLog->lines(),
            std::vector<QString>{QLatin1String(AppLifecycleController::kStatusItemUnavailable)});

  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A reply over the channel shows that the lifecycle handler is working although the tray is
  // missing.
  const Value preferences =
      test::runToCompletion(MethodChannel(window.appMessenger(), "com.nuvrel.client/lifecycle")
                                .invoke("readPreferences", Value()));
  EXPECT_TRUE(preferences.isMap());

  StatusBarPopoverController& popover = controller.statusBarPopover();
  // Opened by a direct call, since there is no icon to click.
  popover.togglePopover();
  test::runQtLoopUntil([&] { return popover.isPopoverShown(); }, std::chrono::milliseconds(5000));
  // The tunnel controller reads the traffic, so without a tunnel the popover says so.
  EXPECT_EQ(popover.panel().findChild<QLabel*>(QStringLiteral("statusBar.status"))->text(),
            QStringLiteral("Disconnected"));
  popover.closePopover();
}

}  // namespace
}  // namespace nuvrel::host

/*
 * Drives the status bar popover and its context menu directly, with a fake tray icon and a
 * hand-moved clock. publish() feeds a snapshot into the controller's presentation and renders it,
 * after which the tests read the widgets or click them. Actions sent by the controller are
 * collected together with their completions, which run only when a test calls them, so the pending
 * state can be held for as long as needed. The remaining tests cover opening, closing and placing
 * the popover.
 */
#include "host/shell/status_bar_popover_controller.h"
#include "host/platform/desktop/testing/fake_status_item.h"

#include "testing/support/future_testing.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <limits>

namespace nuvrel::host {
namespace {

using namespace std::chrono_literals;
using State = StatusBarConnectionState;

// Looks a widget up by object name. A missing one throws with its name, so the test fails with a
// clear message instead of using a null pointer.
template <class T>
T& child(QWidget& panel, const char* name) {
  T* widget = panel.findChild<T*>(QLatin1String(name));
  if (!widget) throw std::runtime_error(std::string("no ") + name);
  return *widget;
}

class StatusBarPopoverControllerTest : public ::testing::Test {
 protected:
  StatusBarPopoverControllerTest() { build(QStringLiteral("Nuvrel")); }

  // May be called again within a test to swap in a controller with another display name; the new
  // one starts without session or snapshot.
  void build(const QString& displayName) {
    controller_ = std::make_unique<StatusBarPopoverController>(displayName, clock_);
    controller_->onAction = [this](ValueMap payload, std::function<void()> completion) {
      // The completion is stored and not run, so the action stays pending until the test calls it.
      // Both vectors share an index: completions_[0] belongs to sent_[0].
      sent_.push_back(std::move(payload));
      completions_.push_back(std::move(completion));
    };
    controller_->onOpen = [this] { ++opened_; };
    controller_->onWillOpen = [this] { ++willOpen_; };
    // The icon sits at the top edge of the screen. QRect counts its last row as inside, so
    // bottom() is 21 and not 22.
    item_.setGeometry(QRect(600, 0, 22, 22));
    controller_->attach(item_);
  }

  // A snapshot of a signed-in, disconnected client, with `extra` on top.
  void publish(ValueMap extra = {}, State native = State::kDisconnected) {
    StatusBarPopoverPresentation& p = controller_->presentation();
    // Begins a session only when there is none, so publishing repeatedly stays within "s1".
    if (!p.session()) p.begin("s1");
    ValueMap map{
        {"session", "s1"},
        {"epoch", 1},
        {"revision", ++revision_},
        {"tunnelStatus", "disconnected"},
        {"primaryEnabled", true},
        {"primaryLabel", "Connect"},
        {"primaryAction", "connect"},
        {"modeEnabled", true},
        {"fullEnabled", true},
        {"nodeEnabled", true},
        {"showManage", true},
        {"showUsage", true},
        {"usageTitle", "Current period usage"},
        {"usageValue", "12 / 100 GB"},
        {"nodes", ValueList{ValueMap{{"id", "n1"}, {"label", "Tokyo"}, {"enabled", true}},
                            ValueMap{{"id", "n2"}, {"label", "Osaka"}, {"enabled", true}}}},
        {"selectedNodeId", "n1"}};
    // An entry in extra replaces the default with the same key or adds a new one.
    for (const auto& [key, value] : extra) map.set(key, value);
    p.setNativeState(native);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    ASSERT_TRUE(p.update(Value(map)));
    // Builds the panel if needed, as render() alone does not create it.
    panel();
    controller_->render();
  }

  QWidget& panel() { return controller_->panel(); }
  QPushButton& primary() { return child<QPushButton>(panel(), "statusBar.primary"); }
  QComboBox& nodes() { return child<QComboBox>(panel(), "statusBar.node"); }
  QToolButton& segment(int i) {
    return child<QToolButton>(panel(), i == 0 ? "statusBar.mode.ai" : "statusBar.mode.full");
  }
  QStringList nodeTitles() {
    QStringList titles;
    for (int i = 0; i < nodes().count(); ++i) titles << nodes().itemText(i);
    return titles;
  }
  bool nodeEnabled(int i) {
    // Whether a single row can be chosen is kept in the item of the combo box's standard model,
    // not in the box itself.
    return qobject_cast<QStandardItemModel*>(nodes().model())->item(i)->isEnabled();
  }

  // The clock and the icon are declared before the controller, so they outlive it when the fixture
  // is destroyed.
  ManualScheduler clock_;
  FakeStatusItem item_;
  std::unique_ptr<StatusBarPopoverController> controller_;
  std::vector<ValueMap> sent_;
  std::vector<std::function<void()>> completions_;
  std::int64_t revision_ = 0;
  int opened_ = 0;
  int willOpen_ = 0;
};

TEST_F(StatusBarPopoverControllerTest, DefaultsBeforeAnySnapshot) {
  // The panel is built on first use: render() leaves it unbuilt, and panel() creates it.
  EXPECT_FALSE(controller_->isPanelBuilt());
  controller_->render();
  EXPECT_FALSE(controller_->isPanelBuilt());
  QWidget& p = panel();
  EXPECT_EQ(p.size(), QSize(380, 400));
  EXPECT_TRUE(p.windowFlags().testFlag(Qt::Popup));
  EXPECT_EQ(controller_->brandLabel().text(), QStringLiteral("Nuvrel"));
  EXPECT_EQ(child<QLabel>(p, "statusBar.status").text(), QStringLiteral("Unavailable"));
  EXPECT_EQ(segment(0).text(), QStringLiteral("Selected services"));
  EXPECT_EQ(segment(1).text(), QStringLiteral("All traffic"));
  // One mode is shown as chosen even without a snapshot, but neither button can be used.
  EXPECT_TRUE(segment(0).isChecked());
  EXPECT_FALSE(segment(0).isEnabled());
  EXPECT_FALSE(segment(1).isEnabled());
  EXPECT_EQ(nodeTitles(), QStringList{QStringLiteral("No node available")});
  EXPECT_FALSE(nodes().isEnabled());
  EXPECT_EQ(primary().text(), QStringLiteral("\u23FB  Connect"));
  EXPECT_EQ(primary().accessibleName(), QStringLiteral("Connect"));
  EXPECT_FALSE(primary().isEnabled());
  // A primary button that cannot be used is also drawn faded, at 0.55 opacity.
  EXPECT_DOUBLE_EQ(controller_->primaryOpacity().opacity(), 0.55);
  // isHidden() reads the widget's own flag. isVisible() would be false here for any child, since
  // the panel has not been shown.
  EXPECT_TRUE(child<QToolButton>(p, "statusBar.manage").isHidden());
  EXPECT_TRUE(controller_->usageColumn().isHidden());
  EXPECT_EQ(child<QToolButton>(p, "statusBar.manage").accessibleName(),
            QStringLiteral("Manage websites / apps"));
  EXPECT_TRUE(controller_->noticeLabel().text().isEmpty());
  EXPECT_EQ(child<QToolButton>(p, "statusBar.open").text(), QStringLiteral("Open Nuvrel"));

  const QList<QAction*> menu = controller_->contextMenu().actions();
  ASSERT_EQ(menu.size(), 4);
  EXPECT_EQ(menu[0]->text(), QStringLiteral("Open Nuvrel"));
  EXPECT_EQ(menu[1]->text(), QStringLiteral("Connect"));
  EXPECT_FALSE(menu[1]->isEnabled());
  EXPECT_TRUE(menu[2]->isSeparator());
  EXPECT_EQ(menu[3]->text(), QStringLiteral("Quit Nuvrel"));
  EXPECT_EQ(menu[3]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(StatusBarPopoverControllerTest, RendersTheSnapshot) {
  // Only the connected state gets a label, so the disconnected state falls back to the built-in
  // "Disconnected".
  publish({{"statusLabels", ValueMap{{"connected", "Verbunden"}}},
           {"notice", "Website settings need attention"},
           {"mode", "full"},
           {"usageProgress", 0.12}});
  EXPECT_EQ(child<QLabel>(panel(), "statusBar.status").text(), QStringLiteral("Disconnected"));
  // Just the native state changes; the snapshot still says disconnected. The status text follows
  // the native state.
  controller_->presentation().setNativeState(State::kConnected);
  controller_->render();
  EXPECT_EQ(child<QLabel>(panel(), "statusBar.status").text(), QStringLiteral("Verbunden"));
  EXPECT_TRUE(segment(1).isChecked());
  EXPECT_EQ(controller_->noticeLabel().text(), QStringLiteral("Website settings need attention"));
  EXPECT_EQ(child<QToolButton>(panel(), "statusBar.usage").accessibleName(),
            QStringLiteral("Current period usage. 12 / 100 GB"));
  // The bar counts in thousandths, so 0.12 becomes 120.
  EXPECT_EQ(controller_->usageProgress().value(), 120);
  EXPECT_FALSE(controller_->usageProgress().isHidden());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Finite numbers are limited to the range 0 to 1: 1.7 gives 1000 and -0.2 gives 0. Values that
  // are not finite or not numbers hide the bar and leave it at 0.
  const std::vector<std::tuple<const char*, Value, bool, int>> progress = {
      {"over", Value(1.7), true, 1000},
      {"under", Value(-0.2), true, 0},
      {"nan", Value(nan), false, 0},
      {"infinite", Value(std::numeric_limits<double>::infinity()), false, 0},
      {"text", Value("0.5"), false, 0},
  };
  for (const auto& [name, value, shown, expected] : progress) {
    publish({{"usageProgress", value}});
    EXPECT_EQ(!controller_->usageProgress().isHidden(), shown) << name;
    EXPECT_EQ(controller_->usageProgress().value(), expected) << name;
  }
  // The default snapshot has no usageProgress, and a missing value hides the bar left over from
  // the loop.
  publish();
  EXPECT_TRUE(controller_->usageProgress().isHidden());

  // A notice is cut to two lines; the whole of it stays readable in the tooltip.
  const std::string longNotice =
      "The connected server is no longer assigned. Your current connection remains active. "
      "The connected server is no longer assigned. Your current connection remains active. "
      "The connected server is no longer assigned.";
  publish({{"notice", longNotice}});
  const QString shown = controller_->noticeLabel().text();
  // One line break means two lines, and the ellipsis marks the cut.
  EXPECT_EQ(shown.count(QLatin1Char('\n')), 1) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_EQ(controller_->noticeLabel().toolTip(), QString::fromStdString(longNotice));
  // A notice that fits needs no tooltip, so the one from the long notice must be cleared.
  publish({{"notice", "Short"}});
  EXPECT_EQ(controller_->noticeLabel().text(), QStringLiteral("Short"));
  EXPECT_TRUE(controller_->noticeLabel().toolTip().isEmpty());
}

TEST_F(StatusBarPopoverControllerTest, NodePlaceholderRules) {
  // No node has this id, so a placeholder row is put in front and made current. It is disabled, so
  // the user cannot pick it.
  publish({{"selectedNodeId", "gone"}});
  EXPECT_EQ(nodeTitles(), (QStringList{QStringLiteral("Select a node"), QStringLiteral("Tokyo"),
                                       QStringLiteral("Osaka")}));
  EXPECT_FALSE(nodeEnabled(0));
  EXPECT_EQ(nodes().currentIndex(), 0);

  // A published nodeLabel takes the place of the built-in placeholder text.
  publish({{"selectedNodeId", "gone"}, {"nodeLabel", "Choose"}});
  EXPECT_EQ(nodes().itemText(0), QStringLiteral("Choose"));

  // With a known id there is no placeholder, so rows match the node list and "n2" is row 1.
  publish({{"selectedNodeId", "n2"}});
  EXPECT_EQ(nodeTitles(), (QStringList{QStringLiteral("Tokyo"), QStringLiteral("Osaka")}));
  EXPECT_EQ(nodes().currentIndex(), 1);
  EXPECT_TRUE(nodes().isEnabled());

  // Without nodes the label is the only row, and the whole box is disabled.
  publish({{"nodes", ValueList{}}, {"nodeLabel", "No assigned server available"}});
  EXPECT_EQ(nodeTitles(), QStringList{QStringLiteral("No assigned server available")});
  EXPECT_FALSE(nodes().isEnabled());
}

TEST_F(StatusBarPopoverControllerTest, MissingSelectedNodeIdSelectsTheNodeWithoutAnId) {
  StatusBarPopoverPresentation& p = controller_->presentation();
  p.begin("s1");
  p.setNativeState(State::kDisconnected);
  // The snapshot has no selectedNodeId and "Local" has no id; the two absent values count as
  // equal, so row 1 is selected and no placeholder appears.
  ASSERT_TRUE(
      p.update(Value(ValueMap{{"session", "s1"},
                              {"epoch", 0},
                              {"revision", 0},
                              {"tunnelStatus", "disconnected"},
                              {"nodes", ValueList{ValueMap{{"id", "n1"}, {"label", "Tokyo"}},
                                                  ValueMap{{"label", "Local"}}}}})));
  // The panel does not exist yet at this point. nodeTitles() builds it afterwards, and it must
  // then show the current snapshot.
  controller_->render();
  EXPECT_EQ(nodeTitles(), (QStringList{QStringLiteral("Tokyo"), QStringLiteral("Local")}));
  EXPECT_EQ(nodes().currentIndex(), 1);
}

TEST_F(StatusBarPopoverControllerTest, DisplayNameReplacesTheProductNameInBothBuilds) {
  // The published labels name the other build. Only the product name is exchanged for the display
  // name, so "Open Nuvrel Staging" becomes "Open Nuvrel".
  publish({{"openLabel", "Open Nuvrel Staging"}, {"quitLabel", "Quit Nuvrel Staging"}});
  EXPECT_EQ(controller_->menuOpenItem().text(), QStringLiteral("Open Nuvrel"));
  EXPECT_EQ(controller_->quitItem().text(), QStringLiteral("Quit Nuvrel"));

  build(QStringLiteral("Nuvrel Staging"));
  revision_ = 0;
  // Here the shorter name has to grow, and the words around it, also in another language, stay as
  // published.
  publish({{"openLabel", "Open Nuvrel"}, {"quitLabel", "退出 Nuvrel"}});
  panel();
  EXPECT_EQ(controller_->brandLabel().text(), QStringLiteral("Nuvrel Staging"));
  EXPECT_EQ(controller_->menuOpenItem().text(), QStringLiteral("Open Nuvrel Staging"));
  EXPECT_EQ(child<QToolButton>(panel(), "statusBar.open").accessibleName(),
            QStringLiteral("Open Nuvrel Staging"));
  EXPECT_EQ(controller_->quitItem().text(), QStringLiteral("退出 Nuvrel Staging"));
}

TEST_F(StatusBarPopoverControllerTest, MenuPrimaryItemShowsTheTransition) {
  publish({{"statusLabels", ValueMap{{"connecting", "Verbinden"}}}});
  EXPECT_EQ(controller_->menuPrimaryItem().text(), QStringLiteral("Connect"));
  EXPECT_TRUE(controller_->menuPrimaryItem().isEnabled());
  // The native state is still disconnected after this, so the connecting label in the menu comes
  // from the pending action alone.
  controller_->menuPrimaryItem().trigger();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(controller_->menuPrimaryItem().text(), QStringLiteral("Verbinden"));
  EXPECT_FALSE(controller_->menuPrimaryItem().isEnabled());

  controller_->presentation().begin("s1");
  // This snapshot brings no statusLabels, so the text falls back to the built-in "Connecting" for
  // the native state.
  publish({{"tunnelStatus", "connecting"}, {"primaryEnabled", false}}, State::kConnecting);
  EXPECT_EQ(controller_->menuPrimaryItem().text(), QStringLiteral("Connecting"));
}

TEST_F(StatusBarPopoverControllerTest, UsageClosesThePopoverOpensTheWindowAndSendsOnce) {
  publish();
  controller_->togglePopover();
  ASSERT_TRUE(controller_->isPopoverShown());
  QTest::mouseClick(&child<QToolButton>(panel(), "statusBar.usage"), Qt::LeftButton);
  EXPECT_FALSE(controller_->isPopoverShown());
  EXPECT_EQ(opened_, 1);
  ASSERT_EQ(sent_.size(), 1u);
  // The whole map is compared, so a usage action must not carry a "value" entry.
  EXPECT_EQ(
      sent_[0],
      (ValueMap{{"session", "s1"}, {"epoch", 1}, {"revision", revision_}, {"action", "usage"}}));
}

TEST_F(StatusBarPopoverControllerTest, SelectModeStaysOpenAndDisabledUntilItsCompletion) {
  publish();
  controller_->togglePopover();
  QTest::mouseClick(&segment(1), Qt::LeftButton);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].at("value"), Value("full"));
  EXPECT_TRUE(controller_->isPopoverShown());
  EXPECT_EQ(opened_, 0);
  // The snapshot still allows all of these controls; the pending action is what disables them.
  EXPECT_FALSE(segment(0).isEnabled());
  EXPECT_FALSE(primary().isEnabled());
  EXPECT_FALSE(nodes().isEnabled());

  // A second click while pending sends nothing.
  QTest::mouseClick(&segment(0), Qt::LeftButton);
  // Calls send() past the disabled buttons, which shows that the controller itself refuses a
  // second action.
  controller_->send(QStringLiteral("manage"));
  EXPECT_EQ(sent_.size(), 1u);

  completions_[0]();
  // The completion does not clear the pending state on the spot but in a later round of the event
  // loop, so the test has to wait for it.
  EXPECT_TRUE(controller_->presentation().actionPending());
  test::runQtLoopUntil([&] { return !controller_->presentation().actionPending(); });
  EXPECT_TRUE(primary().isEnabled());
}

TEST_F(StatusBarPopoverControllerTest, CompletionAfterAnEndAndABeginIsIgnored) {
  publish();
  controller_->send(QStringLiteral("selectNode"), QStringLiteral("n2"));
  ASSERT_EQ(sent_.size(), 1u);
  // Ends the session while its action is still open and begins another, so that the stored
  // completion belongs to the past.
  controller_->presentation().end("s1");
  controller_->presentation().begin("s2");
  const std::int64_t generation = controller_->presentation().actionGeneration();
  StatusBarPopoverPresentation& p = controller_->presentation();
  ASSERT_TRUE(p.update(Value(ValueMap{{"session", "s2"},
                                      {"epoch", 0},
                                      {"revision", 0},
                                      {"tunnelStatus", "disconnected"},
                                      {"showUsage", true}})));
  // Asking for a payload starts an action: it sets the pending state and raises the generation by
  // one.
  ASSERT_TRUE(p.actionPayload("usage").has_value());
  // The old completion carries an earlier generation and must not end the new action. Events are
  // then processed twice, because its effect would come with a delay.
  completions_[0]();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(p.actionPending());
  EXPECT_EQ(p.actionGeneration(), generation + 1);
}

TEST_F(StatusBarPopoverControllerTest, TriggerTogglesAndContextPreparesTheMenu) {
  item_.activate(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(controller_->isPopoverShown());
  EXPECT_EQ(willOpen_, 1);
  const QRect shown = panel().geometry();
  // With the popover's top at 26 and the icon's bottom() at 21 the distance is 5; the limit of 8
  // leaves some room.
  EXPECT_LE(std::abs(shown.top() - item_.geometry().bottom()), 8);
  item_.activate(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(controller_->isPopoverShown());

  item_.activate(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(controller_->isPopoverShown());
  // Published while the popover is open, so the menu prepared next must already show the new
  // label.
  publish({{"primaryLabel", "Verbinden"}});
  item_.activate(QSystemTrayIcon::Context);
  EXPECT_FALSE(controller_->isPopoverShown());
  // Three triggers and one context request make four: the click that closes the popover counts as
  // well.
  EXPECT_EQ(willOpen_, 4);
  EXPECT_EQ(item_.contextMenu(), &controller_->contextMenu());
  EXPECT_EQ(controller_->menuPrimaryItem().text(), QStringLiteral("Verbinden"));

  // Other kinds of activation change nothing, not even the count.
  item_.activate(QSystemTrayIcon::MiddleClick);
  EXPECT_FALSE(controller_->isPopoverShown());
  EXPECT_EQ(willOpen_, 4);
}

TEST_F(StatusBarPopoverControllerTest, ControlClickPopsTheMenuUpBelowTheIcon) {
  // Called directly, since the icon's activation passes only a reason and no modifier keys.
  controller_->handleClick(/*controlHeld=*/true);
  EXPECT_EQ(willOpen_, 1);
  EXPECT_FALSE(controller_->isPopoverShown());
  test::runQtLoopUntil([&] { return controller_->contextMenu().isVisible(); });
  EXPECT_TRUE(controller_->trackingMenu());
  // The icon's bottomLeft() is (600, 21), so the menu opens at (600, 25).
  EXPECT_EQ(controller_->contextMenu().pos(), item_.geometry().bottomLeft() + QPoint(0, 4));
  controller_->contextMenu().hide();
  EXPECT_FALSE(controller_->trackingMenu());
}

TEST_F(StatusBarPopoverControllerTest, EscapeCloses) {
  controller_->togglePopover();
  ASSERT_TRUE(controller_->isPopoverShown());
  QTest::keyClick(&panel(), Qt::Key_Escape);
  EXPECT_FALSE(controller_->isPopoverShown());
}

TEST_F(StatusBarPopoverControllerTest, PressOnTheIconClosesWithoutReopening) {
  controller_->togglePopover();
  const QPoint onIcon = item_.geometry().center();
  // While the popup is open it receives presses made outside it, so the icon's position is
  // translated into panel coordinates.
  QTest::mousePress(&panel(), Qt::LeftButton, {}, panel().mapFromGlobal(onIcon));
  EXPECT_FALSE(controller_->isPopoverShown());
  // This is the tray's report of the same click. Without the guard it would reopen the popover
  // that the press has just closed.
  item_.activate(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(controller_->isPopoverShown());
  // The guard is spent: the next click opens again, and so does one after the guard ran out.
  item_.activate(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(controller_->isPopoverShown());
  QTest::mousePress(&panel(), Qt::LeftButton, {}, panel().mapFromGlobal(onIcon));
  // Moves the manual clock past the guard's duration, so this trigger counts as a new click.
  clock_.advance(600ms);
  item_.activate(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(controller_->isPopoverShown());
}

TEST_F(StatusBarPopoverControllerTest, AnOpenNodeListSurvivesRenders) {
  publish();
  controller_->togglePopover();
  nodes().showPopup();
  // Tracking covers the open node list as well as the context menu.
  ASSERT_TRUE(controller_->trackingMenu());
  QAbstractItemView* list = nodes().view();
  ASSERT_TRUE(list->isVisible());
  for (int i = 0; i < 3; ++i) {
    // Every round changes the usage text, so there is something new to render. The first also
    // moves the selection from "n1" to "n2", which must take effect without closing the list.
    publish({{"selectedNodeId", "n2"}, {"usageValue", QString::number(i).toStdString()}});
    EXPECT_TRUE(list->isVisible()) << i;
  }
  EXPECT_EQ(nodes().currentIndex(), 1);
  nodes().hidePopup();
  EXPECT_FALSE(controller_->trackingMenu());
}

TEST(StatusBarPopoverPosition, BelowOrAboveTheIconInsideTheScreen) {
  const QRect screen(0, 0, 1280, 800);
  const QSize size(380, 400);
  // The popover is centred under the icon: QRect gives 610 as the centre, and 610 - 190 = 420. Its
  // top is 22 + 4 = 26, a gap of 4 below the icon.
  EXPECT_EQ(StatusBarPopoverController::popoverPosition(QRect(600, 0, 22, 22), size, screen),
            QPoint(420, 26));
  // Centring would give 1260 - 190 = 1070 and run past the right edge, so x is held at 1280 - 380
  // = 900.
  EXPECT_EQ(StatusBarPopoverController::popoverPosition(QRect(1250, 0, 22, 22), size, screen),
            QPoint(900, 26));
  // Below the icon the top would be at 804, outside the screen, so the popover goes above it: 778
  // - 4 - 400 = 374.
  EXPECT_EQ(StatusBarPopoverController::popoverPosition(QRect(600, 778, 22, 22), size, screen),
            QPoint(420, 374));
}

}  // namespace
}  // namespace nuvrel::host

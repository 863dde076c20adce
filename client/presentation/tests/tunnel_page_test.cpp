/*
 * Places a TunnelPage on a test screen and checks what it shows, speaks and passes on as its state
 * changes. State reaches the page two ways: through the fakes, which tests update or push to, and
 * through TunnelPageInputs, handed over again with setInputs(). After either, pump() has to run
 * before the widgets are read. Presses travel the other way and are checked as call counts or
 * recorded modes in the fakes. Time moves only by scheduler_.advance(), so the 15 second and one
 * second rules are tested without waiting. Two plain tests check static calculations with no
 * screen.
 */
#include "client/presentation/connection/tunnel_page.h"

#include <QAccessible>
#include <QLabel>

#include "client/presentation/connection/extension_setup_prompt.h"
#include "client/presentation/tests/screen_fixture.h"
#include "testing/screens/fake_connection_holders.h"

namespace nuvrel::app {
namespace {

using std::chrono::seconds;

// The tunnel, scheduler, announcer, scope and root widget used below are inherited; this class
// adds the other fakes the page takes and finders that look widgets up by object name.
class TunnelPageTest : public test::ScreenTest {
 protected:
  // Run this before any finder that expects the page. State put into a fake beforehand is part of
  // the page's first paint, while state set afterwards tests an update, and some tests depend on
  // that difference.
  void place(TunnelPageInputs inputs = defaults()) {
    page_ = new TunnelPage(*scope_, tunnel_, control_, &setup_, &recovery_, std::move(inputs));
    layout_->addWidget(page_);
    show();
    pump();
  }
  // An ordinary account: 1 GB of 10 GB used, full mode allowed, one server. No notice, picker or
  // sign-out callback is set, so a test that needs one adds it to its own copy.
  static TunnelPageInputs defaults() {
    return TunnelPageInputs{
        .usage = view::CustomerUsage{.usedBytes = 1'000'000'000, .limitBytes = 10'000'000'000},
        .usageKnown = true,
        .fullModeAllowed = true,
        .assignedServers = {{"n1", "sg"}},
        .showUsage = true};
  }
  // The page with a stand-in node picker "test-picker" under the power button.
  void placeWithPicker() {
    // The picker has to be in the inputs before place(), because the page receives them in its
    // constructor.
    TunnelPageInputs inputs = defaults();
    auto* picker = new QPushButton(QStringLiteral("picker"));
    picker->setObjectName(QStringLiteral("test-picker"));
    inputs.nodePicker = picker;
    place(inputs);
  }
  PowerButton* power() { return find<PowerButton>("connection-power-button"); }
  QString status() { return find<QLabel>("connection-status")->text(); }
  // Hidden labels are skipped, so a label kept for reuse does not count as a message. The order is
  // that of the object tree as findChildren() walks it, not the position on screen.
  QStringList messages() {
    QStringList texts;
    for (auto* label : root_->findChildren<QLabel*>("connection-message")) {
      if (label->isVisible()) texts << label->text();
    }
    return texts;
  }
  // False both for a widget that does not exist and for one that is hidden, itself or through a
  // parent. A test that must tell these apart compares find() with nullptr instead.
  bool visible(const char* key) {
    auto* widget = find(QString::fromLatin1(key));
    return widget && widget->isVisible();
  }

  // Tests set control_.duration as the connection time the page shows, and read control_.modes for
  // the routing modes it asked for, oldest first.
  testing::FakeTunnelPageControl control_;
  testing::FakeExtensionSetup setup_;
  testing::FakeUpdateRecovery recovery_;
  // Null until place() has run.
  TunnelPage* page_ = nullptr;
};

TEST_F(TunnelPageTest, CompactBelow560AndContentAtMost640) {
  place();
  // 559 and 560 are the two sides of the limit: the page is compact at 559 and no longer at 560.
  root_->resize(559, 680);
  pump();
  EXPECT_TRUE(page_->isCompact());
  root_->resize(560, 680);
  pump();
  EXPECT_FALSE(page_->isCompact());
  // Far wider than 640, so the content only passes if it is capped and does not just follow the
  // window.
  root_->resize(1400, 800);
  pump();
  EXPECT_LE(find("centered-connection-layout")->width(), 640);
}

TEST_F(TunnelPageTest, ConnectingLocksTheModeAndShowsProgress) {
  place();
  EXPECT_EQ(power()->text(), "Connect");
  EXPECT_EQ(power()->look(), PowerButton::Look::active);
  EXPECT_TRUE(visible("connection-status-idle"));
  EXPECT_EQ(find<QLabel>("connection-duration")->text(), "Connection time --:--:--");
  EXPECT_FALSE(visible("connection-mode-locked-hint"));

  // Only the status changes here, not isBusy, so the label, the pending mark and the mode lock are
  // shown to follow from the status alone.
  tunnel_.update([](auto& s) { s.status = TunnelStatus::connecting; });
  pump();
  EXPECT_EQ(power()->text(), "Connecting…");
  EXPECT_EQ(power()->accessibleName(), "Connecting…");
  EXPECT_EQ(status(), "Connecting");
  EXPECT_TRUE(visible("connection-status-pending"));
  EXPECT_FALSE(visible("connection-status-idle"));
  EXPECT_TRUE(visible("connection-mode-locked-hint"));
  EXPECT_FALSE(find("connection-mode-ai-segment")->isEnabled());
  EXPECT_FALSE(find("connection-mode-full-segment")->isEnabled());

  // 90,061 s is 25 × 3600 + 1 × 60 + 1, hence 25:01:01. The value is set before the status so that
  // the first connected paint already has it.
  control_.duration = seconds(90'061);
  tunnel_.update([](auto& s) { s.status = TunnelStatus::connected; });
  pump();
  EXPECT_EQ(find<QLabel>("connection-duration")->text(), "Connection time 25:01:01");
  EXPECT_TRUE(visible("connection-status-connected"));
  EXPECT_TRUE(power()->ringed());
  // Changing the duration notifies nobody. The page picks it up on its own one second tick, which
  // is why the clock must advance before the label can read 25:01:02.
  control_.duration = seconds(90'062);
  scheduler_.advance(seconds(1));
  pump();
  EXPECT_EQ(find<QLabel>("connection-duration")->text(), "Connection time 25:01:02");
}

// Extension steps are used as the tracked step here; the tunnel status is left alone throughout.
TEST_F(TunnelPageTest, TakingLongerAfterFifteenSecondsOfOneStep) {
  place();
  tunnel_.update([](auto& s) { s.extensionStatus = SystemExtensionStatus::checking; });
  pump();
  // One second short of the limit, so the message must not show yet.
  scheduler_.advance(seconds(14));
  pump();
  EXPECT_FALSE(page_->takingLonger());
  // A different step restarts the 15 s.
  tunnel_.update([](auto& s) { s.extensionStatus = SystemExtensionStatus::installing; });
  pump();
  // 28 s have passed since the first step began but only 14 s in this one. A timer that was not
  // restarted would have fired by now.
  scheduler_.advance(seconds(14));
  pump();
  EXPECT_FALSE(page_->takingLonger());
  // The fifteenth second of the installing step.
  scheduler_.advance(seconds(1));
  pump();
  EXPECT_TRUE(page_->takingLonger());
  EXPECT_EQ(power()->text(), "Taking longer than expected…");
  // The accessible name carries the explanation as well, which the short text on the button leaves
  // out.
  EXPECT_EQ(power()->accessibleName(),
            "Taking longer than expected… Nuvrel is still confirming the current step. Retry "
            "stays unavailable until it finishes.");
  // The step ends: gone at once.
  tunnel_.update([](auto& s) { s.extensionStatus = SystemExtensionStatus::enabled; });
  pump();
  EXPECT_FALSE(page_->takingLonger());
  EXPECT_EQ(power()->text(), "Connect");
}

// A step that ends (or gives way to another) leaves only the current step's timer, and once
// no step is tracked none at all: the idle page arms nothing.
TEST_F(TunnelPageTest, AnEndedStepLeavesNoTimerArmed) {
  place();
  // A baseline instead of zero, so that timers unrelated to the step do not disturb the counts
  // below.
  const std::size_t before = scheduler_.pendingTimers();
  tunnel_.update([](auto& s) { s.extensionStatus = SystemExtensionStatus::checking; });
  pump();
  EXPECT_EQ(scheduler_.pendingTimers(), before + 1);
  tunnel_.update([](auto& s) { s.extensionStatus = SystemExtensionStatus::installing; });
  pump();
  // Still one more than the baseline: the installing timer took the place of the checking timer
  // and was not added to it.
  EXPECT_EQ(scheduler_.pendingTimers(), before + 1);
  tunnel_.update([](auto& s) { s.extensionStatus = SystemExtensionStatus::enabled; });
  pump();
  EXPECT_EQ(scheduler_.pendingTimers(), before);
  // 20 s is past the 15 s limit, so a timer left behind by either step would show itself here.
  scheduler_.advance(seconds(20));
  pump();
  EXPECT_FALSE(page_->takingLonger());
  EXPECT_EQ(power()->text(), "Connect");
}

TEST_F(TunnelPageTest, FailedOffersDisconnectWithoutElapsedTime) {
  place();
  // A real duration is on offer, so the dashes below prove that the failed state ignores it, not
  // that there was nothing to show.
  control_.duration = seconds(10);
  tunnel_.update([](auto& s) { s.status = TunnelStatus::failed; });
  pump();
  EXPECT_EQ(power()->text(), "Disconnect");
  EXPECT_EQ(find<QLabel>("connection-duration")->text(), "Connection time --:--:--");
  EXPECT_TRUE(visible("connection-status-idle"));
  // A failed tunnel is still taken down through disconnect; the press does not start a new
  // connect.
  QTest::mouseClick(power(), Qt::LeftButton);
  EXPECT_EQ(tunnel_.calls.count("disconnect"), 1);
}

TEST_F(TunnelPageTest, ASessionTheServiceRefusedOffersTheSignOutThatLeadsToASignIn) {
  int signOuts = 0;
  TunnelPageInputs inputs = defaults();
  inputs.onSignOut = [&signOuts] { ++signOuts; };
  // Set before place(), so the sign-out button has to be there from the first paint.
  tunnel_.update([](auto& s) { s.errorMessageKey = QStringLiteral("signInAgainDevice"); });
  place(inputs);
  EXPECT_TRUE(messages().contains("Please sign in again to secure this device."));
  ASSERT_TRUE(visible("connection-sign-out"));
  EXPECT_EQ(find<QPushButton>("connection-sign-out")->text(), "Sign out");
  QTest::mouseClick(find<QPushButton>("connection-sign-out"), Qt::LeftButton);
  EXPECT_EQ(signOuts, 1);
  // The sign-out press must reach only its callback and not start a connect as well.
  EXPECT_EQ(tunnel_.calls.count("connect"), 0);

  // Any other failure keeps the connect as the way on.
  tunnel_.update([](auto& s) { s.errorMessageKey = QStringLiteral("tunnelStartFailed"); });
  pump();
  EXPECT_FALSE(visible("connection-sign-out"));
  // Without a sign-out to offer, the message stands alone.
  tunnel_.update([](auto& s) { s.errorMessageKey = QStringLiteral("signInAgainDevice"); });
  // The error key is the same one that showed the button above, so the missing callback is the
  // only reason for it to be gone.
  inputs.onSignOut = {};
  page_->setInputs(inputs);
  pump();
  EXPECT_FALSE(visible("connection-sign-out"));
}

// The inputs carry an error notice while the tunnel has an error of its own, so the two compete
// for the first place.
TEST_F(TunnelPageTest, ErrorNoticeStandsFirstAndTheHeadingStays) {
  TunnelPageInputs inputs = defaults();
  inputs.noticeText = QStringLiteral("Notice");
  inputs.noticeIsError = true;
  // Nothing presses the action in this test; it is given so that the page has one to offer and its
  // label can be read.
  inputs.onNoticeAction = [] {};
  tunnel_.update([](auto& s) { s.errorMessageKey = QStringLiteral("tunnelStartFailed"); });
  place(inputs);
  auto* messages = find("connection-notice")->parentWidget();
  // Reads the position in the layout, since both messages could be visible and still be in the
  // wrong order.
  EXPECT_EQ(messages->layout()->itemAt(0)->widget()->objectName(), "connection-notice");
  EXPECT_TRUE(visible("assigned-servers"));
  EXPECT_EQ(find<QPushButton>("connection-notice-action")->text(), "Retry connection check");

  // A neutral notice without servers hides the heading and stands in the location area.
  inputs.noticeIsError = false;
  inputs.assignedServers.clear();
  page_->setInputs(inputs);
  pump();
  EXPECT_FALSE(visible("assigned-servers"));
  EXPECT_TRUE(visible("connection-notice"));
}

TEST_F(TunnelPageTest, RecoveryDisablesTheButtonAndShowsTheReceiptMode) {
  place();
  // The tunnel's own routing mode is left untouched, so the checked full segment can only come
  // from receiptMode.
  recovery_.push(
      {.status = view::UpdateRecoveryStatus::recovering, .receiptMode = TunnelRoutingMode::full});
  pump();
  EXPECT_FALSE(power()->isEnabled());
  EXPECT_TRUE(find<QPushButton>("connection-mode-full-segment")->isChecked());
  EXPECT_TRUE(visible("update-recovery-notice"));
  find<QPushButton>("update-recovery-cancel")->click();
  EXPECT_EQ(recovery_.calls.count("cancel"), 1);

  // The press reads the status of that moment.
  recovery_.push({.status = view::UpdateRecoveryStatus::failed});
  pump();
  find<QPushButton>("update-recovery-retry")->click();
  EXPECT_EQ(recovery_.calls.count("retry"), 1);
}

TEST_F(TunnelPageTest, ModeSelectorKeysAndLockRules) {
  TunnelPageInputs inputs = defaults();
  inputs.fullModeAllowed = false;
  place(inputs);
  auto* ai = find<QPushButton>("connection-mode-ai-segment");
  auto* full = find<QPushButton>("connection-mode-full-segment");
  EXPECT_FALSE(full->isEnabled());
  ai->setFocus();
  // Full is not allowed yet, so the key must request nothing.
  QTest::keyClick(ai, Qt::Key_Right);
  EXPECT_TRUE(control_.modes.empty()) << "Right is bound only when full is enabled";

  inputs.fullModeAllowed = true;
  page_->setInputs(inputs);
  pump();
  QTest::keyClick(ai, Qt::Key_Right);
  // Exactly one entry after two Right presses: the earlier one, made while full was disabled, left
  // nothing behind to be carried out later.
  ASSERT_EQ(control_.modes.size(), 1u);
  EXPECT_EQ(control_.modes[0], TunnelRoutingMode::full);
  // Focus moves together with the choice, so that Left can then be sent to the full segment.
  EXPECT_TRUE(full->hasFocus());
  QTest::keyClick(full, Qt::Key_Left);
  EXPECT_EQ(control_.modes.back(), TunnelRoutingMode::ai);

  // Signed out: full is offered through the sign-in action.
  inputs.fullModeAllowed = false;
  inputs.signedOut = true;
  page_->setInputs(inputs);
  pump();
  EXPECT_TRUE(full->isEnabled());
  EXPECT_FALSE(page_->prompt()->promptEnabled());
}

// With 960 as the second argument the width grows with the scale, 280 to 360, and stops at 520.
// With little room that room decides: 400 gives 368, 32 less, when the third argument is true, and
// 300 gives 236, 64 less, when it is false, even below the usual 280.
TEST(ConnectionModeSelectorWidth, FollowsTextScaleClamped) {
  EXPECT_EQ(ConnectionModeSelector::widthFor(1.0, 960, false), 280);
  EXPECT_EQ(ConnectionModeSelector::widthFor(2.0, 960, false), 360);
  EXPECT_EQ(ConnectionModeSelector::widthFor(5.0, 960, false), 520);
  EXPECT_EQ(ConnectionModeSelector::widthFor(5.0, 400, true), 368);
  EXPECT_EQ(ConnectionModeSelector::widthFor(1.0, 300, false), 236);
}

// Hours run past 24 without turning into days, and each part has at least two digits. 3599 s is
// one second short of an hour, so both minutes and seconds stand at 59.
TEST(TunnelPageDuration, FormatsHoursUnwrapped) {
  EXPECT_EQ(TunnelPage::formatDuration(seconds(90'061)), "25:01:01");
  EXPECT_EQ(TunnelPage::formatDuration(seconds(0)), "00:00:00");
  EXPECT_EQ(TunnelPage::formatDuration(seconds(3599)), "00:59:59");
}

TEST_F(TunnelPageTest, TabReachesPowerSegmentsAndPicker) {
  placeWithPicker();
  power()->setFocus();
  std::vector<QString> reached;
  // More Tab presses than there are controls to find, since only reachability matters here. Each
  // name is noted before the key is sent, so the power button itself counts as reached.
  for (int i = 0; i < 8; ++i) {
    reached.push_back(QApplication::focusWidget()->objectName());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  for (const char* key : {"connection-power-button", "connection-mode-ai-segment",
                          "connection-mode-full-segment", "test-picker"}) {
    EXPECT_NE(std::find(reached.begin(), reached.end(), QString::fromLatin1(key)), reached.end())
        << key;
  }
}

TEST_F(TunnelPageTest, TabGoesPowerThenNodeThenModes) {
  placeWithPicker();
  power()->setFocus();
  // Unlike the test above, this one pins the exact sequence, so a control slipped in between these
  // four would fail it.
  QStringList reached{QApplication::focusWidget()->objectName()};
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(reached, (QStringList{"connection-power-button", "test-picker",
                                  "connection-mode-ai-segment", "connection-mode-full-segment"}));
}

TEST_F(TunnelPageTest, ThePowerButtonKeepsTheFocusWhileBusyAndSpeaksTheStatus) {
  placeWithPicker();
  power()->setFocus();
  QTest::keyClick(power(), Qt::Key_Return);
  EXPECT_EQ(tunnel_.calls.count("connect"), 1) << "Enter presses the power button";
  // Taken after the first paint and the press, so that only the status changes below are counted.
  const int spoken = announcer_->announcementCount();

  // The fake only counts the connect call, so the test has to play the tunnel's answer itself.
  tunnel_.update([](auto& s) {
    s.status = TunnelStatus::connecting;
    s.isBusy = true;
  });
  pump();
  EXPECT_EQ(QApplication::focusWidget(), power()) << "not handed on to the node picker";
  EXPECT_EQ(announcer_->lastAnnouncement(), "Connecting");
  QTest::keyClick(power(), Qt::Key_Space);
  QTest::keyClick(power(), Qt::Key_Return);
  EXPECT_EQ(tunnel_.calls.count("connect"), 1) << "a busy button takes no press";
  EXPECT_EQ(tunnel_.calls.count("disconnect"), 0);
  // Asks for the interface an assistive tool would get, because the busy state has to be readable
  // there and not just in the button's look.
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(power());
  EXPECT_TRUE(face->state().busy);
  EXPECT_EQ(face->text(QAccessible::Name), "Connecting…");

  tunnel_.update([](auto& s) {
    s.status = TunnelStatus::connected;
    s.isBusy = false;
  });
  pump();
  EXPECT_EQ(QApplication::focusWidget(), power());
  EXPECT_EQ(announcer_->lastAnnouncement(), "Connected");
  QTest::keyClick(power(), Qt::Key_Space);
  EXPECT_EQ(tunnel_.calls.count("disconnect"), 1) << "Space presses it once it can act";

  tunnel_.update([](auto& s) { s.status = TunnelStatus::disconnected; });
  pump();
  EXPECT_EQ(announcer_->lastAnnouncement(), "Disconnected");
  // One announcement each for Connecting, Connected and Disconnected. The isBusy changes that came
  // along with them add none.
  EXPECT_EQ(announcer_->announcementCount(), spoken + 3);

  // The mode change is spoken with the segment's name.
  tunnel_.update([](auto& s) { s.routingMode = TunnelRoutingMode::full; });
  pump();
  EXPECT_EQ(announcer_->lastAnnouncement(), "All traffic");
}

// Usage, extension and tunnel problems are all present at once, since their order shows only when
// no message is missing.
TEST_F(TunnelPageTest, MessagesInOrder) {
  TunnelPageInputs inputs = defaults();
  // Used and limit are both 10, which leaves 0 remaining.
  inputs.usage = view::CustomerUsage{.usedBytes = 10,
                                     .remainingBytes = 0,
                                     .limitBytes = 10,
                                     .state = view::CustomerUsageState::exhausted};
  tunnel_.update([](auto& s) {
    s.accessAvailable = false;
    s.extensionStatus = SystemExtensionStatus::denied;
    s.extensionMessageKey = QStringLiteral("approveExtension");
    s.errorMessageKey = QStringLiteral("tunnelStartFailedCode");
    s.errorMessageParameter = QStringLiteral("E42");
  });
  place(inputs);
  // The error parameter E42 appears in brackets after the text of its message.
  EXPECT_EQ(
      messages(),
      (QStringList{"Account usage limit reached", "Approve Nuvrel in System Settings.",
                   "Extension approval was not completed.", "Unable to start the tunnel. [E42]"}));
  EXPECT_TRUE(visible("check-extension-status"));
  EXPECT_TRUE(visible("extension-approval-hint"));
  find<QPushButton>("check-extension-status")->click();
  EXPECT_EQ(tunnel_.calls.count("refreshExtensionStatus"), 1);

  // Mode full: no manage-routing button.
  tunnel_.update([](auto& s) { s.routingMode = TunnelRoutingMode::full; });
  pump();
  // Null means the button is not built at all in full mode, whereas a hidden one would still be
  // found. The usage display must survive the same change.
  EXPECT_EQ(find("manage-routing-button"), nullptr);
  EXPECT_NE(find("connection-account-usage"), nullptr);
}

TEST_F(TunnelPageTest, LiveRegionsSpeakOnlyWhenTheirTextChanges) {
  TunnelPageInputs inputs = defaults();
  inputs.noticeText = QStringLiteral("Updating account and connection details…");
  inputs.noticeInProgress = true;
  place(inputs);
  // The first paint may speak more than the notice, so later counts are relative to this one.
  const int spoken = announcer_->announcementCount();
  EXPECT_GE(spoken, 1);
  EXPECT_EQ(announcer_->lastAnnouncement(), *inputs.noticeText);
  // Repaints from new holder states repeat nothing.
  tunnel_.update([](auto& s) { s.isBusy = true; });
  tunnel_.update([](auto& s) { s.isBusy = false; });
  pump();
  EXPECT_EQ(announcer_->announcementCount(), spoken);

  inputs.noticeText = QStringLiteral("Checking for secure sign-out…");
  page_->setInputs(inputs);
  pump();
  EXPECT_EQ(announcer_->announcementCount(), spoken + 1);
  EXPECT_EQ(announcer_->lastAnnouncement(), *inputs.noticeText);
  // A notice without progress is not a live region.
  inputs.noticeInProgress = false;
  inputs.noticeText = QStringLiteral("Sign in again");
  page_->setInputs(inputs);
  pump();
  EXPECT_EQ(announcer_->announcementCount(), spoken + 1);

  // The same state twice must give one announcement, so the count rises by one and not by two.
  recovery_.push({.status = view::UpdateRecoveryStatus::recovering});
  recovery_.push({.status = view::UpdateRecoveryStatus::recovering});
  pump();
  EXPECT_EQ(announcer_->announcementCount(), spoken + 2);
  EXPECT_EQ(announcer_->lastAnnouncement(),
            scope_->appStrings().ui(MessageId::updateRecoveryRestoring));
  recovery_.push({.status = view::UpdateRecoveryStatus::failed});
  pump();
  EXPECT_EQ(announcer_->announcementCount(), spoken + 3);
}

}  // namespace
}  // namespace nuvrel::app

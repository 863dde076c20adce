/*
 * Exercises the settings content both as a page and inside its bottom sheet, from holder state
 * through to visible rows, dialogs and recorded calls. Fakes feed the content through one inputs
 * bundle; tests push states into them, click the widgets and then read counters or recorded
 * billing phases. Routing opens as a sheet of its own from the page but replaces the content in
 * the bottom sheet, so back, dismissal and focus are checked separately there. Later tests cover
 * the update control, the real update holder over a scripted channel, and the width rules for
 * language segments.
 */
#include <QPushButton>

#include "client/presentation/settings/settings_sheet.h"
#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/controls.h"
#include "client/update/app_update_cubit.h"
#include "embedder/binary_messenger.h"
#include "testing/screens/fake_account.h"
#include "testing/screens/fake_routing.h"
#include "testing/support/fake_host.h"

namespace nuvrel::app::test {
namespace {

using view::ActivationState;

class SettingsTest : public ScreenTest {
 protected:
  // The bundle points at this fixture's members, so it must not outlive the test. Both callbacks
  // finish at once: sign-out only counts, and a legal link answers with the value openAnswer_ has
  // at the time of the click.
  SettingsInputs inputs() {
    SettingsInputs in;
    in.lifecycle = &lifecycle_;
    in.account = &account_;
    in.startSecureSignOut = [this] {
      ++signOuts_;
      return Future<void>::ready();
    };
    in.appUpdates = &updates_;
    in.routingCatalog = &routing_;
    in.legalLinks = links_;
    in.openLegalDocument = [this](const QUrl&) { return Future<bool>::ready(openAnswer_); };
    return in;
  }
  // Adds to the layout without removing earlier content. A test that calls this again must delete
  // the old content first, or lookups by name may find the widget of the earlier one.
  SettingsContent* make(bool embedded = true) {
    content_ = new SettingsContent(*scope_, inputs(), embedded, root_.get());
    layout_->addWidget(content_);
    show();
    pump();
    return content_;
  }
  QPushButton* button(const char* key) { return find<QPushButton>(QString::fromLatin1(key)); }

  testing::FakeLifecycle lifecycle_{view::LifecycleState{.loaded = true}};
  testing::FakeAccount account_;
  testing::FakeAppUpdates updates_{
      view::AppUpdateState{.status = {.available = true},
                           .buildInfo = AppBuildInfo{QStringLiteral("1.4.0"), QStringLiteral("140"),
                                                     QStringLiteral("production")},
                           .restored = true,
                           .lastResult = AppUpdateCheckResult{}}};
  testing::FakeSheetCatalog routing_;
  LegalLinks links_{QStringLiteral("https://nuvrel.example/terms"),
                    QStringLiteral("https://nuvrel.example/privacy")};
  bool openAnswer_ = true;
  int signOuts_ = 0;
  SettingsContent* content_ = nullptr;
};

TEST_F(SettingsTest, AccountStatusFollowsTheHolders) {
  struct Row {
    const char* name;
    ActivationState activation;
    view::StartupSafetyStatus startup;
    view::SecureSignOutStatus signOut;
    SettingsAccountStatus expected;
  } rows[] = {
      {"signed out",
       {},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::signedOut},
      {"busy signing in",
       {.busy = true},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::loading},
      {"starting",
       {.signedIn = true},
       view::StartupSafetyStatus::checking,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::loading},
      {"signing out",
       {.signedIn = true},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::pending,
       SettingsAccountStatus::loading},
      {"signed in",
       {.signedIn = true, .busy = true},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::signedIn},
      {"restore failed",
       {.restoreSessionFailed = true},
       view::StartupSafetyStatus::ready,
       view::SecureSignOutStatus::idle,
       SettingsAccountStatus::restoreFailed},
  };
  make();
  // One content widget lives through all rows, so each row also tests the change from the row
  // before it. Every row sets all three holders, leaving nothing over. Being busy means loading
  // only while signed out; once signed in, the startup check and a pending sign-out are what cause
  // loading.
  for (const Row& row : rows) {
    activation_.push(row.activation);
    startup_.push({row.startup});
    signOut_.push({row.signOut});
    // Read without a pump: the status must follow the holders directly, not wait for a rebuild.
    EXPECT_EQ(content_->accountStatus(), row.expected) << row.name;
  }
}

TEST_F(SettingsTest, WithoutHoldersOnlyWhatIsInScopeIsShown) {
  // A scope with the sign-in holder absent and no lifecycle: "Not signed in", no General card.
  ViewScope bare(ViewScopeHolders{}, scheduler_, [] { return QDateTime::currentDateTimeUtc(); });
  SettingsInputs in;
  // The content has no parent and is never shown, so its children are searched directly instead of
  // through the root.
  SettingsContent content(bare, in, true);
  EXPECT_EQ(content.accountStatus(), SettingsAccountStatus::signedOut);
  EXPECT_EQ(content.findChild<QWidget*>("settings-general-card"), nullptr);
  EXPECT_EQ(content.findChild<QWidget*>("settings-sign-out"), nullptr);
}

TEST_F(SettingsTest, AFailedTrafficSaveKeepsTheOldValueWithTheErrorText) {
  make();
  lifecycle_.failSaves = true;
  // The switch flips on the click itself, so the check after the pump proves that a failed save
  // puts it back.
  find<ToggleSwitch>("settings-status-bar-traffic")->click();
  pump();
  EXPECT_FALSE(find<ToggleSwitch>("settings-status-bar-traffic")->isChecked());
  EXPECT_EQ(find<QLabel>("settings-status-bar-traffic-error")->text(),
            QStringLiteral("Unable to save this lifecycle setting."));
  lifecycle_.failSaves = false;
  // The same click after a failure must both store the value and remove the error label, not
  // merely empty it.
  find<ToggleSwitch>("settings-status-bar-traffic")->click();
  pump();
  EXPECT_TRUE(find<ToggleSwitch>("settings-status-bar-traffic")->isChecked());
  EXPECT_EQ(find<QLabel>("settings-status-bar-traffic-error"), nullptr);
}

TEST_F(SettingsTest, LegalLinksAreShownOnlyWhenTheyParseAndAFailedOpeningSaysSo) {
  const QString base = QStringLiteral("https://nuvrel.example/");
  // Pads the link to exactly kMaxLinkLength characters. With a base of 23 characters, the filler
  // is the limit less 23, so this one is accepted and the same link with one more letter is
  // refused.
  const QString longest = base + QString(LegalLinks::kMaxLinkLength - base.size(), 'a');
  struct Row {
    QString link;
    bool shown;
  } rows[] = {{QStringLiteral("http://nuvrel.example/p"), false},
              {QStringLiteral("https://me@nuvrel.example/p"), false},
              {QStringLiteral("https://nuvrel.example:8443/p"), false},
              {longest, true},
              {longest + 'a', false}};
  for (const Row& row : rows) {
    // The terms link is empty, so only the privacy link under test decides whether its button
    // exists. The rejected rows differ in scheme, user part, port or length.
    LegalLinksCard card(*scope_, LegalLinks{QString(), row.link}, {});
    EXPECT_EQ(card.findChild<QPushButton*>("about-privacy-policy") != nullptr, row.shown)
        << row.link.left(40).toStdString();
  }
  // The callback reads this flag when clicked, so it is enough to set it before the button is
  // pressed.
  openAnswer_ = false;
  make();
  button("about-terms-of-service")->click();
  pump();
  EXPECT_TRUE(find<QLabel>("legal-document-open-failed")->isVisible());
  openAnswer_ = true;
  content_->deleteLater();
  pump();
}

TEST_F(SettingsTest, SignOutReChecksAfterTheDialog) {
  activation_.push({.signedIn = true});
  make();
  button("settings-sign-out")->click();
  pump();
  // The sign-out became blocked while the dialog was open.
  device_.update([](view::DeviceState& s) { s.isLoading = true; });
  // Confirming is not enough by itself: the block is looked at again after the answer, so the
  // counter stays at 0. Once loading ends, a fresh click and confirmation bring it to 1.
  button("confirmation-dialog-confirm")->click();
  pump();
  EXPECT_EQ(signOuts_, 0);
  device_.update([](view::DeviceState& s) { s.isLoading = false; });
  pump();
  button("settings-sign-out")->click();
  pump();
  button("confirmation-dialog-confirm")->click();
  pump();
  EXPECT_EQ(signOuts_, 1);
}

TEST_F(SettingsTest, OnlyTheBottomSheetRecordsBillingPhasesAndSignOutClosesIt) {
  activation_.push({.signedIn = true});
  make(true);
  // The page content has been built and shown by now, so an empty list proves that it records no
  // opening. The same holders are used next by the bottom sheet, which does.
  EXPECT_TRUE(account_.phases.isEmpty());
  content_->deleteLater();
  pump();
  showSettingsBottomSheet(*scope_, inputs());
  pump();
  EXPECT_EQ(account_.phases, QStringList{"settingsOpened"});
  ASSERT_TRUE(find<QWidget>("settings-bottom-sheet"));
  button("settings-sign-out")->click();
  pump();
  button("confirmation-dialog-confirm")->click();
  pump();
  EXPECT_EQ(signOuts_, 1);
  EXPECT_EQ(host_->depth(), 0);
  // Confirming the sign-out closes the sheet without another click, and that closing is recorded
  // exactly once.
  EXPECT_EQ(account_.phases, (QStringList{"settingsOpened", "settingsClosed"}));
}

TEST_F(SettingsTest, WithoutALanguageHolderTheGeneralCardKeepsTheTrafficRowAlone) {
  make();
  EXPECT_EQ(find<QWidget>("settings-language-row"), nullptr);
  EXPECT_TRUE(find<QWidget>("settings-general-card"));
}

TEST_F(SettingsTest, DiagnosticsSlotsHoldTheTilesTheFactoriesMake) {
  make();
  EXPECT_EQ(find<QWidget>("settings-diagnostics-check-slot"), nullptr);
  // Deleted at once, not deferred, so the name lookups below cannot reach the first content.
  // QObject deletion also takes it out of the layout.
  delete content_;
  SettingsInputs in = inputs();
  // A slot exists only when its factory is given. The tile is created with the parent passed in,
  // which is how the slot comes to own it and how findChild reaches it.
  in.connectionCheckTile = [](QWidget* parent) {
    auto* tile = new QPushButton(QStringLiteral("check"), parent);
    tile->setObjectName(QStringLiteral("check-tile"));
    return tile;
  };
  in.diagnosticsExportTile = [](QWidget* parent, std::function<void()> beforeExport) {
    auto* tile = new QPushButton(QStringLiteral("export"), parent);
    tile->setObjectName(QStringLiteral("export-tile"));
    // The tile decides when the callback runs. Here that is on the click, so the snapshot phase
    // appears only after the button is pressed.
    QObject::connect(tile, &QPushButton::clicked, tile, beforeExport);
    return tile;
  };
  content_ = new SettingsContent(*scope_, in, true, root_.get());
  layout_->addWidget(content_);
  pump();
  auto* check = find<QWidget>("settings-diagnostics-check-slot");
  auto* exporter = find<QWidget>("settings-diagnostics-export-slot");
  ASSERT_TRUE(check && exporter);
  EXPECT_TRUE(check->findChild<QPushButton*>(QStringLiteral("check-tile")));
  EXPECT_TRUE(exporter->findChild<QPushButton*>(QStringLiteral("export-tile")));
  // The slots may have different parents, so both positions are mapped to the root before they are
  // compared. The check slot must be the higher one.
  EXPECT_LT(check->mapTo(root_.get(), QPoint()).y(), exporter->mapTo(root_.get(), QPoint()).y());
  // The export records the billing snapshot first.
  button("export-tile")->click();
  EXPECT_EQ(account_.phases, QStringList{"snapshot"});
}

TEST_F(SettingsTest, TheSupportTilesOutliveRebuilds) {
  int made = 0;
  SettingsInputs in = inputs();
  // Counts factory calls. A rebuild that made the tile again would raise this to 2 even if the new
  // one looked the same.
  in.diagnosticsExportTile = [&made](QWidget* parent, std::function<void()>) {
    ++made;
    auto* tile = new QPushButton(QStringLiteral("export"), parent);
    tile->setObjectName(QStringLiteral("export-tile"));
    return tile;
  };
  content_ = new SettingsContent(*scope_, in, true, root_.get());
  layout_->addWidget(content_);
  show();
  pump();
  // QPointer turns null when its object is destroyed, so the later check detects a deleted tile
  // instead of reading a dangling pointer.
  QPointer<QPushButton> tile = button("export-tile");
  ASSERT_TRUE(tile);
  // An export would be running in the tile while the holders change under the screen.
  activation_.push({.signedIn = true});
  lifecycle_.update([](view::LifecycleState& s) { s.saving = true; });
  device_.update([](view::DeviceState& s) { s.isLoading = true; });
  // A language change affects text across the screen, which makes it the broadest of the four
  // changes here. The tile must survive it while the labels around it are renewed.
  scope_->setLocale(AppLocale::traditionalChinese);
  pump();
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(tile);
  EXPECT_EQ(button("export-tile"), tile.data());
  EXPECT_TRUE(tile->isVisible());
  EXPECT_EQ(find<QLabel>("settings-installed-version")->text(),
            QStringLiteral("Nuvrel · 1.4.0 (140)"));
}

TEST_F(SettingsTest, TheRoutingRowOpensItsOwnSheetOnThePage) {
  make(true);
  button("settings-routing-row")->click();
  pump();
  // The routing sheet is the only one open, since the settings are on the page itself. It
  // therefore has a close button and no way back.
  EXPECT_EQ(host_->depth(), 1);
  EXPECT_TRUE(find<QWidget>("close-routing-sheet"));
  EXPECT_EQ(find<QWidget>("settings-back"), nullptr);
}

TEST_F(SettingsTest, InTheBottomSheetRoutingReplacesTheContentAndBackReturns) {
  showSettingsBottomSheet(*scope_, inputs());
  show();
  pump();
  auto* sheet = find<SettingsBottomSheet>("settings-bottom-sheet");
  ASSERT_TRUE(sheet);
  button("settings-routing-row")->click();
  pump();
  EXPECT_TRUE(sheet->routingShown());
  EXPECT_FALSE(sheet->content()->isVisible());
  auto* routing = find<RoutingManagementSheet>("routing-management-sheet");
  ASSERT_TRUE(routing && routing->isVisible());
  // Signed out with a sign-in holder in scope: the choice can only be looked at.
  EXPECT_EQ(find<QWidget>("save-routing-sheet")->isVisibleTo(routing), false);
  EXPECT_EQ(find<QWidget>("close-routing-sheet"), nullptr);
  find<QToolButton>("settings-back")->click();
  pump();
  // Going back destroys the routing view but leaves the same bottom sheet open, so the depth stays
  // at 1 throughout.
  EXPECT_EQ(host_->depth(), 1);
  EXPECT_FALSE(sheet->routingShown());
  EXPECT_TRUE(sheet->content()->isVisible());
  EXPECT_EQ(find<RoutingManagementSheet>("routing-management-sheet"), nullptr);
  // The focus returns to the row that opened routing, so a keyboard user continues from the same
  // place.
  EXPECT_EQ(QApplication::focusWidget(), find<QWidget>("settings-routing-row"));
  // Escape in the routing sheet goes back too, the sheet staying open.
  button("settings-routing-row")->click();
  pump();
  // Sent to whichever widget has the focus after opening, as a real key press would be, so the
  // sheet must have taken the focus into itself.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  pump();
  EXPECT_FALSE(sheet->routingShown());
  EXPECT_EQ(host_->depth(), 1);
  // Neither trip to routing and back counts as closing the settings; otherwise settingsClosed
  // would be in the list.
  EXPECT_EQ(account_.phases, QStringList{"settingsOpened"});
}

// The bottom sheet showing routing, signed in, over a loaded catalogue.
class SettingsRoutingDismissTest : public SettingsTest {
 protected:
  enum class Gesture { barrier, drag };

  SettingsBottomSheet* openRouting() {
    // Signing in comes first because a signed-out user could only look at the choices. The pushed
    // state has youtube on offer but not enabled, so a single tap on it makes the draft dirty.
    activation_.push({.signedIn = true});
    routing_.push({.card = {.entries = {{"youtube", "YouTube", false}}, .hasCatalog = true}});
    showSettingsBottomSheet(*scope_, inputs());
    show();
    pump();
    auto* sheet = find<SettingsBottomSheet>("settings-bottom-sheet");
    button("settings-routing-row")->click();
    pump();
    return sheet;
  }
  void perform(Gesture gesture, SettingsBottomSheet* sheet) {
    if (gesture == Gesture::barrier) {
      // More than one barrier can exist under the host; the last one found is clicked. The point
      // lies near the corner, away from the content.
      const auto barriers = host_->findChildren<QWidget*>(QStringLiteral("sheet-barrier"));
      QTest::mouseClick(barriers.back(), Qt::LeftButton, {}, QPoint(5, 5));
    } else {
      // Half the sheet's height is the pull used for a dismissal. For a sheet 600 high, the
      // pointer goes from y = 8 to y = 308.
      const int distance = sheet->height() / 2;
      QTest::mousePress(sheet, Qt::LeftButton, {}, QPoint(40, 8));
      // The move event is built by hand so that it carries the left button as held, which is what
      // makes it part of a drag. Its global position is mapped from the sheet to agree with the
      // local one.
      QMouseEvent move(QEvent::MouseMove, QPointF(40, 8 + distance),
                       sheet->mapToGlobal(QPointF(40, 8 + distance)), Qt::LeftButton,
                       Qt::LeftButton, {});
      QApplication::sendEvent(sheet, &move);
      QTest::mouseRelease(sheet, Qt::LeftButton, {}, QPoint(40, 8 + distance));
    }
    pump();
  }
};

TEST_F(SettingsRoutingDismissTest, ATapOutsideOrADragKeepsADirtyDraftUntilDiscarded) {
  for (const Gesture gesture : {Gesture::barrier, Gesture::drag}) {
    SCOPED_TRACE(gesture == Gesture::barrier ? "barrier" : "drag");
    // The second gesture runs in the same fixture. Without clearing, its final check would see the
    // phases of the first one as well.
    account_.phases.clear();
    SettingsBottomSheet* sheet = openRouting();
    ASSERT_TRUE(sheet && sheet->routingShown());
    const QRect before = host_->contentGeometry(sheet);
    find<QAbstractButton>("pack-youtube")->click();
    pump();
    ASSERT_TRUE(sheet->routingSheet()->dirty());

    perform(gesture, sheet);
    ASSERT_NE(find("discard-routing-changes"), nullptr);
    button(ConfirmDialog::kCancelName)->click();
    pump();
    EXPECT_EQ(host_->depth(), 1);
    // After a cancelled drag the sheet must be back where it started, not left at the point where
    // the pointer was released.
    EXPECT_EQ(host_->contentGeometry(sheet), before);
    ASSERT_TRUE(sheet->routingShown());
    EXPECT_TRUE(sheet->routingSheet()->draft().contains("youtube"));

    // The same gesture is repeated to show that cancelling leaves the guard in force: the question
    // is asked again, and this time the draft is discarded and nothing is saved.
    perform(gesture, sheet);
    ASSERT_NE(find("discard-routing-changes"), nullptr);
    button(ConfirmDialog::kConfirmName)->click();
    pump();
    EXPECT_EQ(host_->depth(), 0);
    EXPECT_TRUE(routing_.saved.empty());
    EXPECT_EQ(account_.phases, (QStringList{"settingsOpened", "settingsClosed"}));
  }
}

TEST_F(SettingsRoutingDismissTest, ACleanDraftClosesTheSheetAtOnce) {
  for (const Gesture gesture : {Gesture::barrier, Gesture::drag}) {
    SCOPED_TRACE(gesture == Gesture::barrier ? "barrier" : "drag");
    SettingsBottomSheet* sheet = openRouting();
    ASSERT_TRUE(sheet && sheet->routingShown());
    perform(gesture, sheet);
    // With no change to lose, both gestures close the whole bottom sheet, not just the routing
    // view inside it.
    EXPECT_EQ(find("discard-routing-changes"), nullptr);
    EXPECT_EQ(host_->depth(), 0);
  }
}

TEST_F(SettingsTest, WithoutARoutingOrUpdateHolderTheirRowsAreLeftOut) {
  SettingsInputs in = inputs();
  // Cleared on a copy of the bundle, so the fakes still exist and can show that they were not
  // called.
  in.routingCatalog = nullptr;
  in.appUpdates = nullptr;
  content_ = new SettingsContent(*scope_, in, true, root_.get());
  EXPECT_EQ(content_->findChild<QWidget*>("settings-routing-row"), nullptr);
  EXPECT_EQ(content_->findChild<QWidget*>("settings-app-update-row"), nullptr);
  EXPECT_EQ(content_->findChild<QWidget*>("legal-links-card"), nullptr);
  EXPECT_EQ(updates_.calls.count("checkOnSettingsEntry"), 0);
}

TEST_F(SettingsTest, TheStatusRefreshRunsEveryTwoSecondsOnlyWhileInFront) {
  make(true);
  EXPECT_EQ(updates_.calls.count("checkOnSettingsEntry"), 1);
  // Stops one millisecond short of the interval and then completes it, so the test fails for a
  // shorter period and for a refresh made on entry. The entry check is a separate call, made once.
  scheduler_.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(updates_.calls.count("refreshStatus"), 0);
  scheduler_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(updates_.calls.count("refreshStatus"), 1);
  button("settings-routing-row")->click();  // a sheet now covers the page
  pump();
  // Four seconds would allow two more refreshes, but the count stays at 1 while the sheet is in
  // front.
  scheduler_.advance(std::chrono::seconds(4));
  EXPECT_EQ(updates_.calls.count("refreshStatus"), 1);
  // Closes the routing sheet, the topmost one, after which two seconds bring exactly one refresh.
  host_->close(host_->top());
  pump();
  scheduler_.advance(std::chrono::seconds(2));
  EXPECT_EQ(updates_.calls.count("refreshStatus"), 2);
  // Deleting the content must end the timer too; a tick after this would act on a destroyed
  // widget.
  delete content_;
  scheduler_.advance(std::chrono::seconds(4));
  EXPECT_EQ(updates_.calls.count("refreshStatus"), 2);
  EXPECT_EQ(updates_.calls.count("checkOnSettingsEntry"), 1);
}

TEST(AppUpdateControlTest, FirstMatchWins) {
  using O = AppUpdateCheckOutcome;
  using L = AppUpdateLifecycle;
  // The lifecycle is idle unless given, so rows that are about the outcome are not decided by a
  // download stage.
  auto result = [](O outcome, L lifecycle = L::idle) {
    return AppUpdateCheckResult{
        .outcome = outcome, .version = QStringLiteral("1.5.0"), .lifecycle = lifecycle};
  };
  struct Row {
    const char* name;
    view::AppUpdateState state;
    AppUpdateControl expected;
  } rows[] = {
      {"busy over anything",
       {.status = {.lifecycle = L::readyToInstall}, .busy = true},
       AppUpdateControl::checking},
      {"status downloading",
       {.status = {.lifecycle = L::downloading}},
       AppUpdateControl::downloading},
      {"the result's lifecycle without the status's",
       {.lastResult = result(O::updateAvailable, L::readyToInstall)},
       AppUpdateControl::readyToInstall},
      {"the status's lifecycle first",
       {.status = {.lifecycle = L::idle}, .lastResult = result(O::updateAvailable, L::downloading)},
       AppUpdateControl::available},
      {"reminded later", {.lastResult = result(O::remindedLater)}, AppUpdateControl::available},
      {"skipped", {.lastResult = result(O::skipped)}, AppUpdateControl::skipped},
      {"up to date", {.lastResult = result(O::upToDate)}, AppUpdateControl::checkAgain},
      {"never checked", {}, AppUpdateControl::checkAgain},
  };
  // Rows are judged by precedence. Busy beats a ready install. After that a lifecycle in the
  // status is used, even an explicit idle, which hides the result's downloading. Only when the
  // status has none does the result's lifecycle count, and the outcome is looked at last.
  for (const Row& row : rows) EXPECT_EQ(appUpdateControl(row.state), row.expected) << row.name;
}

TEST_F(SettingsTest, TheUpdateControlShowsItsStateAndRunsItsAction) {
  make();
  auto text = [this](const char* key) { return find<QAbstractButton>(key)->text(); };
  // Replaces the whole result, so nothing from an earlier step remains in it, and pumps because
  // the control is made again under another object name for some states.
  auto setResult = [this](AppUpdateCheckOutcome outcome, bool available) {
    updates_.update([&](view::AppUpdateState& s) {
      s.status.available = available;
      s.lastResult = AppUpdateCheckResult{.outcome = outcome, .version = QStringLiteral("1.5.0")};
    });
    pump();
  };
  setResult(AppUpdateCheckOutcome::upToDate, true);
  EXPECT_EQ(text("app-update-check-again"), QStringLiteral("Up to date"));
  EXPECT_TRUE(find<QWidget>("app-update-check-again")->isEnabled());
  // A keyboard user keeps the focus on the control as it is made again.
  find<QWidget>("app-update-check-again")->setFocus();
  setResult(AppUpdateCheckOutcome::upToDate, true);
  EXPECT_EQ(QApplication::focusWidget(), find<QWidget>("app-update-check-again"));
  // The button stays in place but is disabled: an unavailable updater changes whether a check can
  // be run, not which control is shown.
  setResult(AppUpdateCheckOutcome::upToDate, false);
  EXPECT_FALSE(find<QWidget>("app-update-check-again")->isEnabled());
  updates_.update([](view::AppUpdateState& s) {
    // With no result left, the control falls back to offering a check, and the error appears in a
    // label of its own beside it.
    s.lastResult.reset();
    s.errorMessageId = QStringLiteral("updateCheckFailed");
  });
  pump();
  EXPECT_EQ(text("app-update-check-again"), QStringLiteral("Check again"));
  EXPECT_EQ(find<QLabel>("settings-app-update-error")->text(),
            QStringLiteral("Unable to check for a secure update."));
  setResult(AppUpdateCheckOutcome::skipped, true);
  EXPECT_EQ(text("app-update-recheck-skipped"), QStringLiteral("Skipped version 1.5.0"));
  find<QAbstractButton>("app-update-recheck-skipped")->click();
  // The state is set by hand because the fake only counts the call. The available state offers two
  // buttons, so both are clicked before the counts are read.
  setResult(AppUpdateCheckOutcome::updateAvailable, true);
  ASSERT_TRUE(find<QWidget>("app-update-available"));
  find<QAbstractButton>("app-update-now")->click();
  find<QAbstractButton>("app-update-check-again")->click();
  // Each button must reach its own method exactly once; a wrong connection would show as 0 in one
  // count or 2 in another.
  EXPECT_EQ(updates_.calls.count("recheckSkippedVersion"), 1);
  EXPECT_EQ(updates_.calls.count("beginUpdate"), 1);
  EXPECT_EQ(updates_.calls.count("probeForUpdates"), 1);
  updates_.update(
      [](view::AppUpdateState& s) { s.status.lifecycle = AppUpdateLifecycle::readyToInstall; });
  pump();
  EXPECT_EQ(find<QWidget>("app-update-ready-to-install")->toolTip(),
            QStringLiteral("Downloaded — installs safely when Nuvrel quits"));
}

TEST_F(SettingsTest, InstalledVersionNamesTheChannelOrSaysWhyItIsMissing) {
  const AppLocalizations en = AppLocalizationsEn();
  const AppBuildInfo staging{QStringLiteral("1.4.0"), QStringLiteral("140"),
                             QStringLiteral("staging")};
  // Build information alone is enough for a version text, and a channel other than production is
  // named in it. Without it, restored separates a version that could not be had from one still
  // being looked up.
  EXPECT_EQ(installedVersionText({.buildInfo = staging}, en),
            QStringLiteral("Nuvrel Staging · 1.4.0 (140)"));
  EXPECT_EQ(installedVersionText({.restored = true}, en),
            QStringLiteral("Running app version unavailable"));
  EXPECT_EQ(installedVersionText({}, en), QStringLiteral("Checking…"));
}

TEST_F(SettingsTest, TheUpdateControlDropsUnderTheRowWhenNarrowOrScaledUp) {
  // Set before the content is built, so that the row starts with its checking control, the one
  // measured below.
  updates_.update([](view::AppUpdateState& s) { s.busy = true; });
  struct Row {
    int width;
    double scale;
    bool below;
    bool checkingText;
  } rows[] = {{960, 1.0, false, true}, {459, 1.0, true, true}, {960, 1.6, true, false}};
  // Width and text scale are tested apart. At 459 wide the control drops but keeps its text; at
  // 960 wide with scale 1.6 it drops and loses the text, so the two effects are independent.
  for (const Row& row : rows) {
    scope_->setTextScale(row.scale);
    root_->resize(row.width, 680);
    make();
    auto* updateRow = find<SettingsAppUpdateRow>("settings-app-update-row");
    ASSERT_TRUE(updateRow);
    EXPECT_EQ(updateRow->controlBelow(), row.below) << row.width << " at " << row.scale;
    auto* checking = find<QWidget>("app-update-checking");
    // The control is mapped into the row's coordinates so that its top can be compared with the
    // title's bottom edge. This checks the real placement against what controlBelow reports.
    const QRect control(checking->mapTo(updateRow, QPoint()), checking->size());
    const QLabel* title = updateRow->findChild<QLabel*>();
    EXPECT_EQ(control.top() > title->geometry().bottom(), row.below) << row.width;
    EXPECT_EQ(checking->findChild<QLabel*>() != nullptr, row.checkingText) << row.scale;
    // Each pass builds a new content at its own size, and the old one has to be gone before names
    // are looked up again.
    delete content_;
  }
}

// The settings view of the real update holder over the host's update channel.
class AppUpdateCubitViewTest : public ScreenTest {
 protected:
  // The members below form a chain in which each is built from an earlier one: messenger, host and
  // platform, then the holder and its view. Their order must be kept, as C++ builds members in the
  // order of declaration and destroys them in reverse.
  static constexpr const char* kChannel = MethodChannelAppUpdatePlatform::kChannelName;
  InProcessMessenger messenger_{scheduler_};
  nuvrel::test::FakeHost updateHost_{messenger_.host(), {kChannel}};
  MethodChannelAppUpdatePlatform platform_{MethodChannel(messenger_.app(), kChannel)};
  AppUpdateCubit cubit_{platform_};
  AppUpdateCubitView view_{cubit_};
};

TEST_F(AppUpdateCubitViewTest, PassesTheStatesAndTheCallsThrough) {
  using nuvrel::test::ScriptedReply;
  std::vector<view::AppUpdateState> seen;
  Subscription subscription =
      view_.stream([&](const view::AppUpdateState& s) { seen.push_back(s); });
  // The reply is scripted before the call that asks for it. A failed read still ends the restore,
  // so restored becomes true and the failure shows as a message id.
  updateHost_.script(kChannel, "readStatus", ScriptedReply::error("update.failed"));
  run(cubit_.restore());
  EXPECT_TRUE(view_.state().restored);
  EXPECT_EQ(view_.state().errorMessageId, QStringLiteral("secureUpdatesUnavailable"));
  ASSERT_FALSE(seen.empty());
  // The stream and the state getter must agree, so a widget that listens and one that reads see
  // the same values.
  EXPECT_EQ(seen.back(), view_.state());
  updateHost_.script(
      kChannel, "readStatus",
      ScriptedReply::success(ValueMap{{"available", true}, {"channel", "production"}}));
  // A later successful read both fills the status and clears the earlier message, so an old
  // failure does not linger.
  run(view_.refreshStatus());
  EXPECT_TRUE(view_.state().status.available);
  EXPECT_EQ(view_.state().errorMessageId, std::nullopt);
}

// The values fit three equal segments with 4 taken off for the gaps, fractions dropped: (304 - 4)
// / 3 = 100 and (450 - 4) / 3 = 148. Beyond 450 the width stops growing, so 900 gives 148 too.
TEST(LanguageSegmentWidthTest, SharesTheRowUpTo450) {
  EXPECT_EQ(languageSegmentWidth(304), 100);
  EXPECT_EQ(languageSegmentWidth(450), 148);
  EXPECT_EQ(languageSegmentWidth(900), 148);
}

// The language holder is added on top of the settings fakes, which is what makes the language row
// appear.
class SettingsLanguageTest : public WithLanguageHolder<SettingsTest> {};

TEST_F(SettingsLanguageTest, SegmentsFollowTheRowWidth) {
  make();
  for (int width : {360, 960}) {
    root_->resize(width, 680);
    pump();
    auto* row = find<QWidget>("settings-language-row");
    ASSERT_TRUE(row);
    const QMargins m = row->layout()->contentsMargins();
    // The margins are taken off first because the segments share only the space inside them. The
    // row is measured after the pump, when the layout has settled at the new width, and all three
    // segments must equal this figure.
    const int expected = languageSegmentWidth(row->width() - m.left() - m.right());
    for (const char* key :
         {"settings-language-zh-hant", "settings-language-zh-hans", "settings-language-en"}) {
      EXPECT_EQ(button(key)->width(), expected) << key << " at " << width;
    }
  }
}

}  // namespace
}  // namespace nuvrel::app::test

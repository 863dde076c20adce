/*
 * Drives the real update windows and the user driver that owns them, through key presses, clicks
 * and close requests. The first tests build the dialog and status controllers directly to pin
 * button rows, sizes and answer counts. The driver tests then feed updater events in and check
 * which window is shown, which reply runs and what reaches the opener. Buttons and labels are
 * found by object name, so those names are part of the contract. A disabled test at the end saves
 * pictures of the windows for each language.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <limits>

#include "host/platform/desktop/testing/recording_url_opener.h"
#include "host/updates/localized_update_user_driver.h"
#include "host/updates/update_windows.h"

namespace nuvrel::host {
namespace {

using Choice = UpdateDialogChoice;

// Reads the row from index 0 and stops at the first missing name, so the buttons must be numbered
// without gaps; one after a gap would go unseen.
QStringList buttonTexts(QWidget* window) {
  QStringList texts;
  for (int i = 0;; ++i) {
    auto* button = window->findChild<QPushButton*>(QStringLiteral("update-choice-%1").arg(i));
    if (button == nullptr) return texts;
    texts << button->text();
  }
}

// Runs several passes because handling one event may queue another, and does so while the fixture
// is still alive.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Critical or information-only updates lose the skip button, and information-only turns the last
// button into View Details. The install prompt changes the first button to Cancel Update, which a
// critical update keeps but an information-only one does not.
TEST(UpdateDialogScreenTest, ButtonRows) {
  struct Case {
    const char* name;
    bool ready, critical, informationOnly, installPrompt;
    QStringList buttons;
  };
  for (const Case& c : {
           Case{"ordinary",
                false,
                false,
                false,
                false,
                {"Skip This Version", "Remind Me Later", "Install Update"}},
           Case{"critical", false, true, false, false, {"Remind Me Later", "Install Update"}},
           Case{"information", false, false, true, false, {"Remind Me Later", "View Details"}},
           Case{"installing",
                true,
                false,
                false,
                false,
                {"Skip This Version", "Install on Quit", "Install and Restart"}},
           Case{"ready prompt critical",
                true,
                true,
                false,
                true,
                {"Cancel Update", "Install on Quit", "Install and Restart"}},
           Case{"ready prompt information",
                true,
                false,
                true,
                true,
                {"Install on Quit", "View Details"}},
       }) {
    UpdateDialogController::Inputs inputs;
    inputs.language = UpdateDialogLanguage::kEnglish;
    inputs.version = QStringLiteral("2.0");
    inputs.currentVersion = QStringLiteral("1.0");
    inputs.ready = c.ready;
    inputs.critical = c.critical;
    inputs.informationOnly = c.informationOnly;
    inputs.installPrompt = c.installPrompt;
    UpdateDialogController dialog(inputs, [](Choice) {});
    EXPECT_EQ(buttonTexts(dialog.window()), c.buttons) << c.name;
    // The last button carries kInstall even where it reads View Details; what that choice leads to
    // is decided by the receiver of the answer.
    EXPECT_EQ(dialog.choices().back(), Choice::kInstall) << c.name;
    // The title depends on ready alone; the critical, information and prompt flags leave it
    // unchanged.
    EXPECT_EQ(dialog.window()->findChild<QLabel*>(QStringLiteral("update-title"))->text(),
              c.ready ? QStringLiteral("Ready to update Nuvrel")
                      : QStringLiteral("An Nuvrel update is available"))
        << c.name;
  }
}

TEST(UpdateDialogScreenTest, HeightFollowsTheNotes) {
  UpdateDialogController::Inputs inputs;
  // Notes made up only of a legacy notice count as no notes, so the dialog takes its short form of
  // 320 without a text box. Real notes raise the height to 520, with a box 120 high.
  inputs.releaseNotes = legacyUpdateNotices()[1];
  UpdateDialogController plain(inputs, [](Choice) {});
  EXPECT_EQ(plain.window()->size(), QSize(560, 320));
  EXPECT_EQ(plain.window()->findChild<QTextEdit*>(QStringLiteral("update-notes")), nullptr);
  inputs.releaseNotes = QStringLiteral("Faster connects.\n\nFixes.");
  UpdateDialogController notes(inputs, [](Choice) {});
  EXPECT_EQ(notes.window()->size(), QSize(560, 520));
  auto* text = notes.window()->findChild<QTextEdit*>(QStringLiteral("update-notes"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_EQ(text->height(), 120);
  EXPECT_EQ(text->toPlainText(), QStringLiteral("Faster connects.\n\nFixes."));
  EXPECT_NE(notes.window()->findChild<QLabel*>(QStringLiteral("update-vpn-notice")), nullptr);
  // The dialog must not block the app's other windows while it waits for an answer.
  EXPECT_FALSE(notes.window()->isModal());
}

TEST(UpdateDialogScreenTest, ReturnEscapeAndTheCloseBoxAnswerOnce) {
  struct Case {
    const char* name;
    std::function<void(QWidget*)> act;
    Choice expected;
  };
  for (const Case& c : {
           Case{"return", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); }, Choice::kInstall},
           Case{"escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, Choice::kDismiss},
           Case{"close box", [](QWidget* w) { w->close(); }, Choice::kDismiss},
           Case{"skip",
                [](QWidget* w) {
                  // Index 0 is the skip button only because these inputs leave ready, critical and
                  // information-only unset.
                  QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("update-choice-0")),
                                    Qt::LeftButton);
                },
                Choice::kSkip},
       }) {
    std::vector<Choice> answers;
    UpdateDialogController::Inputs inputs;
    inputs.language = UpdateDialogLanguage::kEnglish;
    UpdateDialogController dialog(inputs, [&](Choice choice) { answers.push_back(choice); });
    dialog.show();
    // The window has to be on screen before it gets input, and the visibility check after the
    // action would mean nothing if it had never been shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.window()));
    c.act(dialog.window());
    EXPECT_FALSE(dialog.window()->isVisible()) << c.name;
    // Repeats the action on the answered dialog and then clicks install as well. The list must
    // still hold one entry, so later input can neither repeat nor replace the first answer.
    c.act(dialog.window());
    QTest::mouseClick(dialog.window()->findChild<QPushButton*>(QStringLiteral("update-choice-2")),
                      Qt::LeftButton);
    EXPECT_EQ(answers, std::vector<Choice>{c.expected}) << c.name;
  }
}

TEST(UpdateStatusScreenTest, ProgressButtonAndDismissal) {
  int presses = 0;
  UpdateStatusController status(QStringLiteral("Downloading update…"), {}, QStringLiteral("Cancel"),
                                true, [&] { ++presses; });
  status.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(status.window()));
  EXPECT_EQ(status.window()->size(), QSize(440, 180));
  // The layout keeps 24 pixels on both sides: 440 - 2 * 24 = 392 for the bar, and the button ends
  // at 270 + 146 = 416, which is 440 - 24.
  EXPECT_EQ(status.progress()->geometry(), QRect(24, 76, 392, 20));
  EXPECT_EQ(status.button()->geometry(), QRect(270, 128, 146, 32));
  struct Case {
    double fraction;
    int shown;
  };
  // The bar counts in thousandths: 0.25 shows as 250. Values outside 0 to 1 are clamped, so 1.7
  // gives 1000 and -0.5 gives 0, and NaN is shown as 0.
  for (const Case& c : {Case{std::numeric_limits<double>::quiet_NaN(), 0}, Case{-0.5, 0},
                        Case{1.7, 1000}, Case{0.25, 250}}) {
    status.setProgress(c.fraction);
    EXPECT_EQ(status.progress()->value(), c.shown) << c.fraction;
  }
  // Not dismissible: the close box and Escape do nothing and the window stays.
  status.window()->close();
  QTest::keyClick(status.window(), Qt::Key_Escape);
  EXPECT_TRUE(status.window()->isVisible());
  EXPECT_EQ(presses, 0);
  // Once dismissal is allowed, closing the window acts as a press of its button, which brings the
  // count to 1.
  status.setAllowsDismissal(true);
  status.window()->close();
  EXPECT_EQ(presses, 1);
  // Two clicks raise the count from 1 to 3: unlike the choice dialog, a status window does not
  // limit its action to one call.
  QTest::mouseClick(status.button(), Qt::LeftButton);
  QTest::mouseClick(status.button(), Qt::LeftButton);
  EXPECT_EQ(presses, 3);
  // Passing no button text hides the button.
  status.setButton(std::nullopt, nullptr);
  EXPECT_FALSE(status.button()->isVisible());
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    bundle->setInformationTable(ValueMap{{"CFBundleShortVersionString", "1.0"}});
    LocalizedUpdateUserDriver::Options options;
    options.appBundle = bundle;
    // A fixed preference keeps the expected button texts in English whatever the machine's locale
    // is.
    options.preference = [] { return std::optional<QString>(QStringLiteral("en")); };
    options.readyChoice = [this](UpdaterChoice choice) { readyChoices.push_back(choice); };
    options.opener = opener;
    options.bringToFront = [this] { ++fronts; };
    driver = std::make_shared<LocalizedUpdateUserDriver>(std::move(options));
  }

  // Looks the window up anew on each call because the driver replaces its dialog; it is null while
  // there is none.
  QWidget* dialogWindow() const { return driver->dialog() ? driver->dialog()->window() : nullptr; }
  // The index must exist in the row currently shown, since the button found is clicked without a
  // check.
  void click(QWidget* window, int index) {
    QTest::mouseClick(
        window->findChild<QPushButton*>(QStringLiteral("update-choice-%1").arg(index)),
        Qt::LeftButton);
  }

  std::shared_ptr<FixedBundleInfoSource> bundle =
      std::make_shared<FixedBundleInfoSource>(BundleInfo{});
  std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
  std::vector<UpdaterChoice> readyChoices;
  int fronts = 0;
  // Declared last, so it is destroyed first, while the lists and counter its callbacks write to
  // still exist.
  std::shared_ptr<LocalizedUpdateUserDriver> driver;
};

UpdateItem found() {
  UpdateItem item;
  item.displayVersion = QStringLiteral("2.0");
  item.version = QStringLiteral("200");
  return item;
}

// The two states differ in their second field, true and then false, and bringToFront runs once
// over both calls. The replaced dialog closes without calling its reply, so the first list stays
// empty.
TEST_F(DriverTest, ASecondFoundUpdateDropsTheFirstDialogUnanswered) {
  std::vector<UpdaterChoice> first, second;
  driver->showUpdateFound(found(), {UpdateStage::kNotDownloaded, true},
                          [&](UpdaterChoice c) { first.push_back(c); });
  QWidget* firstWindow = dialogWindow();
  driver->showUpdateFound(found(), {UpdateStage::kNotDownloaded, false},
                          [&](UpdaterChoice c) { second.push_back(c); });
  // Reads the old window after its replacement, so the driver must hide it at once but not destroy
  // it within the call.
  EXPECT_FALSE(firstWindow->isVisible());
  click(dialogWindow(), 2);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<UpdaterChoice>{UpdaterChoice::kInstall});
  EXPECT_EQ(fronts, 1);
  settle();
}

TEST_F(DriverTest, ReleaseNotesRebuildOnlyAVisibleUnansweredDialog) {
  std::vector<UpdaterChoice> answers;
  driver->showUpdateFound(found(), {}, [&](UpdaterChoice c) { answers.push_back(c); });
  // Replaces the unanswered dialog of the found update; as only one answer is expected below, the
  // earlier reply must never run.
  driver->showReadyToInstallAndRelaunch([&](UpdaterChoice c) { answers.push_back(c); });
  driver->showUpdateReleaseNotes(QByteArray("<p>New</p>"), QStringLiteral("text/html"));
  ASSERT_NE(dialogWindow(), nullptr);
  EXPECT_EQ(buttonTexts(dialogWindow()),
            (QStringList{"Cancel Update", "Install on Quit", "Install and Restart"}));
  // The full height shows that the rebuilt dialog contains the notes, while the button row above
  // shows that it kept the ready state.
  EXPECT_EQ(dialogWindow()->height(), 520);
  // Index 1 is Install on Quit, which reaches the updater as kDismiss. At the ready stage the
  // choice goes to the reply and also to the readyChoice hook.
  click(dialogWindow(), 1);
  EXPECT_EQ(answers, std::vector<UpdaterChoice>{UpdaterChoice::kDismiss});
  EXPECT_EQ(readyChoices, std::vector<UpdaterChoice>{UpdaterChoice::kDismiss});
  QWidget* answered = dialogWindow();
  // Notes that arrive after the answer must not bring the dialog back: the same window stays in
  // place, hidden.
  driver->showUpdateReleaseNotes(QByteArray("<p>Later</p>"), QStringLiteral("text/html"));
  EXPECT_EQ(dialogWindow(), answered);
  EXPECT_FALSE(answered->isVisible());
  settle();
}

TEST_F(DriverTest, DownloadProgressAndStatusWindows) {
  int cancels = 0;
  driver->showDownloadInitiated([&] { ++cancels; });
  // Without an expected length there is no fraction to show, so the maximum is 0, which Qt draws
  // as a busy bar. Once 1000 is announced, the 250 bytes already counted appear as 250
  // thousandths.
  driver->showDownloadDidReceiveData(250);
  EXPECT_EQ(driver->status()->progress()->maximum(), 0);
  driver->showDownloadDidReceiveExpectedContentLength(1000);
  EXPECT_EQ(driver->status()->progress()->value(), 250);
  // The sum saturates: 250 plus the largest 64-bit value would wrap round to 249, but the count
  // must stay at the maximum.
  driver->showDownloadDidReceiveData(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(driver->receivedLength(), std::numeric_limits<std::uint64_t>::max());
  // Escape in the download window acts as Cancel, and the driver drops its status window after
  // that.
  QTest::keyClick(driver->status()->window(), Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(driver->status(), nullptr);

  int acks = 0;
  // An error without details falls back to the general advice text. Its button acknowledges the
  // error to the updater.
  driver->showUpdaterError(UpdaterError{}, [&] { ++acks; });
  EXPECT_EQ(driver->status()
                ->window()
                ->findChild<QLabel*>(QStringLiteral("update-status-message"))
                ->text(),
            QStringLiteral("Try again later. If the issue persists, contact support."));
  QPushButton* ok = driver->status()->button();
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(acks, 1);

  int retries = 0;
  // With false the window offers a button that can be pressed again and again, each press calling
  // the retry. With true there is no button, and the close request is ignored.
  driver->showInstallingUpdate(false, [&] { ++retries; });
  QTest::mouseClick(driver->status()->button(), Qt::LeftButton);
  QTest::mouseClick(driver->status()->button(), Qt::LeftButton);
  EXPECT_EQ(retries, 2);
  driver->showInstallingUpdate(true, [&] { ++retries; });
  EXPECT_FALSE(driver->status()->button()->isVisible());
  driver->status()->window()->close();
  EXPECT_TRUE(driver->status()->window()->isVisible());

  int relaunchAcks = 0;
  // The acknowledgement runs at once, without waiting for a click.
  driver->showUpdateInstalledAndRelaunched(true, [&] { ++relaunchAcks; });
  EXPECT_EQ(relaunchAcks, 1);
  settle();
}

// In this two-button row index 1 is View Details. Both addresses answer kDismiss, as there is
// nothing to install, but only the https one reaches the opener; the http one is dropped silently.
TEST_F(DriverTest, InformationOnlyOpensOnlyHttpsAndAnswersDismiss) {
  for (const char* address : {"http://nuvrel.test/info", "https://nuvrel.test/info"}) {
    UpdateItem item = found();
    item.informationOnly = true;
    item.informationURL = QUrl(QString::fromLatin1(address));
    std::vector<UpdaterChoice> answers;
    driver->showUpdateFound(item, {}, [&](UpdaterChoice c) { answers.push_back(c); });
    click(dialogWindow(), 1);
    EXPECT_EQ(answers, std::vector<UpdaterChoice>{UpdaterChoice::kDismiss}) << address;
  }
  EXPECT_EQ(opener->opened(), std::vector<QUrl>{QUrl(QStringLiteral("https://nuvrel.test/info"))});
  settle();
}

// UTF-8 is tried first and UTF-16 only when the bytes are not valid UTF-8. A byte order mark picks
// the byte order, ff fe for little and fe ff for big endian, and without one little endian is
// assumed. The lone byte e9 is neither valid UTF-8 nor a whole UTF-16 unit, so the result is
// empty.
TEST(DriverNotesTest, DecodesUtf8ThenUtf16) {
  EXPECT_EQ(LocalizedUpdateUserDriver::decodeReleaseNotes(QByteArray("caf\xc3\xa9")),
            QString::fromUtf8("café"));
  // The explicit length is needed because the data contains zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(LocalizedUpdateUserDriver::decodeReleaseNotes(QByteArray("\xff\xfeh\0i\0", 6)),
            QStringLiteral("hi"));
  EXPECT_EQ(LocalizedUpdateUserDriver::decodeReleaseNotes(QByteArray("\xfe\xff\0h\0i", 6)),
            QStringLiteral("hi"));
  EXPECT_EQ(LocalizedUpdateUserDriver::decodeReleaseNotes(QByteArray("h\0\xe9\0", 4)),
            QString::fromUtf8("hé"));
  EXPECT_EQ(LocalizedUpdateUserDriver::decodeReleaseNotes(QByteArray("\xe9", 1)), QString());
}

}  // namespace
}  // namespace nuvrel::host

namespace nuvrel::host {
namespace {

// Run by hand under a real display to look at the windows:
// NUVREL_SCREENSHOT_DIR=/tmp/shots xvfb-run <tests> --gtest_also_run_disabled_tests
//   --gtest_filter='*DISABLED_Screenshots*'
TEST(UpdateWindowsLook, DISABLED_Screenshots) {
  // The folder must already exist, because saving a picture does not create it.
  const QString dir = qEnvironmentVariable("NUVREL_SCREENSHOT_DIR", QStringLiteral("/tmp"));
  // A failed ASSERT returns from this lambda only, so one window that never appears costs its own
  // picture and the loop goes on.
  const auto save = [&](QWidget* window, const QString& name) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Being exposed does not mean fully painted; the short wait gives the window time to draw
    // before it is grabbed.
    QTest::qWait(100);
    window->grab().save(dir + u'/' + name + QStringLiteral(".png"));
  };
  // Saves four pictures per language, with the language tag in the file name so that they do not
  // overwrite each other.
  for (UpdateDialogLanguage language : kUpdateDialogLanguages) {
    const QString tag = updateDialogLanguageTag(language);
    UpdateDialogController::Inputs inputs;
    inputs.language = language;
    inputs.version = QStringLiteral("2.1.0");
    inputs.currentVersion = QStringLiteral("2.0.3");
    inputs.releaseNotes = QStringLiteral(
        "Faster connection start on busy networks.\n\nThe menu-bar item shows the usage of the "
        "current period.\n\nFixes a rare disconnect after waking from sleep.");
    UpdateDialogController notes(inputs, [](UpdateDialogChoice) {});
    save(notes.window(), QStringLiteral("dialog-notes-") + tag);
    // The inputs are reused: without notes the second dialog takes its short form, and the two
    // flags give it the ready-prompt buttons.
    inputs.releaseNotes.clear();
    inputs.ready = true;
    inputs.installPrompt = true;
    UpdateDialogController ready(inputs, [](UpdateDialogChoice) {});
    save(ready.window(), QStringLiteral("dialog-ready-") + tag);
    UpdateStatusController download(updateText(UpdateText::kDownloading, language), {},
                                    updateText(UpdateText::kCancel, language), true, [] {});
    // Puts the bar at 400 of 1000, so the picture shows it partly filled.
    download.setProgress(0.4);
    save(download.window(), QStringLiteral("status-download-") + tag);
    UpdateStatusController error(updateText(UpdateText::kErrorTitle, language),
                                 updateText(UpdateText::kErrorMessage, language),
                                 updateText(UpdateText::kOk, language), false, [] {});
    save(error.window(), QStringLiteral("status-error-") + tag);
  }
}

}  // namespace
}  // namespace nuvrel::host

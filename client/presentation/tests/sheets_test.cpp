/*
 * Drives sheets, the confirm dialog, the language selector and toasts with simulated clicks, keys
 * and drags, then checks what a user and the waiting caller would see. The tests work on the root
 * widget, scope and sheet host held by the screen fixture. A sheet enters through present(), which
 * hands back a future, and leaves through a click, a key, a drag or a direct call, which settles
 * that future. Calls to pump() stand between an action and the checks that depend on queued work,
 * so the order of action, pump and check matters.
 */
#include <QAccessible>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/language_selector.h"
#include "client/presentation/widgets/product_sheet_frame.h"

namespace nuvrel::app::test {
namespace {

// Builds sheet frames around an empty widget, for tests that care about the frame and not its
// content.
class SheetsTest : public ScreenTest {
 protected:
  // The frame comes back without having been presented. The caller either hands it to
  // host_->present() or deletes it, as the fill-page test does.
  ProductSheetFrame* frame(ProductSheetFrameOptions options) {
    // An empty title falls back to "Settings", so frame({}) still yields a titled sheet.
    options.title = options.title.isEmpty() ? QStringLiteral("Settings") : options.title;
    return new ProductSheetFrame(*scope_, std::move(options), new QWidget);
  }
};

TEST_F(SheetsTest, SheetHeightIs97PercentUpTo960) {
  // 97% of 1200 is 1164, which the cap cuts to 960; 97% of 600 is 582, which is below the cap and
  // stays.
  EXPECT_EQ(ProductSheetFrame::heightFor(1200), 960);
  EXPECT_EQ(ProductSheetFrame::heightFor(600), 582);
  for (int available : {1200, 600}) {
    SCOPED_TRACE(available);
    // The root is resized before the sheet is presented, so the sheet is laid out against the
    // height under test.
    root_->resize(960, available);
    show();
    ProductSheetFrame* sheet = frame({});
    host_->present(sheet);
    pump();
    EXPECT_EQ(host_->contentGeometry(sheet).height(), ProductSheetFrame::heightFor(available));
    // QRect::bottom() is top + height - 1, so a sheet that touches the lower edge of a 600 pixel
    // root ends at 599.
    EXPECT_EQ(host_->contentGeometry(sheet).bottom(), available - 1);
    EXPECT_LE(host_->contentGeometry(sheet).width(), SheetHost::kMaxWidth);
    // Closing here leaves the host without this sheet before the next height is tried.
    host_->close(sheet);
    pump();
  }
}

TEST_F(SheetsTest, CloseButtonClosesTheSheetUnlessAnActionIsGiven) {
  show();
  // Without a closeAction the button closes the sheet itself, and the future settles with an
  // invalid QVariant because no value was chosen.
  Future<QVariant> plain = host_->present(frame({.closeKey = QStringLiteral("close-a")}));
  pump();
  QTest::mouseClick(find<QToolButton>(QStringLiteral("close-a")), Qt::LeftButton);
  pump();
  ASSERT_TRUE(plain.isReady());
  EXPECT_FALSE(plain.result().isValid());
  EXPECT_EQ(host_->depth(), 0);

  int actions = 0;
  // With a closeAction the button only runs the callback. The sheet stays on top and its future
  // stays open until somebody calls close(), whose second argument becomes the result, here 7.
  ProductSheetFrame* withAction =
      frame({.closeKey = QStringLiteral("close-b"), .closeAction = [&actions] { ++actions; }});
  Future<QVariant> kept = host_->present(withAction);
  pump();
  auto* close = find<QToolButton>(QStringLiteral("close-b"));
  EXPECT_EQ(close->toolTip(), u"Close");
  QTest::mouseClick(close, Qt::LeftButton);
  pump();
  EXPECT_EQ(actions, 1);
  EXPECT_FALSE(kept.isReady());
  EXPECT_TRUE(host_->isTop(withAction));
  host_->close(withAction, QVariant(7));
  pump();
  EXPECT_EQ(kept.result().toInt(), 7);
}

TEST_F(SheetsTest, FillingThePageShowsNeitherHandleNorTitle) {
  // fillPage overrides both header and dragHandle: the options still ask for them, yet neither
  // child widget is created. The second frame differs only in fillPage, which shows that this flag
  // is the cause.
  ProductSheetFrame* page = frame({.header = true, .dragHandle = true, .fillPage = true});
  EXPECT_EQ(page->objectName(), u"product-sheet-surface");
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("product-sheet-drag-handle")), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("product-sheet-title")), nullptr);
  // These frames never reach the host, so the test itself has to delete them.
  delete page;
  ProductSheetFrame* sheet = frame({.header = true, .dragHandle = true});
  EXPECT_NE(sheet->findChild<QWidget*>(QStringLiteral("product-sheet-drag-handle")), nullptr);
  EXPECT_NE(sheet->findChild<QLabel*>(QStringLiteral("product-sheet-title")), nullptr);
  delete sheet;
}

TEST_F(SheetsTest, BarrierClosesOnlyDismissibleSheetsAndEscapeClosesTheTop) {
  show();
  ProductSheetFrame* fixed = frame({});
  // dismissible = false turns off closing by a click on the barrier, but not by Escape, as the
  // last step of this test shows.
  Future<QVariant> first = host_->present(fixed, SheetOptions{.dismissible = false});
  pump();
  QWidget* barrier = host_->findChild<QWidget*>(QStringLiteral("sheet-barrier"));
  ASSERT_NE(barrier, nullptr);
  // The point is in the barrier's own coordinates, close to its top left corner and so away from
  // the sheet at the bottom.
  QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(5, 5));
  pump();
  EXPECT_TRUE(host_->isTop(fixed));

  ProductSheetFrame* loose = frame({});
  Future<QVariant> second = host_->present(loose);
  pump();
  EXPECT_TRUE(host_->isTop(loose));
  EXPECT_FALSE(host_->isTop(fixed));
  // Each open sheet has a barrier with the same object name, so findChild() could return the lower
  // one. The last entry is taken as the barrier of the sheet presented last.
  const auto barriers = host_->findChildren<QWidget*>(QStringLiteral("sheet-barrier"));
  QTest::mouseClick(barriers.back(), Qt::LeftButton, {}, QPoint(5, 5));
  pump();
  EXPECT_TRUE(second.isReady());
  EXPECT_TRUE(host_->isTop(fixed));

  // The key goes to the root and not to the sheet, so Escape has to work wherever it arrives in
  // the window. It closes even the sheet that ignored the barrier click.
  QTest::keyClick(root_.get(), Qt::Key_Escape);
  pump();
  EXPECT_TRUE(first.isReady());
  EXPECT_EQ(host_->depth(), 0);
}

TEST_F(SheetsTest, RowsInsideASheetFollowTheSettingsSurfaceTheme) {
  auto* content = new QWidget;
  auto* rows = new QVBoxLayout(content);
  QPushButton* row = makeButton(ButtonVariant::row, QStringLiteral("row"), content);
  row->setText(QStringLiteral("General"));
  rows->addWidget(row);
  // The stretch takes up the spare height, so the row's measured height does not come from the
  // size of the sheet.
  rows->addStretch(1);
  ProductSheetFrame* sheet =
      new ProductSheetFrame(*scope_, {.title = QStringLiteral("Settings")}, content);
  // Here the sheet is presented before the window is shown, the reverse of the other tests. Its
  // row must still be styled once both have happened.
  host_->present(sheet);
  show();
  pump();
  EXPECT_GE(row->height(), 50);
  EXPECT_DOUBLE_EQ(row->font().pointSizeF(), fontPoints(14))
      << "set in points: text follows the desktop";
}

TEST_F(SheetsTest, TitleIsAHeadingAndDraggingFarEnoughCloses) {
  show();
  ProductSheetFrame* sheet = frame({.title = QStringLiteral("Settings")});
  Future<QVariant> result = host_->present(sheet);
  pump();
  auto* title = sheet->findChild<QLabel*>(QStringLiteral("product-sheet-title"));
  // Asks Qt's accessibility layer for the label's role, which is what a screen reader gets. A
  // plain QLabel would report static text, not a heading.
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(title);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Heading);
  EXPECT_EQ(accessible->text(QAccessible::Name), u"Settings");

  const QRect before = host_->contentGeometry(sheet);
  // Presses near the top of the sheet, moves straight down by the distance and releases. The move
  // event is built by hand so that it carries the left button as held, which makes it a drag and
  // not a hover.
  auto drag = [&](int distance) {
    QTest::mousePress(sheet, Qt::LeftButton, {}, QPoint(40, 8));
    QMouseEvent move(QEvent::MouseMove, QPointF(40, 8 + distance),
                     sheet->mapToGlobal(QPointF(40, 8 + distance)), Qt::LeftButton, Qt::LeftButton,
                     {});
    QApplication::sendEvent(sheet, &move);
    QTest::mouseRelease(sheet, Qt::LeftButton, {}, QPoint(40, 8 + distance));
    pump();
  };
  // The short drag must come first, since the long one closes the sheet. At a height of 800 the
  // distances would be 100 and 400: the first springs back to exactly the old geometry, the second
  // closes, so the threshold lies between an eighth and a half.
  drag(before.height() / 8);
  EXPECT_FALSE(result.isReady());
  EXPECT_EQ(host_->contentGeometry(sheet), before);
  drag(before.height() / 2);
  EXPECT_TRUE(result.isReady());
}

TEST_F(SheetsTest, PopToFirstKeepsOnlyTheFirstRoute) {
  show();
  ProductSheetFrame* a = frame({});
  host_->present(a);
  // The futures of the two upper sheets are kept because popToFirst() must settle them as well as
  // remove the sheets; otherwise their callers would wait forever.
  Future<QVariant> b = host_->present(frame({}));
  Future<QVariant> c = host_->present(frame({}));
  host_->popToFirst();
  pump();
  EXPECT_TRUE(b.isReady());
  EXPECT_TRUE(c.isReady());
  EXPECT_TRUE(host_->isTop(a));
  EXPECT_EQ(host_->depth(), 1);
}

// Opens confirm dialogs on the sheet host and records how each one finishes.
class ConfirmDialogTest : public ScreenTest {
 protected:
  ConfirmDialog* open() {
    auto* dialog =
        new ConfirmDialog(*host_, {QStringLiteral("Sign out?"), QStringLiteral("Body"),
                                   QStringLiteral("Cancel"), QStringLiteral("Sign out"), true});
    // The spy is attached before open(), so no finished signal can slip by. Each call replaces the
    // spy, so spy_ reports on the latest dialog only.
    spy_ = std::make_unique<QSignalSpy>(dialog, &ConfirmDialog::finished);
    dialog->open();
    pump();
    return dialog;
  }
  std::unique_ptr<QSignalSpy> spy_;
};

TEST_F(ConfirmDialogTest, DoubleConfirmAnswersOnce) {
  show();
  ConfirmDialog* dialog = open();
  // The future is taken before the clicks, so the answer can be read without touching the dialog
  // after it has closed.
  Future<std::optional<bool>> answer = dialog->result();
  auto* confirm = find<QPushButton>(QStringLiteral("confirmation-dialog-confirm"));
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(find<QWidget>(QStringLiteral("confirmation-dialog")), dialog);
  QTest::mouseClick(confirm, Qt::LeftButton);
  // The second click comes before pump(), as in a fast double click. It uses the same button
  // pointer, so the dialog must still exist after the first click, and must ignore the second.
  QTest::mouseClick(confirm, Qt::LeftButton);
  pump();
  ASSERT_TRUE(answer.isReady());
  EXPECT_EQ(answer.result(), std::optional<bool>(true));
  EXPECT_EQ(spy_->count(), 1);
  EXPECT_EQ(spy_->at(0).at(0).toInt(), ConfirmDialog::kConfirmed);
  EXPECT_EQ(host_->depth(), 0);
}

TEST_F(ConfirmDialogTest, CancelEscapeAndBarrier) {
  show();
  // An answer has three forms: true for confirm, false for cancel, and nullopt when the dialog is
  // closed without a choice.
  Future<std::optional<bool>> cancelled = open()->result();
  QTest::mouseClick(find<QPushButton>(QStringLiteral("confirmation-dialog-cancel")),
                    Qt::LeftButton);
  pump();
  EXPECT_EQ(cancelled.result(), std::optional<bool>(false));

  ConfirmDialog* dialog = open();
  Future<std::optional<bool>> escaped = dialog->result();
  // A click outside does not close it.
  QTest::mouseClick(host_->findChild<QWidget*>(QStringLiteral("sheet-barrier")), Qt::LeftButton, {},
                    QPoint(3, 3));
  pump();
  EXPECT_FALSE(escaped.isReady());
  // Escape is sent to the cancel button but must not count as cancel: the answer is nullopt and
  // the signal carries kClosed.
  QTest::keyClick(find<QPushButton>(QStringLiteral("confirmation-dialog-cancel")), Qt::Key_Escape);
  pump();
  ASSERT_TRUE(escaped.isReady());
  EXPECT_EQ(escaped.result(), std::nullopt);
  EXPECT_EQ(spy_->at(0).at(0).toInt(), ConfirmDialog::kClosed);
}

TEST_F(ConfirmDialogTest, KeyboardReachesBothButtonsAndSpaceActivates) {
  show();
  Future<std::optional<bool>> answer = open()->result();
  auto* cancel = find<QPushButton>(QStringLiteral("confirmation-dialog-cancel"));
  auto* confirm = find<QPushButton>(QStringLiteral("confirmation-dialog-confirm"));
  // Focus starts on cancel, so one Tab is enough to reach confirm.
  EXPECT_TRUE(cancel->hasFocus());
  QTest::keyClick(cancel, Qt::Key_Tab);
  EXPECT_TRUE(confirm->hasFocus());
  QTest::keyClick(confirm, Qt::Key_Space);
  pump();
  EXPECT_EQ(answer.result(), std::optional<bool>(true));
}

class LanguageSelectorTest : public WithLanguageHolder<ScreenTest> {};

TEST_F(LanguageSelectorTest, ChoosingALanguageSwitchesTheScopeAndShowsTheNotice) {
  auto* selector = new LanguageSelector(*scope_, LanguageSelector::Form::compact);
  layout_->addWidget(selector);
  show();
  EXPECT_EQ(selector->button()->objectName(), u"language-selector");
  EXPECT_EQ(selector->button()->text(), u"English");
  EXPECT_EQ(selector->button()->toolTip(), u"Language");
  EXPECT_LE(selector->maximumWidth(), LanguageSelector::kCompactMaxWidth);
  QStringList names;
  for (QAction* action : selector->menu()->actions()) names << action->text();
  // The order matters below, where index 1 is used to pick Simplified Chinese. Each language is
  // listed under its own name, whatever the current locale.
  EXPECT_EQ(names, (QStringList{"繁體中文", "简体中文", "English"}));

  // trigger() acts as if the entry had been chosen, without opening the menu.
  selector->menu()->actions().at(1)->trigger();
  pump();
  EXPECT_EQ(scope_->locale(), AppLocale::simplifiedChinese);
  EXPECT_EQ(selector->button()->text(), u"简体中文");
  EXPECT_EQ(selector->button()->toolTip(), u"语言");
  EXPECT_TRUE(selector->notice()->isVisibleTo(selector));
  // The notice says that the language was applied but could not be saved for next time. A failed
  // save therefore does not undo the switch, and the notice already appears in the new language.
  EXPECT_EQ(selector->notice()->text(), u"已应用语言选择，但无法保存供下次使用。");
  EXPECT_TRUE(selector->menu()->actions().at(1)->isChecked());
}

TEST_F(LanguageSelectorTest, TakesNoSpaceWithoutACatalogue) {
  // The catalogue is cleared before the selector is built. The selector then hides its button and
  // reports a zero size, so it leaves no gap in the layout.
  scope_->clearCatalogue();
  auto* selector = new LanguageSelector(*scope_, LanguageSelector::Form::regular);
  layout_->addWidget(selector);
  show();
  EXPECT_EQ(selector->sizeHint(), QSize(0, 0));
  EXPECT_EQ(selector->size(), QSize(0, 0));
  EXPECT_FALSE(selector->button()->isVisibleTo(selector));
}

TEST_F(ScreenTest, ToastsAreAnnouncedAndGoAway) {
  show();
  toasts_->show(QStringLiteral("Mac has been signed out."));
  EXPECT_EQ(toasts_->text(), u"Mac has been signed out.");
  EXPECT_EQ(announcer_->lastAnnouncement(), u"Mac has been signed out.");
  auto* region = find<QLabel>(QString::fromLatin1(Announcer::kLiveRegionName));
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->accessibleName(), u"Mac has been signed out.");
  // Time comes from the fixture's scheduler, so the toast expires without a real wait. Advancing
  // by exactly kShownFor must be enough to clear it.
  scheduler_.advance(ToastArea::kShownFor);
  pump();
  EXPECT_TRUE(toasts_->text().isEmpty());
}

}  // namespace
}  // namespace nuvrel::app::test

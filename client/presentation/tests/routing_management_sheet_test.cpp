/*
 * Drives the routing management sheet through real widget clicks, key presses and drags, and
 * checks when it edits, saves and closes. Each test opens the sheet over a fake catalogue, changes
 * the draft by tapping packs, and reads the outcome from the draft, the host's depth and the close
 * future. Effects are read mostly after a pump, because clicks and completed saves may leave work
 * queued. A dirty draft is the shared thread: it blocks a silent close, survives pushed states and
 * is kept when a save fails.
 */
#include "client/presentation/routing/routing_management_sheet.h"

#include <QLabel>

#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "testing/screens/fake_routing.h"

namespace nuvrel::app {
namespace {

using testing::FakeSheetCatalog;

// Both entries are on offer, but only youtube starts enabled, so one tap on netflix makes the
// draft differ from the stored choice and a second tap restores it.
RoutingCatalogSheetState catalogState(QSet<QString> enabled = {"youtube"}) {
  return {.card = {.entries = {{"youtube", "YouTube", false}, {"netflix", "Netflix", false}},
                   .hasCatalog = true},
          .enabledPackIds = std::move(enabled)};
}

class RoutingSheetTest : public test::ScreenTest {
 protected:
  // A tunnel state that matters at opening must be set before this call. The host is sized after
  // show so that the sheet has the full root to lay out in. A failed assertion here returns from
  // the helper only, not from the calling test.
  void open(RoutingManagementAccess access = RoutingManagementAccess::editLocal) {
    show();
    host_->setGeometry(root_->rect());
    closed_ = showRoutingManagementSheet(*scope_, &catalog_, tunnel_, access);
    pump();
    sheet_ = find<RoutingManagementSheet>("routing-management-sheet");
    ASSERT_NE(sheet_, nullptr);
  }
  // The pack must be in the catalogue, since the lookup result is used unchecked.
  // QAbstractButton::click does nothing on a disabled button, so locked choices can be tapped too.
  void tap(const char* pack) {
    find<QAbstractButton>(QStringLiteral("pack-") + QString::fromLatin1(pack))->click();
    pump();
  }
  QPushButton* button(const char* key) { return find<QPushButton>(QString::fromLatin1(key)); }

  FakeSheetCatalog catalog_{catalogState()};
  RoutingManagementSheet* sheet_ = nullptr;
  Future<void> closed_;
};

TEST_F(RoutingSheetTest, BrowseOnlyIsInertWithoutSave) {
  open(RoutingManagementAccess::browseOnly);
  // Even the enabled youtube is absent here: a browse-only sheet starts with no draft at all.
  EXPECT_TRUE(sheet_->draft().isEmpty());
  EXPECT_FALSE(button("save-routing-sheet")->isVisible());
  EXPECT_NE(find("routing-catalog-locked"), nullptr);
  tap("netflix");
  EXPECT_TRUE(sheet_->draft().isEmpty());
  EXPECT_EQ(catalog_.calls.count("load"), 1);
}

TEST_F(RoutingSheetTest, DirtyCloseAsksAndKeepEditingKeepsTheDraft) {
  open();
  tap("netflix");
  EXPECT_TRUE(sheet_->dirty());
  EXPECT_FALSE(button("reload-website-list")->isEnabled());
  // A new state never overwrites a dirty draft.
  catalog_.push(catalogState({"youtube", "spotify"}));
  pump();
  EXPECT_TRUE(sheet_->draft().contains("netflix"));

  find<QToolButton>("close-routing-sheet")->click();
  pump();
  ASSERT_NE(find(ConfirmDialog::kCancelName), nullptr);
  button(ConfirmDialog::kCancelName)->click();
  pump();
  EXPECT_TRUE(host_->isOpen(find("routing-management-frame")));
  EXPECT_TRUE(sheet_->draft().contains("netflix"));

  // Escape takes the same path; discarding closes.
  sheet_->setFocus();
  // The key goes to the sheet itself, which was given the focus first, so the event does not
  // depend on where the dialog left it.
  QTest::keyClick(sheet_, Qt::Key_Escape);
  pump();
  ASSERT_NE(find(ConfirmDialog::kConfirmName), nullptr);
  button(ConfirmDialog::kConfirmName)->click();
  pump();
  EXPECT_EQ(host_->depth(), 0);
  EXPECT_TRUE(closed_.isReady());
}

TEST_F(RoutingSheetTest, ATapOutsideAsksAboutADirtyDraftAndClosesACleanOne) {
  open();
  auto tapOutside = [&] {
    QTest::mouseClick(find(QStringLiteral("sheet-barrier")), Qt::LeftButton, {}, QPoint(5, 5));
    pump();
  };
  tap("netflix");
  tapOutside();
  ASSERT_NE(find(ConfirmDialog::kCancelName), nullptr);
  button(ConfirmDialog::kCancelName)->click();
  pump();
  EXPECT_TRUE(host_->isOpen(find("routing-management-frame")));
  EXPECT_TRUE(sheet_->draft().contains("netflix"));
  tap("netflix");  // reverted by hand: nothing is lost
  tapOutside();
  EXPECT_EQ(find(ConfirmDialog::kCancelName), nullptr);
  EXPECT_EQ(host_->depth(), 0);
  EXPECT_TRUE(closed_.isReady());
}

TEST_F(RoutingSheetTest, DragBeyondSeventyTwoCloses) {
  open();
  // The limit is exclusive: 72 leaves the sheet open and 73 closes it, without waiting for
  // endDrag. The call to endDrag in between separates the two gestures.
  sheet_->dragHeader(72);
  pump();
  EXPECT_EQ(host_->depth(), 1);
  sheet_->endDrag();
  sheet_->dragHeader(73);
  pump();
  EXPECT_EQ(host_->depth(), 0);
}

TEST_F(RoutingSheetTest, SaveClosesOnTrueKeepsTheDraftOnFalse) {
  open();
  tap("netflix");
  button("save-routing-sheet")->click();
  pump();
  EXPECT_TRUE(sheet_->saving());
  EXPECT_FALSE(button("save-routing-sheet")->isEnabled());
  // The answer is read without a pump, so a refusal during a save has to be ready at once.
  EXPECT_FALSE(sheet_->requestClose().get()) << "never closes while saving";
  catalog_.saves.back().complete(false);
  pump();
  EXPECT_FALSE(sheet_->saving());
  EXPECT_TRUE(sheet_->draft().contains("netflix"));
  EXPECT_EQ(host_->depth(), 1);

  button("save-routing-sheet")->click();
  pump();
  // The whole choice is saved, not just the change: youtube was enabled before and netflix was
  // added.
  EXPECT_EQ(catalog_.saved.back(), (QSet<QString>{"youtube", "netflix"}));
  catalog_.saves.back().complete(true);
  pump();
  EXPECT_EQ(host_->depth(), 0);
}

TEST_F(RoutingSheetTest, ConnectedLocksTheChoices) {
  tunnel_.update([](auto& s) { s.status = TunnelStatus::connected; });
  open();
  EXPECT_FALSE(button("save-routing-sheet")->isEnabled());
  EXPECT_NE(find("routing-catalog-locked"), nullptr);
  bool found = false;
  for (auto* label : root_->findChildren<QLabel*>()) {
    found |= label->text() == "Disconnect before changing website choices.";
  }
  EXPECT_TRUE(found);
  tap("netflix");
  EXPECT_FALSE(sheet_->dirty());
}

TEST_F(RoutingSheetTest, FooterWrapsBelowTheScaledWidth) {
  open();
  root_->resize(1000, 800);
  host_->setGeometry(root_->rect());
  pump();
  EXPECT_TRUE(sheet_->footerOnOneLine());
  // There is no pump before the next check, so the new scale must reach the footer synchronously.
  scope_->setTextScale(2.0);
  EXPECT_FALSE(sheet_->footerOnOneLine());
}

}  // namespace
}  // namespace nuvrel::app

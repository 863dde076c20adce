/*
 * Drives real widgets with synthetic keys and clicks, then checks where the focus lands, which
 * signals fire and what Qt's accessibility interfaces report. The tests build their controls on an
 * empty page inside the fixture's window, show it, and only then set the focus, because a hidden
 * widget cannot hold it. Buttons are told apart by object name, which is also how a rebuilt
 * control is matched with the one it replaces. Where a result depends on queued work, such as a
 * dialog opening or a deleted row going away, pump() runs before the check.
 */
#include "client/presentation/widgets/accessibility.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QScrollArea>
#include <vector>

#include "client/presentation/shell/product_drawer.h"
#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app::test {
namespace {

// With accessibility on, as under a screen reader: interfaces are made as soon as widgets
// send their first events, before the views have finished building them.
class AccessibilityTest : public ScreenTest {
 protected:
  // Accessibility goes on before the base set-up, so whatever the base fixture builds is covered
  // as well.
  void SetUp() override {
    QAccessible::setActive(true);
    ScreenTest::SetUp();
  }
  // The switch is global to the process, so it must go off again for the tests that follow. The
  // base teardown runs first, so anything it destroys still goes with accessibility on.
  void TearDown() override {
    ScreenTest::TearDown();
    QAccessible::setActive(false);
  }

  // root_ is the parent and owns the page, so tests use the plain pointer and never delete it.
  QWidget* page() {
    auto* page = new QWidget(root_.get());
    layout_->addWidget(page);
    return page;
  }
};

TEST_F(AccessibilityTest, EnterAndSpaceBothPressTheFocusedButton) {
  QWidget* p = page();
  auto* column = new QVBoxLayout(p);
  auto* field = new QLineEdit(p);
  QPushButton* push = makeButton(ButtonVariant::filled, QStringLiteral("push"), p);
  QToolButton* tool = makeIconButton(IconName::close, QStringLiteral("tool"), p);
  auto* check = new QCheckBox(p);
  // The list type is spelled out because the four pointers differ in type, and a braced list
  // cannot deduce a common one.
  for (QWidget* w : std::initializer_list<QWidget*>{field, push, tool, check}) column->addWidget(w);
  int pushes = 0;
  int tools = 0;
  QObject::connect(push, &QPushButton::clicked, [&] { ++pushes; });
  QObject::connect(tool, &QToolButton::clicked, [&] { ++tools; });
  show();

  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    push->setFocus();
    // Qt reports the keypad's Enter with KeypadModifier, so the push button has to accept that
    // modifier as part of a plain press. The tool button gets the same key without it.
    QTest::keyClick(push, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    tool->setFocus();
    QTest::keyClick(tool, key);
  }
  // Three keys give three clicks. A key handled twice, once by Qt and once by added handling,
  // would push the count above 3.
  EXPECT_EQ(pushes, 3);
  EXPECT_EQ(tools, 3);

  // Enter in a field stays the field's; a check box toggles with Space only, as usual.
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  check->setFocus();
  QTest::keyClick(check, Qt::Key_Return);
  EXPECT_FALSE(check->isChecked());
  EXPECT_EQ(pushes, 3);
  // A modified Enter is not a press.
  push->setFocus();
  QTest::keyClick(push, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(pushes, 3);
}

// Qt takes the focus away from a widget that gets disabled, which would throw a keyboard user off
// the button just pressed. This pins the alternative: the focus stays, presses are refused, and
// screen readers still hear "disabled".
TEST_F(AccessibilityTest, ABusyButtonKeepsTheFocusAndTakesNoPress) {
  QWidget* p = page();
  auto* column = new QVBoxLayout(p);
  QPushButton* busy = makeButton(ButtonVariant::filled, QStringLiteral("busy"), p);
  busy->setText(QStringLiteral("Connect"));
  QPushButton* next = makeButton(ButtonVariant::outlined, QStringLiteral("next"), p);
  column->addWidget(busy);
  column->addWidget(next);
  int presses = 0;
  QObject::connect(busy, &QPushButton::clicked, [&] { ++presses; });
  show();
  busy->setFocus();
  setBusyKeepingFocus(busy, true);
  EXPECT_TRUE(busy->hasFocus());
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(busy, key);
  QTest::mouseClick(busy, Qt::LeftButton);
  EXPECT_EQ(presses, 0);
  EXPECT_TRUE(busy->hasFocus());
  QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(busy);
  ASSERT_NE(spoken, nullptr);
  EXPECT_EQ(spoken->role(), QAccessible::Button);
  // The spoken name comes from the button's text, not from its object name "busy".
  EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("Connect"));
  EXPECT_TRUE(spoken->state().busy);
  EXPECT_TRUE(spoken->state().disabled);
  // The press action must be missing from the list, or a screen reader would offer a press that
  // does nothing.
  EXPECT_TRUE(spoken->actionInterface()->actionNames().indexOf(
                  QAccessibleActionInterface::pressAction()) < 0);

  setBusyKeepingFocus(busy, false);
  // The interface fetched during the busy phase is asked again, so its state has to follow the
  // button and not be fixed when the interface is made.
  EXPECT_FALSE(spoken->state().disabled);
  QTest::keyClick(busy, Qt::Key_Space);
  QTest::keyClick(busy, Qt::Key_Return);
  EXPECT_EQ(presses, 2);
  // The two keys made 2 presses; the action a screen reader would call makes the third through the
  // same clicked signal.
  spoken->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(presses, 3);
}

TEST_F(AccessibilityTest, TabsRadioButtonsAndDialogsAreAnnouncedAsSuch) {
  QWidget* p = page();
  auto* column = new QVBoxLayout(p);
  QPushButton* tab = makeDestination(ProductSection::settings, p);
  tab->setChecked(true);
  auto* segments = new SegmentedControl(p);
  QPushButton* first = segments->addSegment(QStringLiteral("one"), QStringLiteral("One"));
  segments->addSegment(QStringLiteral("two"), QStringLiteral("Two"));
  segments->setSelected(0);
  column->addWidget(tab);
  column->addWidget(segments);
  show();

  QAccessibleInterface* tabFace = QAccessible::queryAccessibleInterface(tab);
  EXPECT_EQ(tabFace->role(), QAccessible::PageTab);
  // A tab says "selected" where a radio button says "checked", though both are checkable push
  // buttons underneath.
  EXPECT_TRUE(tabFace->state().selected);
  QAccessibleInterface* radio = QAccessible::queryAccessibleInterface(first);
  EXPECT_EQ(radio->role(), QAccessible::RadioButton);
  EXPECT_TRUE(radio->state().checked);
  EXPECT_EQ(radio->text(QAccessible::Name), QStringLiteral("One"));

  auto* dialog =
      new ConfirmDialog(*host_, {QStringLiteral("Sign out?"), QStringLiteral("Body"),
                                 QStringLiteral("Cancel"), QStringLiteral("Sign out"), true});
  dialog->open();
  pump();
  QAccessibleInterface* dialogFace = QAccessible::queryAccessibleInterface(dialog);
  EXPECT_EQ(dialogFace->role(), QAccessible::Dialog);
  // Only the title is the dialog's name; the body text is not part of it.
  EXPECT_EQ(dialogFace->text(QAccessible::Name), QStringLiteral("Sign out?"));
  // Opening puts focus on the dialog's first control, never on the dialog's container.
  EXPECT_EQ(QApplication::focusWidget()->objectName(),
            QString::fromLatin1(ConfirmDialog::kCancelName));
}

TEST_F(AccessibilityTest, ASegmentedChoiceIsOneTabStopAndArrowsChoose) {
  QWidget* p = page();
  auto* column = new QVBoxLayout(p);
  auto* segments = new SegmentedControl(p);
  std::vector<QPushButton*> options;
  for (const char* key : {"a", "b", "c"}) {
    options.push_back(segments->addSegment(QString::fromLatin1(key), QString::fromLatin1(key)));
  }
  segments->setSelected(2);
  column->addWidget(segments);
  show();
  // StrongFocus takes Tab and clicks, ClickFocus takes clicks only. With one StrongFocus option,
  // Tab enters the group once and lands on the current choice.
  EXPECT_EQ(options[2]->focusPolicy(), Qt::StrongFocus) << "Tab stops at the chosen option";
  EXPECT_EQ(options[0]->focusPolicy(), Qt::ClickFocus);
  int chosen = -1;
  // Connected after setSelected(2), so only choices made by key are recorded. The start value -1
  // tells "no signal" from index 0.
  QObject::connect(segments, &SegmentedControl::selectionChanged, [&](int i) { chosen = i; });
  options[2]->setFocus();
  // Left from index 2 chooses 1, and both the focus and the tab stop move along. The next key
  // therefore goes to options[1].
  QTest::keyClick(options[2], Qt::Key_Left);
  EXPECT_EQ(chosen, 1);
  EXPECT_TRUE(options[1]->hasFocus());
  EXPECT_EQ(options[1]->focusPolicy(), Qt::StrongFocus);
  QTest::keyClick(options[1], Qt::Key_Right);
  EXPECT_EQ(chosen, 2);
}

TEST_F(AccessibilityTest, TabFollowsTheLayoutsNotTheOrderOfMaking) {
  QWidget* p = page();
  auto* column = new QVBoxLayout(p);
  // Made bottom first, as a rebuild makes the upper rows anew after the lower ones.
  QPushButton* bottom = makeButton(ButtonVariant::text, QStringLiteral("bottom"), p);
  auto* scroll = new QScrollArea(p);
  // Made without a parent, since setWidget() hands it to the scroll area, which then owns it.
  auto* inner = new QWidget;
  auto* innerColumn = new QVBoxLayout(inner);
  QPushButton* middle = makeButton(ButtonVariant::text, QStringLiteral("middle"), inner);
  innerColumn->addWidget(middle);
  scroll->setWidget(inner);
  scroll->setWidgetResizable(true);
  QPushButton* top = makeButton(ButtonVariant::text, QStringLiteral("top"), p);
  column->addWidget(top);
  column->addWidget(scroll);
  column->addWidget(bottom);
  // Qt's own tab order follows creation, which would put bottom before top here. The call comes
  // once the layouts are filled, because their order is what it has to follow.
  orderTabsVisually(p);
  show();

  EXPECT_EQ(firstFocusableControl(p), top);
  top->setFocus();
  QStringList reached;
  // The third Tab goes past the last button of the page; where it lands is not checked.
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached << QApplication::focusWidget()->objectName();
  }
  // The scroll area is no stop of its own.
  EXPECT_EQ(reached.mid(0, 2), (QStringList{"middle", "bottom"}));
}

TEST_F(AccessibilityTest, FocusComesBackToTheControlMadeAgain) {
  QWidget* p = page();
  auto* column = new QVBoxLayout(p);
  QPushButton* before = makeButton(ButtonVariant::text, QStringLiteral("before"), p);
  QPushButton* row = makeButton(ButtonVariant::row, QStringLiteral("row"), p);
  QPushButton* after = makeButton(ButtonVariant::text, QStringLiteral("after"), p);
  column->addWidget(before);
  column->addWidget(row);
  column->addWidget(after);
  show();
  row->setFocus();
  QPushButton* again = nullptr;
  {
    // The keeper must be made while the old row still has the focus, and the new row must be in
    // the layout before the scope ends.
    const FocusKeeper keeper(p);
    row->hide();
    // deleteLater() leaves the old row alive until events run, so for a while two controls are
    // named "row". Hiding it first takes it out of the running for the focus.
    row->deleteLater();
    again = makeButton(ButtonVariant::row, QStringLiteral("row"), p);
    column->insertWidget(1, again);
  }
  // Qt shows a widget added to a visible parent's layout through a queued call, so the new row can
  // take the focus only after events have run.
  pump();
  EXPECT_EQ(QApplication::focusWidget(), again);
}

TEST_F(AccessibilityTest, AnnouncementsReachAShownNotification) {
  show();
  announcer_->announce(QStringLiteral("Connected"));
  const QString region = QString::fromLatin1(Announcer::kLiveRegionName);
  auto* label = find<QLabel>(region);
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->isVisible()) << "screen readers skip hidden objects";
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
  EXPECT_EQ(face->role(), QAccessible::Notification);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Connected"));
  EXPECT_FALSE(face->state().invisible);
  // The same text again is shown afresh (the bridge sends showing, name and value changes).
  announcer_->announce(QStringLiteral("Connected"));
  EXPECT_TRUE(label->isVisible());
  // The repeat counts as an announcement of its own, although the text has not changed.
  EXPECT_EQ(announcer_->announcementCount(), 2);
}

}  // namespace
}  // namespace nuvrel::app::test

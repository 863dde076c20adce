#pragma once

#include <QAccessible>
#include <QPointer>
#include <QString>
#include <QWidget>

class QAbstractButton;

namespace nuvrel::app {

// Keyboard and assistive-tool support shared by every screen. Installed once per process:
// Enter and Return press the focused button (Space already does), and widgets given a role
// with setAccessibleRole() are announced with it.
void installAccessibilitySupport();

// The role assistive tools announce for `widget` (a tab, a radio button, a dialog…). Set it
// while the widget is built, before anything asks for its accessible interface.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// A busy control keeps keyboard focus but takes no press: Qt would move the focus of a
// disabled control on to the next one. Assistive tools read it as busy and unavailable.
void setBusyKeepingFocus(QAbstractButton* button, bool busy);
bool isBusy(const QWidget* widget);

// Links the Tab chain of the focusable widgets under `root` in the order their layouts place
// them (top to bottom, leading to trailing), whatever order they were created in.
void orderTabsVisually(QWidget* root);

// The first widget under `root` that Tab reaches and that is shown (and enabled, unless
// `evenDisabled`), or none. Scroll areas and containers are never chosen.
QWidget* firstFocusableControl(QWidget* root, bool evenDisabled = false);

// Gives `control` the focus now or, while it is disabled, as soon as it is enabled again unless
// a key or the pointer is pressed before (a control still unavailable when its sheet closes).
void focusWhenAble(QWidget* control);

// Gives focus to the first control under `root`; false when there is none.
bool focusFirstControl(QWidget* root, Qt::FocusReason reason = Qt::OtherFocusReason);

// Keeps the keyboard on the control in use while a view makes its widgets again. Made before
// the rebuild, it notes the focused control under `root`; once the new widgets are shown, focus
// that the rebuild moved goes back to that control, or to the new one of the same object name.
class FocusKeeper final {
 public:
  explicit FocusKeeper(QWidget* root);
  ~FocusKeeper();
  FocusKeeper(const FocusKeeper&) = delete;
  FocusKeeper& operator=(const FocusKeeper&) = delete;

 private:
  QPointer<QWidget> root_;
  QPointer<QWidget> focused_;
  QString key_;
};

}  // namespace nuvrel::app

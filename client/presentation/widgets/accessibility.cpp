/*
 * Adds roles, busy buttons, Enter presses, Tab order and focus restoring to ordinary Qt widgets
 * without subclassing them. What it knows about a widget is kept in dynamic properties on that
 * widget, which the accessible interfaces, event filters and free functions here all read. A role
 * set on a widget is picked up by roleFactory when Qt next needs an interface for it, so
 * installAccessibilitySupport() must have run with a QApplication in place. Tab order and the
 * search for a first control share one walk, TabCollector, and so agree on what counts as a stop.
 */
#include "client/presentation/widgets/accessibility.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QToolButton>
#include <vector>

namespace nuvrel::app {
namespace {

// The role is stored as an int and cast back in roleFactory. A widget without this property keeps
// Qt's own accessible interface.
constexpr const char* kRoleProperty = "accessibleRole";
constexpr const char* kBusyProperty = "busy";
// Marks that a BusyGate is already installed, so that repeated calls do not stack filters on one
// button.
constexpr const char* kBusyGateProperty = "busyGate";
// Set on the root of a rebuilt view, not on the control: the object name that a FocusKeeper is
// about to give focus back to.
constexpr const char* kPendingFocusProperty = "pendingFocusKey";

bool isEnterKey(const QKeyEvent* key) {
  // The Enter key of the number pad arrives with KeypadModifier, which is therefore ignored. With
  // Ctrl, Shift or Alt held it is not a press and stays free for shortcuts.
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
         (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool isPressKey(const QKeyEvent* key) {
  return key->key() == Qt::Key_Space || key->key() == Qt::Key_Select || isEnterKey(key);
}

// A button announced with the role it was given, its checked state as checked (and, for tabs,
// selected), and busy while it keeps focus through a busy phase.
class AccessibleButton final : public QAccessibleWidget {
 public:
  AccessibleButton(QAbstractButton* button, QAccessible::Role role)
      : QAccessibleWidget(button, role) {}

  // The name is the first that is not empty of accessible name, button text without its mnemonic
  // mark ("&Save" is read as "Save") and tooltip, so an icon button with only a tooltip still has
  // one.
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name) return QAccessibleWidget::text(t);
    QString name = widget()->accessibleName();
    if (name.isEmpty()) {
      name = button()->text();
      name.remove(QLatin1Char('&'));
    }
    if (name.isEmpty()) name = widget()->toolTip();
    return name;
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (button()->isCheckable()) {
      s.checkable = true;
      s.checked = button()->isChecked();
      if (role() == QAccessible::PageTab) {
        s.selectable = true;
        s.selected = button()->isChecked();
      }
    }
    if (button()->isDown()) s.pressed = true;
    // A busy button is still enabled for Qt, since it has to keep focus, so the base state does
    // not know it is unavailable and both flags are set here.
    if (isBusy(widget())) {
      s.busy = true;
      s.disabled = true;
    }
    return s;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (widget()->isEnabled() && !isBusy(widget())) names.prepend(pressAction());
    return names;
  }

  void doAction(const QString& action) override {
    if (action == pressAction()) {
      // Checked again although actionNames() hides the action, because a tool may act on a list it
      // fetched before the button became busy.
      if (widget()->isEnabled() && !isBusy(widget())) button()->click();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// A drop-down named by its label ("Node") whose value is the item shown; with nothing shown,
// its description says why. Opening it moves the focus into the list, which reads its items.
class AccessibleComboBox final : public QAccessibleWidget {
 public:
  explicit AccessibleComboBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

  QString text(QAccessible::Text t) const override {
    // An index of -1 means that no item is chosen, and the value is then empty.
    if (t == QAccessible::Value)
      return box()->currentIndex() >= 0 ? box()->currentText() : QString();
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.expandable = true;
    // Read from the popup list itself, so the state is right however the list was opened or
    // closed.
    s.expanded = box()->view()->isVisible();
    s.collapsed = !s.expanded;
    return s;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (widget()->isEnabled()) names.prepend(showMenuAction());
    return names;
  }

  void doAction(const QString& action) override {
    // A plain press is accepted too, although only the menu action is added to the list above, and
    // both open the list.
    if (action == showMenuAction() || action == pressAction()) {
      if (widget()->isEnabled()) box()->showPopup();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

// Returning null leaves the object to Qt's other factories. Qt keeps the interface it gets, so a
// role set later has no effect until the old one is deleted, which setAccessibleRole() takes care
// of.
QAccessibleInterface* roleFactory(const QString&, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  const QVariant role = object->property(kRoleProperty);
  if (!role.isValid()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  const auto chosen = static_cast<QAccessible::Role>(role.toInt());
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    return new AccessibleButton(button, chosen);
  }
  // A combo box given some other role falls through to the plain interface below, which has no
  // value or menu action of its own.
  if (auto* box = qobject_cast<QComboBox*>(widget); box && chosen == QAccessible::ComboBox) {
    return new AccessibleComboBox(box);
  }
  return new QAccessibleWidget(widget, chosen);
}

// Enter and Return press the focused button as Space does; a button with a menu opens it.
class EnterPressesButtons final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!isEnterKey(key)) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    // Check boxes and radio buttons are left out, so Enter on them goes on to whatever else
    // handles it, such as a dialog's default button.
    if (button == nullptr || !button->hasFocus() || !button->isEnabled() ||
        qobject_cast<QCheckBox*>(button) != nullptr ||
        qobject_cast<QRadioButton*>(button) != nullptr) {
      return false;
    }
    // Holding Enter down clicks once: the repeats are consumed here. Consuming the key on a busy
    // button also stops it from reaching a parent that might act on it.
    if (key->isAutoRepeat() || isBusy(button)) return true;
    if (auto* tool = qobject_cast<QToolButton*>(button); tool && tool->menu()) {
      tool->showMenu();
    } else if (auto* push = qobject_cast<QPushButton*>(button); push && push->menu()) {
      push->showMenu();
    } else {
      button->click();
    }
    return true;
  }
};

// Swallows presses while the button it watches is busy.
class BusyGate final : public QObject {
 public:
  using QObject::QObject;

 protected:
  // The filter stays on the button for good and lets everything through while the busy property is
  // false.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!isBusy(static_cast<QWidget*>(watched))) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        return true;
      case QEvent::KeyPress:
      // Releases are swallowed as well, because Qt clicks a button when Space is released, not
      // when it is pressed. Tab and other keys pass, so the user can still leave the button.
      case QEvent::KeyRelease:
        return isPressKey(static_cast<QKeyEvent*>(event));
      default:
        return false;
    }
  }
};

// Focuses the widget it is attached to once that can take it, unless the user presses a key
// or the pointer first (they went on elsewhere).
class PendingFocus final : public QObject {
 public:
  // The target is the parent, so this object goes when the target does and target_ cannot outlive
  // it. The filter on the application is what sees presses made elsewhere.
  explicit PendingFocus(QWidget* target) : QObject(target), target_(target) {
    target->installEventFilter(this);
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == QEvent::KeyPress || type == QEvent::MouseButtonPress) {
      // Deletion is deferred because the object is still inside its own filter call. Returning
      // false lets the press reach its real receiver.
      deleteLater();
      return false;
    }
    if (watched != target_ || (type != QEvent::EnabledChange && type != QEvent::Show)) {
      return false;
    }
    // Both conditions are needed: a control that is shown while disabled, or enabled while hidden,
    // goes on waiting for the other event.
    if (target_->isEnabled() && target_->isVisible()) {
      target_->setFocus(Qt::OtherFocusReason);
      deleteLater();
    }
    return false;
  }

 private:
  QWidget* target_;
};

// Scroll areas and scroll bars may accept Tab by policy but are not counted as stops, so the walk
// goes on into their contents.
bool isTabStop(const QWidget* widget) {
  return (widget->focusPolicy() & Qt::TabFocus) &&
         qobject_cast<const QAbstractScrollArea*>(widget) == nullptr &&
         qobject_cast<const QScrollBar*>(widget) == nullptr;
}

// Walks depth first, layouts before loose children. Hidden and disabled widgets are collected too,
// so callers filter where that matters.
class TabCollector {
 public:
  explicit TabCollector(QWidget* root) : root_(root) {}

  std::vector<QWidget*> collect() {
    visit(root_);
    // Hands the result over and leaves the collector empty, so one collector serves one call.
    return std::move(found_);
  }

 private:
  void visitLayout(QLayout* layout) {
    for (int i = 0; i < layout->count(); ++i) {
      QLayoutItem* item = layout->itemAt(i);
      if (QWidget* widget = item->widget()) {
        visit(widget);
      } else if (QLayout* inner = item->layout()) {
        visitLayout(inner);
      }
    }
  }

  void visit(QWidget* widget) {
    // A widget in a layout is also among its parent's children, so without this check it would be
    // listed twice.
    if (seen_.contains(widget)) return;
    seen_.insert(widget);
    // A dialog or popup parented here has a Tab chain of its own.
    if (widget != root_ && widget->isWindow()) return;
    if (widget != root_ && isTabStop(widget)) {
      found_.push_back(widget);
      // Not descended into: the inner widgets of a composite control are part of that one stop.
      return;
    }
    if (QLayout* layout = widget->layout()) visitLayout(layout);
    // Children outside any layout (scroll area contents, overlays) in the order they were made.
    for (QObject* child : widget->children()) {
      if (child->isWidgetType()) visit(static_cast<QWidget*>(child));
    }
  }

  QWidget* root_;
  QSet<QWidget*> seen_;
  std::vector<QWidget*> found_;
};

}  // namespace

void installAccessibilitySupport() {
  static bool installed = false;
  // Without an application nothing is marked as installed, so a later call can still do the work.
  if (installed || QApplication::instance() == nullptr) return;
  installed = true;
  QAccessible::installFactory(roleFactory);
  QApplication::instance()->installEventFilter(new EnterPressesButtons(QApplication::instance()));
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
  widget->setProperty(kRoleProperty, static_cast<int>(role));
  // An interface made before the role was given (a state change while the widget was built)
  // gives way, so that the next one asked for carries the role.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
  // The role alone is not enough: Qt's own button interface may report the same role but knows
  // nothing of the busy state, so the class is compared as well.
  const bool ours = qobject_cast<QAbstractButton*>(widget) != nullptr
                        ? dynamic_cast<AccessibleButton*>(made) != nullptr
                    : qobject_cast<QComboBox*>(widget) != nullptr
                        ? dynamic_cast<AccessibleComboBox*>(made) != nullptr
                        : true;
  if (made != nullptr && (!ours || made->role() != role)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

bool isBusy(const QWidget* widget) { return widget->property(kBusyProperty).toBool(); }

void setBusyKeepingFocus(QAbstractButton* button, bool busy) {
  // The busy state is reported by AccessibleButton, which roleFactory makes only for widgets with
  // a role. A role given earlier, such as a tab's, is kept.
  if (!button->property(kRoleProperty).isValid()) {
    setAccessibleRole(button, QAccessible::Button);
  }
  if (!button->property(kBusyGateProperty).toBool()) {
    button->setProperty(kBusyGateProperty, true);
    button->installEventFilter(new BusyGate(button));
  }
  // No change means no event, so tools are not told the same state again.
  if (isBusy(button) == busy) return;
  button->setProperty(kBusyProperty, busy);
  // A button made busy in the middle of a press would stay drawn as pressed, since BusyGate
  // swallows the release that would lift it.
  if (busy) button->setDown(false);
  button->setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
  // These flags name which states changed, not their new values, so the same two are set when busy
  // ends.
  QAccessible::State changed;
  changed.busy = true;
  changed.disabled = true;
  QAccessibleStateChangeEvent event(button, changed);
  QAccessible::updateAccessibility(&event);
}

void orderTabsVisually(QWidget* root) {
  const std::vector<QWidget*> stops = TabCollector(root).collect();
  // Links neighbours: stops A, B, C give the pairs A-B and B-C. With none or one there is nothing
  // to link.
  for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

QWidget* firstFocusableControl(QWidget* root, bool evenDisabled) {
  for (QWidget* widget : TabCollector(root).collect()) {
    // Before the root is shown isVisible() is false for all its children, so the question becomes
    // whether the widget would appear together with the root.
    const bool shown = root->isVisible() ? widget->isVisible() : widget->isVisibleTo(root);
    if (shown && (evenDisabled || widget->isEnabled())) return widget;
  }
  return nullptr;
}

void focusWhenAble(QWidget* control) {
  if (control == nullptr) return;
  if (control->isVisible() && control->isEnabled()) {
    control->setFocus(Qt::OtherFocusReason);
    return;
  }
  // Not leaked: it becomes a child of the control and deletes itself once focus is given or the
  // user presses something.
  new PendingFocus(control);
}

FocusKeeper::FocusKeeper(QWidget* root) : root_(root) {
  // The window's focus child, so that an inactive window keeps it too.
  QWidget* focused = root->window()->focusWidget();
  // The root itself does not count as inside, so focus on the root is not noted here.
  if (focused != nullptr && root->isAncestorOf(focused) && focused->isVisible()) {
    focused_ = focused;
    key_ = focused->objectName();
  } else {
    // A rebuild right after another: the control the first one is bringing back.
    key_ = root->property(kPendingFocusProperty).toString();
  }
}

FocusKeeper::~FocusKeeper() {
  // A control without an object name cannot be found again after a rebuild, so nothing is restored
  // for it. The root may also have been destroyed in the meantime.
  if (!root_ || key_.isEmpty()) return;
  // The rebuild left the control alone, so there is nothing to bring back.
  if (focused_ && root_->window()->focusWidget() == focused_ && focused_->isVisible()) return;
  root_->setProperty(kPendingFocusProperty, key_);
  // Where the rebuild left the focus; a control elsewhere that takes it before the new widgets
  // are shown (a sheet opening) keeps it.
  const QPointer<QWidget> movedTo = root_->window()->focusWidget();
  const QPointer<QWidget> root = root_;
  const QString key = key_;
  // Runs on the next pass of the event loop, when the new widgets have had a chance to be shown.
  // With the root as context, the timer does not fire once the root is gone.
  QTimer::singleShot(0, root.data(), [root, movedTo, key] {
    if (!root) return;
    // A later rebuild may have stored another key by now, and that one is left for its own timer
    // to clear.
    if (root->property(kPendingFocusProperty).toString() == key) {
      root->setProperty(kPendingFocusProperty, QVariant());
    }
    QWidget* now = root->window()->focusWidget();
    // Focus that has since moved to a visible widget outside the root was taken on purpose and is
    // not pulled back.
    if (now && now != movedTo.data() && now->isVisible() && !root->isAncestorOf(now)) return;
    for (QWidget* candidate : root->findChildren<QWidget*>(key)) {
      // Old widgets awaiting deletion can share the name with new ones, so those hidden or
      // disabled are passed over. If none fits, focus stays where it is.
      if (candidate->isVisible() && candidate->isEnabled()) {
        if (candidate != now) candidate->setFocus(Qt::OtherFocusReason);
        return;
      }
    }
  });
}

bool focusFirstControl(QWidget* root, Qt::FocusReason reason) {
  // Skips disabled controls by default, so false can also mean that the controls under the root
  // are all hidden or disabled.
  QWidget* first = firstFocusableControl(root);
  if (first == nullptr) return false;
  first->setFocus(reason);
  return true;
}

}  // namespace nuvrel::app

/*
 * Makes marked popups reachable to assistive technology as extra top-level children of the
 * application's accessible object. The first marking with an application present installs a
 * factory that supplies this extended object. It stores no list but searches the top-level widgets
 * at each query, so a popup comes and goes with its visibility.
 */
#include "host/shell/popover_accessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QWidget>

namespace nuvrel::host {
namespace {

constexpr const char* kListedProperty = "listedInAccessibilityTree";

// The application's accessible object, with the marked popups that are shown as further
// top-level children.
class ApplicationWithPopups final : public QAccessibleApplication {
 public:
  int childCount() const override {
    return QAccessibleApplication::childCount() + static_cast<int>(popups().size());
  }

  QAccessibleInterface* child(int index) const override {
    const int own = QAccessibleApplication::childCount();
    if (index < own) return QAccessibleApplication::child(index);
    // Popups follow the own children: with 2 own and 1 popup, index 2 gives popup 0 and index 3
    // null. indexOfChild must add the same offset.
    const QWidgetList shown = popups();
    if (index - own >= shown.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(shown.at(index - own));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    const int found = QAccessibleApplication::indexOfChild(child);
    if (found >= 0 || child == nullptr) return found;
    const int at = static_cast<int>(popups().indexOf(qobject_cast<QWidget*>(child->object())));
    return at < 0 ? -1 : QAccessibleApplication::childCount() + at;
  }

 private:
  static QWidgetList popups() {
    QWidgetList shown;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->isVisible() && window->windowType() == Qt::Popup &&
          window->property(kListedProperty).toBool()) {
        shown.push_back(window);
      }
    }
    return shown;
  }
};

QAccessibleInterface* applicationFactory(const QString&, QObject* object) {
  if (object == nullptr || object != QCoreApplication::instance()) return nullptr;
  return new ApplicationWithPopups;
}

void installOnce() {
  static bool installed = false;
  // Without an application the flag stays false, so a later call can still install.
  if (installed || QCoreApplication::instance() == nullptr) return;
  installed = true;
  QAccessible::installFactory(applicationFactory);
  // An application object made before the factory was there gives way to the new kind.
  QAccessibleInterface* current = QAccessible::queryAccessibleInterface(qApp);
  // Qt caches interfaces per object, so the factory is asked only once the old one is deleted.
  if (current != nullptr && dynamic_cast<ApplicationWithPopups*>(current) == nullptr) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(current));
  }
}

}  // namespace

void listPopupInAccessibilityTree(QWidget* popup) {
  installOnce();
  // The mark has no effect on a widget whose window type is not Qt::Popup.
  popup->setProperty(kListedProperty, true);
}

}  // namespace nuvrel::host

/*
 * Gives a label the heading role for assistive tools through an accessibility factory, installed
 * once per process by the first HeadingLabel made. The factory matches the class by its full name
 * as a string, so a rename or a move to another namespace must change that string too.
 */
#include "client/presentation/widgets/heading_label.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace nuvrel::app {
namespace {

class HeadingAccessible final : public QAccessibleWidget {
 public:
  explicit HeadingAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Heading) {}
  QString text(QAccessible::Text kind) const override {
    // The cast holds because the factory makes this object for HeadingLabel, a QLabel, alone.
    if (kind == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* headingFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("nuvrel::app::HeadingLabel") && object->isWidgetType()) {
    return new HeadingAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

}  // namespace

HeadingLabel::HeadingLabel(const QString& role, QWidget* parent) : QLabel(parent) {
  static const bool installed = [] {
    QAccessible::installFactory(headingFactory);
    return true;
  }();
  (void)installed;
  setProperty("role", role);
  setTextFormat(Qt::PlainText);
}

void HeadingLabel::setHeading(const QString& text) {
  setText(text);
  setAccessibleName(text);
}

}  // namespace nuvrel::app

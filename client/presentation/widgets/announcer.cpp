#include "client/presentation/widgets/announcer.h"

#include <QAccessible>

#include "client/presentation/widgets/accessibility.h"

namespace nuvrel::app {

Announcer::Announcer(QWidget* window) : QObject(window), region_(new QLabel(window)) {
  installAccessibilitySupport();
  region_->setObjectName(QString::fromLatin1(kLiveRegionName));
  setAccessibleRole(region_, QAccessible::Notification);
  region_->setGeometry(0, 0, 1, 1);
  region_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Painted under everything else: the region is there for assistive tools only.
  region_->setStyleSheet(QStringLiteral("color: transparent; background: transparent;"));
  region_->lower();
}

void Announcer::announce(const QString& text, QWidget* source) {
  last_ = text;
  ++count_;
  if (source) source->setAccessibleDescription(text);
  if (!region_) return;
  // Shown again with every message, so a repeated text is spoken again too.
  region_->hide();
  region_->setText(text);
  region_->setAccessibleName(text);
  region_->setAccessibleDescription(text);
  region_->setGeometry(0, 0, 1, 1);
  region_->show();
  region_->lower();
  QAccessibleEvent named(region_.data(), QAccessible::NameChanged);
  QAccessible::updateAccessibility(&named);
  QAccessibleValueChangeEvent valued(region_.data(), text);
  QAccessible::updateAccessibility(&valued);
}

}  // namespace nuvrel::app

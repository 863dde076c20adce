#include "client/presentation/widgets/announcer.h"

#include <QAccessible>

namespace nuvrel::app {

Announcer::Announcer(QWidget* window) : QObject(window), region_(new QLabel(window)) {
  region_->setObjectName(QString::fromLatin1(kLiveRegionName));
  region_->setGeometry(0, 0, 1, 1);
  region_->setAttribute(Qt::WA_TransparentForMouseEvents);
  region_->lower();
}

void Announcer::announce(const QString& text, QWidget* source) {
  last_ = text;
  ++count_;
  if (source) source->setAccessibleDescription(text);
  if (!region_) return;
  region_->setAccessibleName(text);
  region_->setAccessibleDescription(text);
  QAccessibleEvent event(region_.data(), QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

}  // namespace nuvrel::app

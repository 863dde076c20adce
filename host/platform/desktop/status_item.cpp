#include "host/platform/desktop/status_item.h"

#include <QMenu>

namespace nuvrel::host {

QtStatusItem::QtStatusItem() : icon_(new QSystemTrayIcon(this)) {
  connect(icon_, &QSystemTrayIcon::activated, this, &StatusItem::activated);
}

QtStatusItem::~QtStatusItem() = default;

void QtStatusItem::setIcon(const QIcon& icon) {
  icon_->setIcon(icon);
  // Shown with its first icon, and from then on, so that Qt docks the item whenever a tray
  // turns up.
  if (!icon_->isVisible()) icon_->show();
}

void QtStatusItem::setToolTip(const QString& text) { icon_->setToolTip(text); }

QRect QtStatusItem::geometry() const { return icon_->geometry(); }

void QtStatusItem::setContextMenu(QMenu* menu) { icon_->setContextMenu(menu); }

bool QtStatusItem::isAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtStatusItem::remove() { icon_->hide(); }

}  // namespace nuvrel::host

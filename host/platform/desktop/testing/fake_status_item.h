/*
 * An in-memory tray item for tests: the overridden setters store their argument for the accessors
 * to return, the test scripts what the item answers, and activate() emits the same signal a tray
 * click would.
 */
#pragma once

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QString>

#include "host/platform/desktop/status_item.h"

namespace nuvrel::host {

// Records what the item was given; tests set its geometry and availability and activate it.
class FakeStatusItem final : public StatusItem {
  Q_OBJECT

 public:
  void setIcon(const QIcon& icon) override {
    icon_ = icon;
    // Counts calls, not differences: setting the same icon twice adds two.
    ++iconChanges_;
  }
  void setToolTip(const QString& text) override {
    toolTip_ = text;
    ++toolTipChanges_;
  }
  QRect geometry() const override { return geometry_; }
  void setContextMenu(QMenu* menu) override { menu_ = menu; }
  bool isAvailable() const override { return available_; }
  // Sets a flag and nothing more, so icons and tooltips given afterwards are still recorded.
  void remove() override { removed_ = true; }

  void setGeometry(const QRect& geometry) { geometry_ = geometry; }
  void setAvailable(bool available) { available_ = available; }
  void activate(Activation reason) { Q_EMIT activated(reason); }

  const QIcon& icon() const { return icon_; }
  const QString& toolTip() const { return toolTip_; }
  QMenu* contextMenu() const { return menu_; }
  int iconChanges() const { return iconChanges_; }
  int toolTipChanges() const { return toolTipChanges_; }
  bool removed() const { return removed_; }

 private:
  QIcon icon_;
  QString toolTip_;
  QRect geometry_;
  // Not owned. The QPointer turns null when the menu is destroyed, so contextMenu() does not
  // return a dangling pointer.
  QPointer<QMenu> menu_;
  bool available_ = true;
  bool removed_ = false;
  int iconChanges_ = 0;
  int toolTipChanges_ = 0;
};

}  // namespace nuvrel::host

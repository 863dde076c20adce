#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

namespace nuvrel::host {

// The one item of the desktop's system tray. The item is shown from its first icon on; a tray
// that appears later docks it without being asked again.
class StatusItem : public QObject {
  Q_OBJECT

 public:
  using Activation = QSystemTrayIcon::ActivationReason;

  virtual void setIcon(const QIcon& icon) = 0;
  virtual void setToolTip(const QString& text) = 0;
  // Where the icon sits on the screen, in global coordinates; empty when no tray shows it.
  virtual QRect geometry() const = 0;
  // The tray pops this menu up itself on a right click. Not owned.
  virtual void setContextMenu(QMenu* menu) = 0;
  // Whether a tray is there to show the item now.
  virtual bool isAvailable() const = 0;
  // Takes the item off the tray for good.
  virtual void remove() = 0;

 signals:
  void activated(QSystemTrayIcon::ActivationReason reason);
};

// Over QSystemTrayIcon: XEmbed or StatusNotifier, whichever the platform offers.
class QtStatusItem final : public StatusItem {
  Q_OBJECT

 public:
  QtStatusItem();
  ~QtStatusItem() override;

  void setIcon(const QIcon& icon) override;
  void setToolTip(const QString& text) override;
  QRect geometry() const override;
  void setContextMenu(QMenu* menu) override;
  bool isAvailable() const override;
  void remove() override;

 private:
  QSystemTrayIcon* icon_;
};

// Records what the item was given; tests set its geometry and availability and activate it.
class FakeStatusItem final : public StatusItem {
  Q_OBJECT

 public:
  void setIcon(const QIcon& icon) override {
    icon_ = icon;
    ++iconChanges_;
  }
  void setToolTip(const QString& text) override {
    toolTip_ = text;
    ++toolTipChanges_;
  }
  QRect geometry() const override { return geometry_; }
  void setContextMenu(QMenu* menu) override { menu_ = menu; }
  bool isAvailable() const override { return available_; }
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
  QPointer<QMenu> menu_;
  bool available_ = true;
  bool removed_ = false;
  int iconChanges_ = 0;
  int toolTipChanges_ = 0;
};

}  // namespace nuvrel::host

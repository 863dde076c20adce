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

}  // namespace nuvrel::host

/*
 * Holds a page in one top-level window, settles it and saves its picture. The constructor gives
 * the scope raw pointers to a sheet host and announcer that the window owns. A scene is shown
 * before it is saved, and saving also closes sheets.
 */
#include "testing/gallery/stage.h"

#include <QApplication>
#include <QPixmap>
#include <QScreen>

#include "testing/gallery/gallery.h"

namespace nuvrel::gallery {

Stage::Stage(app::ViewScope& scope, QSize size, const std::function<void(QWidget&)>& theme) {
  root_.resize(size);
  // At the screen's origin, where a screen capture looks.
  root_.move(0, 0);
  theme(root_);
  layout_ = new QVBoxLayout(&root_);
  layout_->setContentsMargins(0, 0, 0, 0);
  sheets_ = new app::SheetHost(&root_);
  announcer_ = new app::Announcer(&root_);
  scope.setSheetHost(sheets_);
  scope.setAnnouncer(announcer_);
}

void Stage::show(QWidget* page, bool active) {
  layout_->addWidget(page);
  root_.show();
  if (active) {
    QApplication::setActiveWindow(&root_);
    root_.activateWindow();
  }
  settle();
  // The page became a child of the window after the sheet host, so it would otherwise be stacked
  // above it.
  sheets_->raise();
}

bool Stage::save(const QString& path, Capture capture) {
  settle();
  QPixmap shot;
  if (capture == Capture::screen && root_.screen() &&
      QGuiApplication::platformName() != QLatin1String("offscreen")) {
    shot = root_.screen()->grabWindow(0, 0, 0, root_.width(), root_.height());
  }
  // Window mode, the offscreen platform and an empty screen grab all end here, with the widget
  // rendering itself.
  if (shot.isNull()) shot = root_.grab();
  const bool saved = shot.save(path);
  sheets_->popToFirst();
  if (sheets_->top()) sheets_->close(sheets_->top());
  settle();
  return saved;
}

}  // namespace nuvrel::gallery

/*
 * Paints one of two optional images, chosen by connection state. update picks the variant and
 * schedules a repaint, which fetches the image through currentImage and tints it with the
 * palette's colour of that moment.
 */
#include "host/shell/status_bar_icon_view.h"

#include <QPainter>

#include "host/shell/status_bar_images.h"

namespace nuvrel::host {

StatusBarIconView::StatusBarIconView(std::optional<QImage> disconnectedImage,
                                     std::optional<QImage> connectedImage, QWidget* parent)
    : QWidget(parent),
      disconnectedImage_(std::move(disconnectedImage)),
      connectedImage_(std::move(connectedImage)) {
  // Mouse events go to the widget beneath the icon.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(kIconSize, kIconSize);
  update(StatusBarConnectionState::kUnavailable);
}

const std::optional<QImage>& StatusBarIconView::currentImage() const {
  return variant_ == StatusBarIconVariant::kConnected ? connectedImage_ : disconnectedImage_;
}

// States other than connected, unavailable and the transitions included, share the disconnected
// image.
void StatusBarIconView::update(StatusBarConnectionState state) {
  variant_ = state == StatusBarConnectionState::kConnected ? StatusBarIconVariant::kConnected
                                                           : StatusBarIconVariant::kDisconnected;
  // Qualified because the update declared here hides QWidget's own.
  QWidget::update();
}

void StatusBarIconView::paintEvent(QPaintEvent*) {
  const std::optional<QImage>& image = currentImage();
  if (!image) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(rect()),
                    StatusBarImages::tinted(*image, palette().color(QPalette::WindowText)));
}

}  // namespace nuvrel::host

/*
 * Renders named SVG resources to images and recolours images through their alpha.
 */
#include "host/shell/status_bar_images.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace nuvrel::host {

std::optional<QImage> StatusBarImages::load(const QString& name, QSize size,
                                            qreal devicePixelRatio) {
  const QString path = QStringLiteral(":/nuvrel/status/%1.svg").arg(name);
  if (!QFile::exists(path)) return std::nullopt;
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return std::nullopt;
  // The size is logical: 16 x 16 at ratio 2 makes 32 x 32 pixels, and the ratio set next lets the
  // painter go on counting in 16 x 16.
  QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  return image;
}

QImage StatusBarImages::tinted(const QImage& image, const QColor& color) {
  QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&result);
  // SourceIn keeps the fill only as far as the image is opaque, so clear pixels stay clear.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRectF(QPointF(0, 0), result.deviceIndependentSize()), color);
  return result;
}

}  // namespace nuvrel::host

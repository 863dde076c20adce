/*
 * Turns a ScreenIcon value into a tinted QIcon by building a small SVG document in memory and
 * painting it into pixmaps. screenIcon asks render for four pixmaps, a normal and a faded one at
 * each of two pixel ratios, and render takes the shapes from pathsOf. No state is kept between
 * calls, so each call renders again.
 */
#include "client/presentation/connection/screen_icons.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace nuvrel::app {
namespace {

// Shapes are drawn in the 24 by 24 view box set up by render and inherit its stroke and its "fill
// none"; the solid ones, play and stop, set their own fill.
const char* pathsOf(ScreenIcon icon) {
  switch (icon) {
    case ScreenIcon::openInNew:
      return R"(<path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>)";
    case ScreenIcon::refresh:
      return R"(<path d="M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7"/>)";
    case ScreenIcon::location:
      return R"(<path d="M12 21s-7-6.2-7-11.5a7 7 0 0 1 14 0C19 14.8 12 21 12 21z"/><circle cx="12" cy="9.5" r="2.5"/>)";
    case ScreenIcon::play:
      return R"(<path d="M8 5.5v13l10.5-6.5z" fill="currentColor"/>)";
    case ScreenIcon::stop:
      return R"(<rect x="6.5" y="6.5" width="11" height="11" rx="2" fill="currentColor"/>)";
    case ScreenIcon::check:
      return R"(<path d="M5 12.5l4.5 4.5L19 7.5"/>)";
    case ScreenIcon::lock:
      return R"(<rect x="5" y="11" width="14" height="9" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>)";
    case ScreenIcon::globe:
      return R"(<circle cx="12" cy="12" r="8.5"/><path d="M3.5 12h17M12 3.5c2.5 2.6 3.7 5.4 3.7 8.5s-1.2 5.9-3.7 8.5c-2.5-2.6-3.7-5.4-3.7-8.5s1.2-5.9 3.7-8.5z"/>)";
    case ScreenIcon::search:
      return R"(<circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5 5"/>)";
    case ScreenIcon::chevronRight:
      return R"(<path d="M9.5 6l6 6-6 6"/>)";
  }
  return "";
}

QPixmap render(ScreenIcon icon, const QColor& color, int size, qreal ratio) {
  QByteArray svg =
      QByteArray(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )"
                 R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" )"
                 R"(stroke-linejoin="round">)") +
      QByteArray(pathsOf(icon)) + QByteArray("</svg>");
  // The hex name carries no alpha, so the colour's transparency is applied through the painter's
  // opacity below.
  svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(color.alphaF());
  QSvgRenderer(svg).render(&painter, QRectF(0, 0, size * ratio, size * ratio));
  painter.end();
  // Set only after painting, which works in device pixels: size 20 at ratio 2 fills a 40 by 40
  // pixmap that then counts as 20 logical units.
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

}  // namespace

QIcon screenIcon(ScreenIcon icon, const QColor& color, int logicalSize) {
  QIcon result;
  QColor faded = color;
  // Scales the colour's own alpha, so a colour at 0.5 fades to 0.2.
  faded.setAlphaF(color.alphaF() * 0.4);
  for (qreal ratio : {1.0, 2.0}) {
    result.addPixmap(render(icon, color, logicalSize, ratio), QIcon::Normal);
    result.addPixmap(render(icon, faded, logicalSize, ratio), QIcon::Disabled);
  }
  return result;
}

}  // namespace nuvrel::app

/*
 * Draws the interface's icons from SVG files embedded as Qt resources. An icon name becomes a
 * resource path, its bytes are read once, and an icon engine keeps them with a colour, so each
 * paint renders the vector afresh instead of scaling a bitmap. The brand mark takes a shorter
 * path: it is rendered straight into a pixmap, without tinting.
 */
#include "client/presentation/style/icons.h"

#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

// Q_INIT_RESOURCE cannot be used inside a namespace, so this wrapper stays at global scope.
static void initIconResources() { Q_INIT_RESOURCE(icons); }

namespace nuvrel::app {
namespace {

QString fileOf(IconName name) {
  switch (name) {
    case IconName::shield:
      return QStringLiteral("shield");
    case IconName::person:
      return QStringLiteral("person");
    case IconName::tune:
      return QStringLiteral("tune");
    case IconName::login:
      return QStringLiteral("login");
    case IconName::logout:
      return QStringLiteral("logout");
    case IconName::menu:
      return QStringLiteral("menu");
    case IconName::back:
      return QStringLiteral("back");
    case IconName::close:
      return QStringLiteral("close");
    case IconName::expandMore:
      return QStringLiteral("expand_more");
    case IconName::power:
      return QStringLiteral("power");
    case IconName::info:
      return QStringLiteral("info");
    case IconName::language:
      return QStringLiteral("language");
    case IconName::brand:
      return QStringLiteral("brand");
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can warn
  // when a new icon lacks its file name.
  return QStringLiteral("info");
}

// The static initialiser registers the resources once, before the first open. A file that cannot
// be opened yields an empty array.
QByteArray svgSource(IconName name) {
  static const bool initialised = [] {
    initIconResources();
    return true;
  }();
  (void)initialised;
  QFile file(QStringLiteral(":/nuvrel/icons/%1.svg").arg(fileOf(name)));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

class TintedSvgEngine final : public QIconEngine {
 public:
  TintedSvgEngine(QByteArray source, QColor color)
      : source_(std::move(source)), color_(std::move(color)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    QColor color = color_;
    // The fade multiplies the colour's own alpha: 1.0 becomes 0.4, 0.5 becomes 0.2.
    if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4);
    QByteArray tinted = source_;
    // HexRgb drops the alpha, so the translucency is applied below through the painter's opacity.
    tinted.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(tinted);
    painter->save();
    painter->setOpacity(painter->opacity() * color.alphaF());
    renderer.render(painter, rect);
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    QPixmap pixmap(size * scale);
    pixmap.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixmap is changed and returned.
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      paint(&painter, QRect(QPoint(0, 0), size * scale), mode, state);
    }
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
  }

  QIconEngine* clone() const override { return new TintedSvgEngine(source_, color_); }

 private:
  QByteArray source_;
  QColor color_;
};

}  // namespace

QIcon themedIcon(IconName name, const QColor& color) {
  return QIcon(new TintedSvgEngine(svgSource(name), color));
}

QPixmap brandPixmap(int logicalSize, qreal ratio) {
  QPixmap pixmap(QSize(logicalSize, logicalSize) * ratio);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer(svgSource(IconName::brand));
    renderer.render(&painter);
  }
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

}  // namespace nuvrel::app

#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <optional>

namespace nuvrel::host {

// The images the host ships: the two status icons, the popover's brand icon and the sliders
// glyph of its manage button. SVG, drawn at the size asked for.
class StatusBarImages {
 public:
  static constexpr const char* kDisconnected = "NuvrelStatusIconDisconnected";
  static constexpr const char* kConnected = "NuvrelStatusIconConnected";
  static constexpr const char* kBrand = "NuvrelStatusIcon";
  static constexpr const char* kSliders = "SlidersGlyph";

  // None when no image of that name ships.
  static std::optional<QImage> load(const QString& name, QSize size, qreal devicePixelRatio = 1);
  // The image drawn in one colour through its own alpha: what a template image becomes.
  static QImage tinted(const QImage& image, const QColor& color);
};

}  // namespace nuvrel::host

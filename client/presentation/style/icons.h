#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace nuvrel::app {

enum class IconName {
  shield,
  person,
  tune,
  login,
  logout,
  menu,
  back,
  close,
  expandMore,
  power,
  info,
  language,
  brand
};

// A shipped SVG icon drawn in `color` at whatever size and pixel ratio it is painted, so it
// stays crisp at 2x; disabled controls get it at 40 %.
QIcon themedIcon(IconName name, const QColor& color);
// The brand mark at `logicalSize` for the device pixel ratio `ratio`.
QPixmap brandPixmap(int logicalSize, qreal ratio);

}  // namespace nuvrel::app

#pragma once

#include <QColor>
#include <QIcon>

namespace nuvrel::app {

// Icons of the connection and routing screens, beside the foundation's set.
enum class ScreenIcon {
  openInNew,
  refresh,
  location,
  play,
  stop,
  check,
  lock,
  globe,
  search,
  chevronRight
};

// The icon in `color` at 1x and 2x, and at 40 % when disabled.
QIcon screenIcon(ScreenIcon icon, const QColor& color, int logicalSize = 20);

}  // namespace nuvrel::app

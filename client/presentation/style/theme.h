#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include "client/localization/app_locale.h"

class QWidget;

namespace nuvrel::app {

// The product's one light theme. Sizes are logical pixels on a 4-pixel grid.
struct Theme {
  QColor primary{0x00, 0x6F, 0xDD};
  QColor onPrimary{0xFF, 0xFF, 0xFF};
  QColor surface{0xFC, 0xFC, 0xFD};
  QColor onSurface{0x20, 0x21, 0x24};
  QColor outlineVariant{0xE2, 0xE4, 0xE9};
  QColor background{0xFC, 0xFC, 0xFD};
  QColor divider{0xE2, 0xE4, 0xE9};
  QColor card{0xFF, 0xFF, 0xFF};
  QColor sidebar{0xF4, 0xF5, 0xF8};
  QColor muted{0x5F, 0x63, 0x68};
  QColor error{0xC5, 0x22, 0x1F};
  // Borders of fields, pickers and check boxes: at least 3:1 on the card and the page.
  QColor controlOutline{0x80, 0x86, 0x8F};
  QColor controlOutlineHover{0x5F, 0x63, 0x68};
  // The focus ring of filled controls: 3:1 against the primary fill and against the page.
  QColor focusOnFill{0x0A, 0x1F, 0x3D};
  // The sheet and dialog barrier: black at 54 %.
  QColor barrier{0, 0, 0, 138};

  int titleLargeSize = 20;
  int titleLargeWeight = 600;
  double titleLargeLetterSpacing = -0.5;
  int titleMediumSize = 16;
  int titleMediumWeight = 500;
  int bodyMediumSize = 14;
  int bodySmallSize = 13;
  int labelWeight = 500;
  int sheetTitleSize = 22;
  double dividerThickness = 1.0;
  // Icon buttons show focus as the primary colour at this opacity.
  double iconButtonFocusOpacity = 0.16;
  // Disabled controls draw their text at this opacity.
  double disabledTextOpacity = 0.40;

  int grid = 4;
  int cornerRadius = 12;
  int controlHeight = 36;
};

Theme appleLightTheme();

// The whole look as one style sheet; controls pick their variant through the dynamic
// property "variant" (filled, outlined, text, icon, nav, row, segment) and labels their
// role through "role" (headline, title, muted, error, brand, sheetTitle).
QString styleSheet(const Theme& theme);

// The theme inside sheets: list rows at least 50 high with 16 horizontal and 2 vertical
// padding, row titles 14 regular near-black, subtitles 13 grey, 20-pixel icons, dividers 1
// thick indented 61 at the start and 22 at the end. Rows are QPushButton[variant="row"], their
// texts QLabel[role="rowTitle"] and [role="rowSubtitle"], dividers QFrame[role="rowDivider"].
QString settingsSurfaceTheme(const Theme& theme);

// Noto Sans for Latin text and symbols, then the CJK face of the language's script ahead of
// the other one (Traditional and Simplified glyph forms differ).
QFont interfaceFont(AppLocale locale);

// Installs the style sheet and the language's font on `root`.
void applyTheme(QWidget* root, const Theme& theme, AppLocale locale);

// rgba() text for style sheets.
QString cssColor(const QColor& color);

// Type sizes are given in logical pixels at the standard 96 dots per inch and set in points,
// so that text follows the desktop's font size (a logical pixel is three quarters of a point).
constexpr double fontPoints(double logicalPixels) { return logicalPixels * 0.75; }

// The WCAG 2.1 contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
// `top` at its alpha over the opaque `bottom`.
QColor composited(const QColor& top, const QColor& bottom);

}  // namespace nuvrel::app

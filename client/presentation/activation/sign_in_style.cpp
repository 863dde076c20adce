/*
 * Prepares what a page needs for its look and frame: a style sheet text and a scrolling,
 * width-limited column. The sheet is a fixed template whose %names are replaced one after another
 * by colours of the light theme, so the order of the replacements matters. The first request for
 * the sheet also registers the resources, because the check mark is named by a resource path. The
 * column builder keeps no state and does not depend on the sheet.
 */
#include "client/presentation/activation/sign_in_style.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtGlobal>

#include "client/presentation/style/theme.h"

// Stays outside the namespace: Q_INIT_RESOURCE declares the generated function where it is used,
// and inside nuvrel::app that declaration would name a function that does not exist and fail to
// link.
static void initSignInResources() { Q_INIT_RESOURCE(sign_in); }

namespace nuvrel::app {

QString signInStyleSheet() {
  // The comma expression registers the resources and yields true; as a local static it runs on the
  // first call and not again.
  static const bool loaded = (initSignInResources(), true);
  (void)loaded;
  const Theme t = appleLightTheme();
  // A border that grows from 1px to 2px takes the pixel back from the padding (1 + 8 = 2 + 7 down,
  // 1 + 12 = 2 + 11 across), so the text does not shift on focus or error. Change both together.
  QString sheet = QStringLiteral(R"(
QLineEdit { border: 1px solid %fieldOutline; border-radius: 10px; padding: 8px 12px; background: %card; font-size: 10.5pt; selection-background-color: %tint; }
QLineEdit:hover { border-color: %fieldOutlineHover; }
QLineEdit:focus { border: 2px solid %primary; padding: 7px 11px; }
QLineEdit[invalid="true"] { border: 2px solid %error; padding: 7px 11px; }
QLineEdit:disabled { background: #F1F2F5; color: %disabledText; }
QLabel[role="fieldLabel"] { font-size: 9.75pt; font-weight: 500; }
QLabel[role="offerHeading"] { color: %muted; font-size: 9pt; font-weight: 500; padding: 6px 12px 2px 12px; }
QWidget[surface="offers"] { background: %card; border: 1px solid %outline; border-radius: 10px; }
QPushButton[variant="offer"] { text-align: left; padding: 7px 10px; border-radius: 8px; font-weight: 400; }
QPushButton[variant="offer"]:hover { background: %hover; }
QPushButton[variant="offer"][highlighted="true"] { background: #D8E6FA; }
QPushButton[variant="offer"]:focus { border-color: %primary; }
QToolButton[variant="offerRemove"] { border: 1px solid transparent; border-radius: 9px; padding: 0px; min-height: 0px; }
QToolButton[variant="offerRemove"]:hover { background: %hover; }
QToolButton[variant="offerRemove"]:focus { border-color: %primary; }
QPushButton[variant="text"]:disabled { color: %disabledText; }
QPushButton[variant="text"][countdown="true"]:disabled { color: %muted; }
QPushButton[variant="link"] { color: %primary; padding: 0px 1px; border-radius: 4px; border: 1px solid transparent; text-decoration: underline; min-height: 0px; font-weight: 400; }
QPushButton[variant="link"]:hover { background: %tint; }
QPushButton[variant="link"]:focus { border-color: %primary; }
QPushButton[variant="link"]:disabled { color: %disabledText; }
QPushButton[variant="tonal"] { background: #D8E6FA; color: #0B3B73; }
QPushButton[variant="tonal"]:hover { background: #CADCF6; }
QPushButton[variant="tonal"]:focus { border-color: %primary; }
QPushButton[variant="tonal"]:disabled { background: #F1F2F5; color: %disabledText; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1.5px solid %fieldOutline; border-radius: 4px; background: %card; }
QCheckBox::indicator:hover { border-color: %primary; }
QCheckBox::indicator:focus { border: 2px solid %primary; }
QCheckBox::indicator:checked { background: %primary; border-color: %primary; image: url(:/nuvrel/activation/check-white.svg); }
QCheckBox::indicator:disabled { background: #F1F2F5; border-color: %outline; }
QProgressBar { border: none; background: %tint; border-radius: 2px; max-height: 4px; min-height: 4px; }
QProgressBar::chunk { background: %primary; border-radius: 2px; }
)");
  // Takes the colour by value, so setting the alpha leaves the theme's own colour alone.
  auto rgba = [](QColor c, double alpha) {
    c.setAlphaF(alpha);
    return cssColor(c);
  };
  // Must run before %fieldOutline, which is a prefix of this name: the other way round, the hover
  // rule would end up as a colour followed by the letters "Hover". A new name that begins with an
  // existing one needs the same care.
  sheet.replace(QLatin1String("%fieldOutlineHover"), cssColor(t.controlOutlineHover));
  sheet.replace(QLatin1String("%fieldOutline"), cssColor(t.controlOutline));
  sheet.replace(QLatin1String("%outline"), cssColor(t.outlineVariant));
  sheet.replace(QLatin1String("%primary"), cssColor(t.primary));
  sheet.replace(QLatin1String("%error"), cssColor(t.error));
  sheet.replace(QLatin1String("%card"), cssColor(t.card));
  sheet.replace(QLatin1String("%muted"), cssColor(t.muted));
  sheet.replace(QLatin1String("%tint"), rgba(t.primary, 0.10));
  sheet.replace(QLatin1String("%hover"), rgba(t.onSurface, 0.06));
  sheet.replace(QLatin1String("%disabledText"), rgba(t.onSurface, t.disabledTextOpacity));
  return sheet;
}

// The owner must not have a layout yet, since a widget holds only one. The column is returned
// without a layout for the caller to fill, and everything built here is owned through its Qt
// parents.
QWidget* scrollingColumn(QWidget* owner, QMargins margins, int maxWidth) {
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(owner);
  // Scrolling follows the focused control; the area itself is no Tab stop.
  scroll->setFocusPolicy(Qt::NoFocus);
  // Lets the canvas follow the viewport's width, so the content narrows with the window; with the
  // horizontal bar off, a fixed width could not be scrolled into view.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);
  auto* canvas = new QWidget(scroll);
  canvas->setAutoFillBackground(false);
  scroll->setWidget(canvas);
  auto* centre = new QHBoxLayout(canvas);
  centre->setContentsMargins(margins);
  auto* column = new QWidget(canvas);
  column->setMaximumWidth(maxWidth);
  // Only the vertical alignment is given, so the column grows up to maxWidth and the rest is
  // split: 1000 free with a limit of 400 leaves 300 on each side.
  centre->addWidget(column, 1, Qt::AlignTop);
  return column;
}

}  // namespace nuvrel::app

/*
 * Turns the theme's values into what Qt widgets consume: a style sheet, a font and a palette
 * entry. applyTheme ties these together for one root widget, taking the family list from
 * interfaceFont and the look from styleSheet, and passes the families on to the application font.
 * The embedded CJK faces are registered lazily, and the outcome is kept for the life of the
 * process. The contrast and compositing helpers stand apart from this path and only calculate on
 * colours.
 */
#include "client/presentation/style/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QResource>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>

namespace nuvrel::app {

Theme appleLightTheme() { return Theme{}; }

// The alpha is written with three decimals and a point whatever the locale, as QString::number
// does not localise. The primary colour at 0.08 gives "rgba(0, 111, 221, 0.080)".
QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(QString::number(color.alphaF(), 'f', 3));
}

namespace {

// Undoes the sRGB transfer curve for one component in the range 0 to 1. The short linear piece
// near black applies up to 0.04045, the power curve above it.
double channel(double value) {
  return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1. Alpha is ignored: a translucent
// colour has to go through composited first for a meaningful ratio.
double luminance(const QColor& c) {
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// One embedded face, read in place from the library's resource data.
bool registerEmbeddedFace(const QString& path) {
  // A missing or empty resource ends here as false, before the font database is involved.
  const QResource resource(path);
  if (!resource.isValid() || resource.size() <= 0) return false;
  // fromRawData wraps the bytes without copying, so the resource must stay loaded as long as the
  // font data is in use. A compressed resource cannot be used in place and is unpacked into an
  // array that owns its bytes.
  const QByteArray data =
      resource.compressionAlgorithm() == QResource::NoCompression
          ? QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                    static_cast<qsizetype>(resource.size()))
          : resource.uncompressedData();
  // addApplicationFontFromData returns -1 on failure; 0 is already a valid id.
  return QFontDatabase::addApplicationFontFromData(data) >= 0;
}

}  // namespace

// Taking the larger luminance as numerator makes the order of the arguments irrelevant. White and
// black give 1.05 / 0.05 = 21, equal colours give 1.
double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Blends each channel linearly in its encoded sRGB form. The primary colour at 0.08 over white has
// red 0 * 0.08 + 1 * 0.92 = 0.92, about 235 of 255. The result is opaque, so it can be handed to
// contrastRatio.
QColor composited(const QColor& top, const QColor& bottom) {
  const double alpha = top.alphaF();
  auto mix = [alpha](double t, double b) { return t * alpha + b * (1 - alpha); };
  return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                          static_cast<float>(mix(top.greenF(), bottom.greenF())),
                          static_cast<float>(mix(top.blueF(), bottom.blueF())));
}

// Returns the family name only when both weights of the script were registered, otherwise nullopt.
// The name is written out here rather than read from the faces, so it must match the family name
// stored inside them.
std::optional<QString> embeddedCjkFamily(bool simplified) {
  // Each script's pair, regular and bold, is registered on its first use only: registering
  // reads a face through, and a language needs one of them.
  const auto registerScript = [](const QString& script) {
    const QString base = QStringLiteral(":/nuvrel/fonts/NuvrelCJK") + script;
    // Both calls run before the results are combined, so a failed regular face does not skip the
    // bold one.
    const bool regular = registerEmbeddedFace(base + QStringLiteral("-Regular.otf"));
    const bool bold = registerEmbeddedFace(base + QStringLiteral("-Bold.otf"));
    return regular && bold;
  };
  if (simplified) {
    // The function-local static runs the registration once and remembers a failure too: later
    // calls return nullopt without trying again. Keeping one static per branch is what leaves the
    // other script unread until it is asked for.
    static const bool sc = registerScript(QStringLiteral("SC"));
    if (!sc) return std::nullopt;
    return QStringLiteral("Nuvrel CJK SC");
  }
  static const bool tc = registerScript(QStringLiteral("TC"));
  if (!tc) return std::nullopt;
  return QStringLiteral("Nuvrel CJK TC");
}

// Every locale other than Simplified Chinese takes the Traditional order. If the embedded pair is
// unavailable, the list simply goes from Noto Sans to the system collections.
QFont interfaceFont(AppLocale locale) {
  const bool simplified = locale == AppLocale::simplifiedChinese;
  // The faces cut down to the catalogue's texts come first: they hold every glyph of the
  // interface's own texts, so the system collections are opened only for other text (node
  // names, e-mail addresses).
  QStringList families{QStringLiteral("Noto Sans")};
  if (const std::optional<QString> embedded = embeddedCjkFamily(simplified)) families << *embedded;
  if (simplified)
    families << QStringLiteral("Noto Sans CJK SC") << QStringLiteral("Noto Sans CJK TC");
  else
    families << QStringLiteral("Noto Sans CJK TC") << QStringLiteral("Noto Sans CJK SC");
  QFont font;
  font.setFamilies(families);
  // 14 logical pixels become 10.5 points, the same size the style sheet sets for QWidget.
  font.setPointSizeF(fontPoints(14));
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

void applyTheme(QWidget* root, const Theme& theme, AppLocale locale) {
  const QFont font = interfaceFont(locale);
  root->setFont(font);
  // Popups, tooltips and the host's menu-bar panel take the application's font, not the
  // root's: they get the same families (and keep their sizes), so that the language's
  // texts there do not open the system CJK collections either.
  QFont application = QApplication::font();
  // Setting the application font makes Qt notify widgets of a change, so it is skipped when the
  // families already match, as on a repeated call with the same language.
  if (application.families() != font.families()) {
    application.setFamilies(font.families());
    QApplication::setFont(application);
  }
  // Placeholders are the only format hint of some fields: muted, not faded.
  QPalette palette = root->palette();
  palette.setColor(QPalette::PlaceholderText, theme.muted);
  root->setPalette(palette);
  root->setStyleSheet(styleSheet(theme));
}

// Builds the sheet in two steps: derive the state colours from the theme, then replace the %name
// tokens in a fixed template. Fields of the theme that have no entry in the table below, or that
// feed no derived colour, do not affect the result.
QString styleSheet(const Theme& t) {
  auto withAlpha = [](QColor color, double alpha) {
    color.setAlphaF(alpha);
    return color;
  };
  // darker(112) divides the HSV value by 1.12, darker(125) by 1.25. For the default primary, with
  // value 221, that gives about 197 on hover and 177 when pressed.
  const QColor primaryHover = t.primary.darker(112);
  const QColor primaryPressed = t.primary.darker(125);
  const QColor tint = withAlpha(t.primary, 0.08);
  const QColor tintPressed = withAlpha(t.primary, 0.16);
  const QColor iconFocus = withAlpha(t.primary, t.iconButtonFocusOpacity);
  // Hover and pressed fills are translucent layers of the text colour, so one pair works on the
  // page, the sidebar and the cards alike.
  const QColor hover = withAlpha(t.onSurface, 0.06);
  const QColor pressed = withAlpha(t.onSurface, 0.12);
  const QColor disabledText = withAlpha(t.onSurface, t.disabledTextOpacity);
  const QColor disabledFill = withAlpha(t.onSurface, 0.12);
  // Where a focus border grows from 1 to 2 pixels, the rule usually takes one pixel off the
  // padding to keep the content still: outlined buttons have 1 + 7 vertically at rest and 2 + 6 in
  // focus. Other buttons carry a transparent 2-pixel border from the base rule, so focus only
  // recolours it. The first rule colours every widget directly, which is why labels on the dark
  // toast need their own white. Between rules of equal specificity the later one wins, so
  // reordering them can change a state's look.
  const QString css = QStringLiteral(R"(
* { color: %onSurface; outline: none; }
QWidget { font-size: 10.5pt; }
QWidget#rootView, QWidget[surface="page"] { background: %background; }
QWidget[surface="sidebar"] { background: %sidebar; border-right: 1px solid %divider; }
QWidget[surface="card"] { background: %card; border: 1px solid %outline; border-radius: 12px; }
QWidget[surface="sheet"] { background: %background; border-top-left-radius: 28px; border-top-right-radius: 28px; }
QWidget[surface="dialog"] { background: %card; border-radius: 20px; }
QWidget[surface="drawer"] { background: %card; border-right: 1px solid %divider; }
QWidget[surface="toast"] { background: #2B2D31; border-radius: 10px; }
QLabel[surface="toast"], QWidget[surface="toast"] QLabel { color: #FFFFFF; }
QFrame[role="divider"] { background: %divider; border: none; min-height: 1px; max-height: 1px; }
QLabel { background: transparent; }
QLabel[role="headline"] { font-size: %titleLargept; font-weight: %titleLargeWeight; letter-spacing: -0.5px; }
QLabel[role="sheetTitle"] { font-size: 16.5pt; font-weight: 600; }
QLabel[role="title"] { font-size: %titleMediumpt; font-weight: %titleMediumWeight; }
QLabel[role="brand"] { font-size: 12.75pt; font-weight: 600; }
QLabel[role="drawerBrand"] { font-size: 15pt; font-weight: 700; }
QLabel[role="muted"] { color: %muted; font-size: %bodySmallpt; }
QLabel[role="caption"] { color: %muted; font-size: 9pt; }
QLabel[role="error"] { color: %error; font-size: %bodySmallpt; }

QPushButton, QToolButton { border: 2px solid transparent; border-radius: 10px; padding: 6px 14px; font-weight: %labelWeight; min-height: 20px; background: transparent; }
QPushButton:disabled, QToolButton:disabled { color: %disabledText; }

QPushButton[variant="filled"] { background: %primary; color: %onPrimary; }
QPushButton[variant="filled"]:hover { background: %primaryHover; }
QPushButton[variant="filled"]:pressed { background: %primaryPressed; }
QPushButton[variant="filled"]:disabled { background: %disabledFill; color: %disabledText; }
QPushButton[variant="filled"]:focus { border-color: %focusOnFill; }
QPushButton[variant="filled"]:focus:hover { border-color: %focusOnFill; background: %primaryHover; }

QPushButton[variant="outlined"] { border: 1px solid %outline; background: %card; padding: 7px 15px; }
QPushButton[variant="outlined"]:hover { background: %hover; }
QPushButton[variant="outlined"]:pressed { background: %pressed; }
QPushButton[variant="outlined"]:focus { border: 2px solid %primary; padding: 6px 14px; }

QPushButton[variant="text"], QToolButton[variant="text"] { color: %primary; padding: 6px 10px; }
QPushButton[variant="text"]:hover, QToolButton[variant="text"]:hover { background: %tint; }
QPushButton[variant="text"]:pressed, QToolButton[variant="text"]:pressed { background: %tintPressed; }
QPushButton[variant="text"]:focus, QToolButton[variant="text"]:focus { border-color: %primary; }
QPushButton[variant="text"][tone="error"] { color: %error; }
QPushButton[variant="text"][tone="error"]:disabled { color: %disabledText; }

QToolButton[variant="icon"] { border-radius: 18px; padding: 6px; min-width: 20px; min-height: 20px; }
QToolButton[variant="icon"]:hover { background: %hover; }
QToolButton[variant="icon"]:pressed { background: %pressed; }
QToolButton[variant="icon"]:focus { background: %iconFocus; border-color: %primary; }
QToolButton[variant="icon"][onWhite="true"] { background: %card; border: 1px solid %outline; }
QToolButton[variant="icon"][onWhite="true"]:hover { background: #F1F2F5; }
QToolButton[variant="icon"][onWhite="true"]:focus { border: 2px solid %primary; }

QToolButton[variant="menu"] { border: 1px solid %outline; background: %card; padding: 5px 10px; text-align: left; }
QToolButton[variant="menu"]:hover { background: #F1F2F5; }
QToolButton[variant="menu"]:focus { border: 2px solid %primary; padding: 4px 9px; }
QToolButton[variant="menu"]::menu-indicator { image: none; width: 0px; }

QPushButton[variant="nav"] { text-align: left; padding: 8px 10px; border-radius: 10px; font-weight: 500; }
QPushButton[variant="nav"]:hover { background: %hover; }
QPushButton[variant="nav"]:pressed { background: %pressed; }
QPushButton[variant="nav"]:checked { background: %tint; color: %primary; font-weight: 600; }
QPushButton[variant="nav"]:focus { border-color: %primary; }

QPushButton[variant="row"] { text-align: left; border-radius: 0px; padding: 2px 16px; min-height: 46px; font-weight: 400; }
QPushButton[variant="row"]:hover { background: %hover; }
QPushButton[variant="row"]:pressed { background: %pressed; }
QPushButton[variant="row"]:focus { border-color: %primary; }

QPushButton[variant="segment"] { border: 1px solid %outline; border-radius: 0px; background: %card; padding: 6px 14px; }
QPushButton[variant="segment"][position="first"] { border-top-left-radius: 10px; border-bottom-left-radius: 10px; }
QPushButton[variant="segment"][position="last"] { border-top-right-radius: 10px; border-bottom-right-radius: 10px; }
QPushButton[variant="segment"]:hover { background: %hover; }
QPushButton[variant="segment"]:checked { background: %tint; color: %primary; border-color: %primary; }
QPushButton[variant="segment"]:focus { border: 2px solid %focusOnFill; padding: 5px 13px; }

QMenu { background: %card; border: 1px solid %outline; border-radius: 10px; padding: 6px; }
QMenu::item { padding: 7px 28px 7px 12px; border-radius: 6px; }
QMenu::item:selected { background: %tint; color: %primary; }
QMenu::indicator { width: 0px; }
QMenu::item:checked { font-weight: 600; color: %primary; }
QToolTip { background: #2B2D31; color: #FFFFFF; border: none; border-radius: 6px; padding: 4px 8px; }
QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { width: 8px; background: transparent; }
QScrollBar::handle:vertical { background: rgba(32, 33, 36, 0.18); border-radius: 4px; min-height: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0px; }
)");
  QString out = css;
  // Order matters here: a token that begins with another token's name must come before it. If
  // %primary were replaced first, %primaryHover would turn into "rgba(0, 111, 221, 1.000)Hover"
  // and the rule would break. The same holds for %tintPressed before %tint and for the two title
  // weights before their sizes.
  const std::pair<const char*, QString> values[] = {
      {"%primaryHover", cssColor(primaryHover)},
      {"%primaryPressed", cssColor(primaryPressed)},
      {"%primary", cssColor(t.primary)},
      {"%onPrimary", cssColor(t.onPrimary)},
      {"%onSurface", cssColor(t.onSurface)},
      {"%background", cssColor(t.background)},
      {"%sidebar", cssColor(t.sidebar)},
      {"%divider", cssColor(t.divider)},
      {"%outline", cssColor(t.outlineVariant)},
      {"%card", cssColor(t.card)},
      {"%muted", cssColor(t.muted)},
      {"%error", cssColor(t.error)},
      {"%tintPressed", cssColor(tintPressed)},
      {"%tint", cssColor(tint)},
      {"%iconFocus", cssColor(iconFocus)},
      {"%hover", cssColor(hover)},
      {"%pressed", cssColor(pressed)},
      {"%disabledText", cssColor(disabledText)},
      {"%disabledFill", cssColor(disabledFill)},
      {"%focusOnFill", cssColor(t.focusOnFill)},
      {"%titleLargeWeight", QString::number(t.titleLargeWeight)},
      {"%titleLarge", QString::number(fontPoints(t.titleLargeSize))},
      {"%titleMediumWeight", QString::number(t.titleMediumWeight)},
      {"%titleMedium", QString::number(fontPoints(t.titleMediumSize))},
      {"%bodySmall", QString::number(fontPoints(t.bodySmallSize))},
      {"%labelWeight", QString::number(t.labelWeight)},
  };
  // Replaces every occurrence, matching case. The inserted values contain no percent sign, so a
  // later pass cannot alter them. A token absent from the table would stay in the sheet as
  // written.
  for (const auto& [key, value] : values) out.replace(QLatin1String(key), value);
  return out;
}

// The row's min-height excludes its padding: 46 + 2 + 2 gives the 50 of a list row. The font sizes
// are literals, 10.5pt for 14 pixels and 9.75pt for 13, so changing the theme's sizes does not
// reach these rows; only the three colours come from the theme.
QString settingsSurfaceTheme(const Theme& t) {
  return QStringLiteral(
             "QPushButton[variant=\"row\"] { min-height: 46px; padding: 2px 16px; font-size: "
             "10.5pt; "
             "font-weight: 400; color: %1; qproperty-iconSize: 20px; }"
             "QLabel[role=\"rowTitle\"] { font-size: 10.5pt; font-weight: 400; color: %1; }"
             "QLabel[role=\"rowSubtitle\"] { font-size: 9.75pt; color: %2; }"
             "QFrame[role=\"rowDivider\"] { background: %3; border: none; min-height: 1px; "
             "max-height: 1px; margin-left: 61px; margin-right: 22px; }")
      .arg(cssColor(t.onSurface), cssColor(t.muted), cssColor(t.divider));
}

}  // namespace nuvrel::app

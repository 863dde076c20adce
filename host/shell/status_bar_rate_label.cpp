/*
 * Draws one line of right-aligned text, vertically centred, and lets mouse events pass through to
 * what lies beneath. Text and font setters ask for both a new layout and a repaint, since either
 * can change the size hint as well as the picture.
 */
#include "host/shell/status_bar_rate_label.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace nuvrel::host {

StatusBarRateLabel::StatusBarRateLabel(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(QString());
}

QFont StatusBarRateLabel::rateFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(9);
  font.setWeight(QFont::Normal);
  return font;
}

QFont StatusBarRateLabel::effectiveFont() const { return font_ ? *font_ : rateFont(); }

void StatusBarRateLabel::setRateFont(std::optional<QFont> font) {
  font_ = std::move(font);
  updateGeometry();
  update();
}

void StatusBarRateLabel::setStringValue(const QString& text) {
  // Setting the same text again costs neither layout nor repaint.
  if (text == stringValue_) return;
  stringValue_ = text;
  // Read out as static text; an empty line is not there for assistive tools.
  setAccessibleName(text);
  updateGeometry();
  update();
}

QSize StatusBarRateLabel::sizeHint() const {
  const QSizeF size = QFontMetricsF(effectiveFont()).size(Qt::TextSingleLine, stringValue_);
  // Rounded up so that a fractional width is not cut: 41.2 by 10.5 gives 42 by 11.
  return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

void StatusBarRateLabel::paintEvent(QPaintEvent*) {
  if (stringValue_.isEmpty()) return;
  QPainter painter(this);
  painter.setFont(effectiveFont());
  painter.setPen(palette().color(QPalette::WindowText));
  const qreal textHeight = std::ceil(QFontMetricsF(effectiveFont()).height());
  // With a height of 22 and a text height of 11, the box starts at 5.5.
  const QRectF box(0, (height() - textHeight) / 2, width(), textHeight);
  painter.setClipRect(rect());
  painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, stringValue_);
}

void StatusBarRateLabel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The colour is read from the palette while painting, so a repaint is enough to pick up a new
  // one.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) update();
}

}  // namespace nuvrel::host

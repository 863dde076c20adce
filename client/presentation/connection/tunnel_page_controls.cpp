// The power button and the connection mode selector of the tunnel page.
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "client/presentation/connection/screen_icons.h"
#include "client/presentation/connection/tunnel_page.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"

namespace nuvrel::app {
namespace {

// Draws and drives two custom controls whose owner pushes what they show through present(). The
// power button stores its look, ring and label, and paintEvent combines them with hover, press and
// focus, while a looping animation requests repaints during the busy look. The mode selector sends
// clicks and arrow keys through one guarded function to the owner's callback. Neither control
// adopts a new state by itself after input: the picture stays as it was until the owner calls
// present() again.
const QColor kGradientTop(0x34, 0x9D, 0xFF);
const QColor kGradientBottom(0x16, 0x70, 0xF5);
const QColor kRing(0xD6, 0xE9, 0xFF);
const QColor kDisabledSurface(0xE3, 0xE9, 0xF2);
const QColor kBusySurface(0x68, 0x71, 0x80);
const QColor kSegmentSelected(0x00, 0x6F, 0xDD);
const QColor kSegmentText(0x17, 0x20, 0x33);
const QColor kSegmentDisabled(0x72, 0x75, 0x7E);

}  // namespace

// ---- power button ----

PowerButton::PowerButton(QWidget* parent)
    : QAbstractButton(parent),
      surface_(new QWidget(this)),
      icon_(new QLabel(surface_)),
      spin_(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("connection-power-button"));
  surface_->setObjectName(QStringLiteral("connection-button-surface"));
  // The surface covers the circle, so without this it would receive the mouse presses meant for
  // the button beneath it.
  surface_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The widget is 144 pixels square (132 + 12), which leaves a 6-pixel margin for the focus ring.
  // paintEvent uses the same rectangle for the circle, so the two must change together.
  surface_->setGeometry(6, 6, kDiameter, kDiameter);
  icon_->setObjectName(QStringLiteral("connection-action-icon"));
  // Works out to x = 44 and y = 30 inside the surface. The icon's centre is then 14 pixels above
  // the circle's centre, which leaves the lower part free for the label.
  icon_->setGeometry((kDiameter - 44) / 2, (kDiameter - 44) / 2 - 14, 44, 44);
  icon_->setAlignment(Qt::AlignCenter);
  spin_->setStartValue(0.0);
  spin_->setEndValue(360.0);
  spin_->setDuration(1000);
  // Loops until stop() is called. The animated value is not stored anywhere else: each change only
  // asks for a repaint, and paintEvent reads the current angle.
  spin_->setLoopCount(-1);
  connect(spin_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  setAccessibleRole(this, QAccessible::Button);
}

// Changes the appearance only and never enables or disables the button. The cursor is taken from
// the enabled and busy states as they are during this call, so a caller that changes those must do
// so first.
void PowerButton::present(Look look, bool ringed, bool stopIcon, const QString& label) {
  look_ = look;
  ringed_ = ringed;
  setText(label);
  setAccessibleName(label);
  icon_->setPixmap(screenIcon(stopIcon ? ScreenIcon::stop : ScreenIcon::play,
                              look == Look::disabled ? QColor(0x9A, 0xA3, 0xB2) : Qt::white, 44)
                       .pixmap(44, 44));
  // The busy arc is painted in the icon's place, so the two must not show together.
  icon_->setVisible(look != Look::busy);
  // A repeated busy call leaves the running sweep alone, so frequent updates do not make the arc
  // jump back to its start.
  if (look == Look::busy && spin_->state() != QAbstractAnimation::Running) spin_->start();
  if (look != Look::busy) spin_->stop();
  surface_->setProperty("look", look == Look::active     ? QStringLiteral("gradient")
                                : look == Look::disabled ? QStringLiteral("disabled")
                                                         : QStringLiteral("busy"));
  setCursor(isEnabled() && !isBusy(this) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void PowerButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PowerButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// Paints from back to front: focus ring, circle, connected ring, hover or press shade, busy arc,
// label. The label comes after the shade and so is not darkened by it. The icon is a child widget,
// which Qt paints on top of all this.
void PowerButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle(6, 6, kDiameter, kDiameter);
  if (hasFocus()) {
    painter.setPen(QPen(appleLightTheme().primary, 3));
    painter.setBrush(Qt::NoBrush);
    // Four pixels outside the circle, the ring runs from 2 to 142; half of its 3-pixel pen takes
    // it to 0.5 and 143.5, just inside the 144-pixel widget.
    painter.drawEllipse(circle.adjusted(-4, -4, 4, 4));
  }
  painter.setPen(Qt::NoPen);
  if (look_ == Look::active) {
    QLinearGradient gradient(circle.topLeft(), circle.bottomRight());
    gradient.setColorAt(0, kGradientTop);
    gradient.setColorAt(1, kGradientBottom);
    painter.setBrush(gradient);
  } else {
    painter.setBrush(look_ == Look::disabled ? kDisabledSurface : kBusySurface);
  }
  painter.drawEllipse(circle);
  if (ringed_ && look_ != Look::busy) {
    painter.setPen(QPen(kRing, 4));
    painter.setBrush(Qt::NoBrush);
    // Moving in by 2 pixels, half the pen width, puts the ring's outer edge exactly on the
    // circle's edge instead of beyond it.
    painter.drawEllipse(circle.adjusted(2, 2, -2, -2));
  }
  if (isEnabled() && !isBusy(this) && (hovered_ || isDown())) {
    painter.setPen(Qt::NoPen);
    // Pressed wins over hovered: an alpha of 41 out of 255 is about 16% black, 20 about 8%.
    painter.setBrush(QColor(0, 0, 0, isDown() ? 41 : 20));
    painter.drawEllipse(circle);
  }
  if (look_ == Look::busy) {
    QPen arc(Qt::white, 4, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(QPen(QColor(255, 255, 255, 60), 4));
    painter.setBrush(Qt::NoBrush);
    // This 32-pixel ring shares its centre with the hidden icon, 14 pixels above the circle's
    // centre (-30 + 16).
    const QRectF ring(circle.center().x() - 16, circle.center().y() - 30, 32, 32);
    painter.drawEllipse(ring);
    painter.setPen(arc);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The minus
    // sign makes the sweep run clockwise: at 90 degrees the start is -1440, which is six o'clock.
    // The arc itself spans 100 degrees.
    painter.drawArc(ring, -qRound(spin_->currentValue().toDouble() * 16), 100 * 16);
  }
  // The label, one line, scaled down to fit the circle.
  QFont font = this->font();
  font.setPointSizeF(fontPoints(15));
  font.setWeight(QFont::DemiBold);
  const int room = kDiameter - 28;
  // Shrinks the font step by step until the label fits the 104 pixels of room or the lower size
  // limit is reached. A label still too wide at that size is cut with an ellipsis below.
  while (font.pointSizeF() > fontPoints(10) &&
         QFontMetrics(font).horizontalAdvance(text()) > room) {
    font.setPointSizeF(font.pointSizeF() - fontPoints(1));
  }
  const QString shown = QFontMetrics(font).elidedText(text(), Qt::ElideRight, room);
  const QRectF box(circle.left() + 14, circle.center().y() + 18, room, 24);
  if (look_ == Look::disabled) {
    painter.setFont(font);
    painter.setPen(QColor(0x6B, 0x72, 0x80));
    painter.drawText(box, Qt::AlignCenter, shown);
    return;
  }
  // White on the light end of the gradient reads at 4.5:1 only with a dark edge around it.
  const QFontMetricsF metrics(font);
  QPainterPath glyphs;
  // addText takes a baseline, not a box, so the centring is done by hand. With an ascent of 16 and
  // a descent of 4 the baseline lies 6 pixels below the box's centre, and the glyphs reach 10
  // pixels above and below that centre.
  glyphs.addText(QPointF(box.center().x() - metrics.horizontalAdvance(shown) / 2,
                         box.center().y() + (metrics.ascent() - metrics.descent()) / 2),
                 font, shown);
  painter.setBrush(Qt::NoBrush);
  // The stroke straddles the outline. The white fill drawn next covers its inner half, leaving 1.5
  // pixels of dark edge outside; in the reverse order the stroke would eat into the letters.
  painter.setPen(QPen(labelHalo(), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(glyphs);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawPath(glyphs);
}

QColor PowerButton::labelHalo() { return {0x00, 0x2A, 0x6E, 150}; }

std::pair<QColor, QColor> PowerButton::gradient() { return {kGradientTop, kGradientBottom}; }

QColor PowerButton::busySurface() { return kBusySurface; }

// ---- mode selector ----

ConnectionModeSelector::ConnectionModeSelector(std::function<void(TunnelRoutingMode)> onChoose,
                                               QWidget* parent)
    : QWidget(parent),
      onChoose_(std::move(onChoose)),
      ai_(new QPushButton(this)),
      full_(new QPushButton(this)) {
  setObjectName(QStringLiteral("connection-mode-selector"));
  setAttribute(Qt::WA_StyledBackground);
  setAccessibleRole(this, QAccessible::Grouping);
  ai_->setObjectName(QStringLiteral("connection-mode-ai-segment"));
  full_->setObjectName(QStringLiteral("connection-mode-full-segment"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(3, 3, 3, 3);
  row->setSpacing(3);
  const Theme theme = appleLightTheme();
  // The focus rule reduces the padding by 2 pixels on each side to make up for its 2-pixel border,
  // so a segment's text does not shift when it gains focus.
  setStyleSheet(
      QStringLiteral(
          "QWidget#connection-mode-selector { background: #ECEFF4; border-radius: 12px; }"
          "QPushButton { border: none; border-radius: 9px; background: transparent;"
          " padding: 6px 10px; font-size: 10.5pt; font-weight: 500; color: %1; min-height: 26px; }"
          "QPushButton:hover { background: rgba(255,255,255,0.55); }"
          "QPushButton:checked { background: #FFFFFF; color: %2; }"
          "QPushButton:disabled { color: %3; }"
          "QPushButton:focus { border: 2px solid %4; padding: 4px 8px; }")
          .arg(cssColor(kSegmentText), cssColor(kSegmentSelected), cssColor(kSegmentDisabled),
               cssColor(theme.primary)));
  for (auto [button, mode] :
       {std::pair{ai_, TunnelRoutingMode::ai}, std::pair{full_, TunnelRoutingMode::full}}) {
    button->setCheckable(true);
    // Qt refuses to uncheck the checked button of an exclusive set, which would defeat the undo in
    // the click handler. present() keeps the two segments exclusive instead.
    button->setAutoExclusive(false);
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setCursor(Qt::PointingHandCursor);
    // One of two exclusive choices: a radio button with its checked state.
    setAccessibleRole(button, QAccessible::RadioButton);
    button->installEventFilter(this);
    row->addWidget(button, 1);
    connect(button, &QPushButton::clicked, this, [this, button = button, mode = mode] {
      // The check state follows the holder, not the click.
      button->setChecked(!button->isChecked());
      choose(mode);
    });
  }
}

QPushButton* ConnectionModeSelector::segment(TunnelRoutingMode mode) const {
  return mode == TunnelRoutingMode::ai ? ai_ : full_;
}

// At a text scale of 1.5 the wanted width is 320. A compact window 320 pixels wide allows 320 - 32
// = 288, so 288 is returned; a window of 800 that is not compact allows 736 and gives the full
// 320.
int ConnectionModeSelector::widthFor(double textScale, int windowWidth, bool compact) {
  const double scale = std::clamp(textScale, 1.0, 4.0);
  const int wanted = 280 + static_cast<int>(80 * (scale - 1.0));
  return std::min({wanted, windowWidth - (compact ? 32 : 64), 880});
}

void ConnectionModeSelector::present(const AppLocalizations& catalogue, TunnelRoutingMode shown,
                                     bool locked, bool fullEnabled) {
  // Both flags are kept besides disabling the buttons, because an arrow key pressed on one segment
  // can choose the other, whose own disabled state would not stop it.
  locked_ = locked;
  fullEnabled_ = fullEnabled;
  ai_->setText(catalogue.pick(InlineText::selectedServices));
  full_->setText(catalogue.pick(InlineText::allTraffic));
  for (auto [button, mode] :
       {std::pair{ai_, TunnelRoutingMode::ai}, std::pair{full_, TunnelRoutingMode::full}}) {
    const bool selected = mode == shown;
    button->setChecked(selected);
    button->setIcon(selected ? screenIcon(ScreenIcon::check, kSegmentSelected, 16) : QIcon());
    button->setAccessibleName(button->text());
  }
  ai_->setEnabled(!locked);
  full_->setEnabled(!locked && fullEnabled);
}

// The common gate for clicks and keys. It does not compare with the mode shown, so choosing the
// current mode again still reaches the callback, which has to accept that.
void ConnectionModeSelector::choose(TunnelRoutingMode mode) {
  if (locked_ || (mode == TunnelRoutingMode::full && !fullEnabled_)) return;
  segment(mode)->setFocus(Qt::OtherFocusReason);
  if (onChoose_) onChoose_(mode);
}

// Each arrow stands for a fixed mode, whichever segment has the focus. Returning true keeps the
// key from the button's own arrow handling; a key that may not choose passes through to it.
bool ConnectionModeSelector::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == ai_ || watched == full_)) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Left && !locked_) {
      choose(TunnelRoutingMode::ai);
      return true;
    }
    if (key == Qt::Key_Right && !locked_ && fullEnabled_) {
      choose(TunnelRoutingMode::full);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace nuvrel::app

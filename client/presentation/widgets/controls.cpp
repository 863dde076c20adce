/*
 * Builds styled buttons and a divider, and implements a switch, a segmented row and a spinner. The
 * button functions put the look in dynamic properties and the key in the object name. ToggleSwitch
 * draws itself from its checked, pressed, hovered and focused state, Spinner from the value of a
 * running animation. SegmentedControl keeps its choice in a QButtonGroup whose ids count up from 0
 * in the order of adding; selection and arrow keys rest on those ids.
 */
#include "client/presentation/widgets/controls.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"

namespace nuvrel::app {
namespace {

const char* variantName(ButtonVariant variant) {
  switch (variant) {
    case ButtonVariant::filled:
      return "filled";
    case ButtonVariant::outlined:
      return "outlined";
    case ButtonVariant::text:
      return "text";
    case ButtonVariant::nav:
      return "nav";
    case ButtonVariant::row:
      return "row";
    case ButtonVariant::segment:
      return "segment";
  }
  return "text";
}

}  // namespace

QPushButton* makeButton(ButtonVariant variant, const QString& key, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(key);
  button->setProperty("variant", QString::fromLatin1(variantName(variant)));
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::StrongFocus);
  // Inside a QDialog a push button is auto-default unless told otherwise, and Enter would press it
  // whenever it has focus.
  button->setAutoDefault(false);
  return button;
}

QToolButton* makeIconButton(IconName icon, const QString& key, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setProperty("variant", QStringLiteral("icon"));
  button->setIcon(themedIcon(icon, appleLightTheme().onSurface));
  button->setIconSize(QSize(20, 20));
  button->setFixedSize(36, 36);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setAutoRaise(true);
  return button;
}

QWidget* makeDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("role", QStringLiteral("divider"));
  line->setFixedHeight(1);
  line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return line;
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ToggleSwitch::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  const Theme theme = appleLightTheme();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) painter.setOpacity(theme.disabledTextOpacity);
  const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
  QColor fill = isChecked() ? theme.primary : QColor(0xC9, 0xCD, 0xD4);
  if (isDown())
    fill = fill.darker(115);
  else if (hovered_)
    fill = fill.darker(106);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // At the hinted 40 by 24 the track is 36 by 20 from (2, 2), so the knob is 16 wide and its left
  // edge sits at 4 when off and at 38 - 16 - 2 = 20 when on.
  const qreal knob = track.height() - 4;
  const qreal x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(theme.primary, 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0, height() / 2.0);
  }
}

SegmentedControl::SegmentedControl(QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  group_->setExclusive(true);
  setAccessibleRole(this, QAccessible::Grouping);
  // idClicked comes from clicks, real or by click(), and not from setChecked(), so setSelected()
  // changes the choice without emitting selectionChanged().
  connect(group_, &QButtonGroup::idClicked, this, &SegmentedControl::selectionChanged);
}

QPushButton* SegmentedControl::addSegment(const QString& key, const QString& text) {
  QPushButton* button = makeButton(ButtonVariant::segment, key, this);
  button->setText(text);
  button->setCheckable(true);
  // Mutually exclusive options: radio buttons in a group.
  setAccessibleRole(button, QAccessible::RadioButton);
  // The id is the number of buttons already there: 0, 1, 2. eventFilter() steps through the ids
  // and setSelected() takes one, so they must stay without gaps.
  group_->addButton(button, static_cast<int>(group_->buttons().size()));
  button->installEventFilter(this);
  // toggled, unlike clicked, also fires for setSelected(), so the tab stop follows a choice made
  // in code.
  connect(button, &QPushButton::toggled, this, [this] { updateTabStops(); });
  layout()->addWidget(button);
  restyle();
  updateTabStops();
  return button;
}

void SegmentedControl::updateTabStops() {
  const auto buttons = group_->buttons();
  QAbstractButton* stop = group_->checkedButton();
  // With nothing checked the first button takes Tab, so the group can be reached before a choice
  // is made. The others keep ClickFocus; setFocus() in eventFilter() works whatever the policy.
  if (stop == nullptr && !buttons.isEmpty()) stop = buttons.front();
  for (QAbstractButton* button : buttons) {
    button->setFocusPolicy(button == stop ? Qt::StrongFocus : Qt::ClickFocus);
  }
}

bool SegmentedControl::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  const int key = static_cast<QKeyEvent*>(event)->key();
  const int step = key == Qt::Key_Left || key == Qt::Key_Up      ? -1
                   : key == Qt::Key_Right || key == Qt::Key_Down ? 1
                                                                 : 0;
  auto* current = qobject_cast<QAbstractButton*>(watched);
  if (step == 0 || current == nullptr) return QWidget::eventFilter(watched, event);
  const int count = static_cast<int>(group_->buttons().size());
  // Disabled segments are stepped over and the ends do not wrap: with segment 1 of three disabled,
  // Right from 0 tries 1 and lands on 2, and Right from 2 moves nothing.
  for (int id = group_->id(current) + step; id >= 0 && id < count; id += step) {
    QAbstractButton* next = group_->button(id);
    if (next && next->isEnabled()) {
      next->setFocus(Qt::TabFocusReason);
      // click() rather than setChecked(), so the move is reported through selectionChanged() like
      // a mouse click.
      next->click();
      break;
    }
  }
  // An arrow key is taken even at an end, so the button's own arrow-key handling never runs.
  return true;
}

int SegmentedControl::selected() const { return group_->checkedId(); }

void SegmentedControl::setSelected(int index) {
  if (QAbstractButton* button = group_->button(index)) button->setChecked(true);
}

void SegmentedControl::restyle() {
  const auto buttons = group_->buttons();
  for (int i = 0; i < buttons.size(); ++i) {
    // A lone segment is "first", as that test comes first; two are "first" and "last".
    const char* position = i == 0 ? "first" : (i == buttons.size() - 1 ? "last" : "middle");
    buttons[i]->setProperty("position", QString::fromLatin1(position));
  }
}

Spinner::Spinner(int diameter, QWidget* parent)
    : QWidget(parent), diameter_(diameter), rotation_(new QVariantAnimation(this)) {
  setFixedSize(diameter, diameter);
  rotation_->setStartValue(0.0);
  rotation_->setEndValue(360.0);
  rotation_->setDuration(900);
  rotation_->setLoopCount(-1);
  connect(rotation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void Spinner::showEvent(QShowEvent* event) {
  // Runs only while shown: the endless animation would otherwise keep asking for repaints of a
  // hidden ring.
  rotation_->start();
  QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
  rotation_->stop();
  QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A diameter of 36 gives a stroke of 4, one of 9 the minimum of 2. The inset of a full stroke
  // keeps the outer half of the line inside the widget.
  const qreal stroke = std::max(2.0, diameter_ / 9.0);
  const QRectF ring = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
  QPen track(QColor(0, 0x6F, 0xDD, 40), stroke);
  painter.setPen(track);
  painter.drawEllipse(ring);
  QPen arc(appleLightTheme().primary, stroke);
  arc.setCapStyle(Qt::RoundCap);
  painter.setPen(arc);
  // drawArc() counts in sixteenths of a degree, counter-clockwise when positive, so the negated
  // start turns the arc clockwise: a rotation of 90 gives -1440. The arc spans 100 degrees.
  const int start = -qRound(rotation_->currentValue().toDouble() * 16);
  painter.drawArc(ring, start, 100 * 16);
}

}  // namespace nuvrel::app

/*
 * Draws a combo box for choosing a connection node and runs two pickers on it, one for the
 * device's enrolled nodes and one for the guest catalogue. A change in a holder or in the text
 * catalogue runs rebuild, which sets items, hint, label, shown node and openability, in an order
 * that showNode relies on. A choice in the list goes to the holder, and the box follows the
 * holders' state, not the click. The native picker also starts latency measurements just before
 * its list opens and writes the results into the rows' detail lines.
 */
#include "client/presentation/connection/node_pickers.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "client/localization/formatting.h"
#include "client/presentation/connection/screen_icons.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

constexpr int kPickerWidth = 240;
constexpr int kRadius = 12;

// Text scale never shrinks a box: with a limit of 2.0, a scale of 0.8 gives 1.0 and 2.5 gives 2.0.
double clampedScale(double scale, double high) { return std::clamp(scale, 1.0, high); }

// Up to `maxLines` lines of `text` in `rect`, the last one ellipsised.
void drawWrapped(QPainter& painter, const QRect& rect, const QString& text, int maxLines,
                 Qt::Alignment vertical) {
  const QFontMetrics metrics(painter.font());
  QTextLayout layout(text, painter.font());
  layout.beginLayout();
  std::vector<QString> lines;
  // Index just past the last character laid out; less than the text's size means that text was
  // left over.
  int consumed = 0;
  while (static_cast<int>(lines.size()) < maxLines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width has to be set before the length is read, since it decides how many characters fit
    // on the line.
    line.setLineWidth(rect.width());
    consumed = line.textStart() + line.textLength();
    lines.push_back(text.mid(line.textStart(), line.textLength()));
  }
  layout.endLayout();
  if (!lines.empty() && consumed < text.size()) {
    // The last line gets all remaining text and is then cut with an ellipsis. With 50 characters
    // and two lines of 20, consumed is 40, so the second line is cut from characters 20 to 49.
    lines.back() = metrics.elidedText(lines.back().trimmed() + text.mid(consumed), Qt::ElideRight,
                                      rect.width());
  }
  const int height = static_cast<int>(lines.size()) * metrics.lineSpacing();
  int y = rect.top();
  // Two lines of 18 in a rectangle of 60 take 36 and start 12 below its top.
  if (vertical & Qt::AlignVCenter) y = rect.top() + (rect.height() - height) / 2;
  for (const QString& line : lines) {
    painter.drawText(QRect(rect.left(), y, rect.width(), metrics.lineSpacing()),
                     Qt::AlignLeft | Qt::AlignVCenter, line.trimmed());
    y += metrics.lineSpacing();
  }
}

// An item of two lines: the label (up to two lines) and the detail line under it.
class NodeItemDelegate final : public QStyledItemDelegate {
 public:
  NodeItemDelegate(NodeComboBox* combo) : QStyledItemDelegate(combo), combo_(combo) {}

  // The height comes from the box, so a changed text scale reaches the rows through setItemHeight.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {kPickerWidth, combo_->itemHeight()};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const Theme theme = appleLightTheme();
    const bool enabled = index.flags() & Qt::ItemIsEnabled;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect box = option.rect.adjusted(4, 2, -4, -2);
    if (enabled && (option.state & (QStyle::State_MouseOver | QStyle::State_Selected))) {
      QColor tint = theme.primary;
      // Selection wins over hover when a row has both; disabled rows get no tint.
      tint.setAlphaF(option.state & QStyle::State_Selected ? 0.10 : 0.06);
      painter->setPen(Qt::NoPen);
      painter->setBrush(tint);
      painter->drawRoundedRect(box, 8, 8);
    }
    const bool current = index.row() == combo_->currentIndex();
    // The current row keeps 34 pixels free on the right: the check mark is 18 wide and starts 28
    // from the edge, which leaves a gap of 6 after the text.
    const QRect text = box.adjusted(12, 6, current ? -34 : -12, -6);
    QFont label = combo_->font();
    label.setPointSizeF(fontPoints(14));
    label.setWeight(QFont::Medium);
    QFont detail = combo_->font();
    detail.setPointSizeF(fontPoints(12));
    const int detailHeight = QFontMetrics(detail).lineSpacing();
    QColor labelColour = enabled ? theme.onSurface : theme.muted;
    painter->setPen(labelColour);
    painter->setFont(label);
    drawWrapped(*painter,
                QRect(text.left(), text.top(), text.width(), text.height() - detailHeight),
                index.data(Qt::DisplayRole).toString(), 2, Qt::AlignVCenter);
    painter->setFont(detail);
    painter->setPen(theme.muted);
    painter->drawText(
        QRect(text.left(), text.bottom() - detailHeight, text.width(), detailHeight),
        Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(detail).elidedText(index.data(NodeComboBox::kDetailRole).toString(),
                                        Qt::ElideRight, text.width()));
    if (current) {
      screenIcon(ScreenIcon::check, theme.primary, 18)
          .paint(painter, QRect(box.right() - 28, box.center().y() - 9, 18, 18));
    }
    painter->restore();
  }

 private:
  NodeComboBox* combo_;
};

}  // namespace

NodeComboBox::NodeComboBox(const QString& key, QWidget* parent) : QComboBox(parent) {
  setObjectName(key);
  setItemDelegate(new NodeItemDelegate(this));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
  // Named by its label, with the node as its value (Qt's own combo box is named by its value).
  setAccessibleRole(this, QAccessible::ComboBox);
  view()->setTextElideMode(Qt::ElideRight);
  view()->setMouseTracking(true);
}

// Rows are updated in place while the node ids and their order stay the same, so an open list and
// the current row survive a refresh.
void NodeComboBox::setItems(const std::vector<Item>& items) {
  // The enabled flag belongs to the standard item model, which QComboBox uses by default; with
  // another model the flag is skipped.
  auto* items_ = qobject_cast<QStandardItemModel*>(model());
  bool sameRows = count() == static_cast<int>(items.size());
  for (int row = 0; sameRows && row < count(); ++row) {
    sameRows = itemData(row, kNodeIdRole).toString() == items[row].nodeId;
  }
  if (!sameRows) {
    // The node list itself changed; the rows are laid anew.
    const QSignalBlocker blocker(this);
    // Clearing also drops the current row, so callers follow setItems with showNode.
    clear();
    for (const auto& item : items) addItem(item.label, item.nodeId);
  }
  for (int row = 0; row < static_cast<int>(items.size()); ++row) {
    setItemData(row, items[row].nodeId, kNodeIdRole);
    if (itemText(row) != items[row].label) setItemText(row, items[row].label);
    setDetail(row, items[row].detail);
    if (items_ && items_->item(row)->isEnabled() != items[row].enabled) {
      items_->item(row)->setEnabled(items[row].enabled);
    }
  }
  update();
}

void NodeComboBox::setDetail(int row, const QString& detail) {
  if (itemData(row, kDetailRole).toString() != detail) setItemData(row, detail, kDetailRole);
}

// No id, or an id without a row, gives index -1, and the face then shows the hint.
void NodeComboBox::showNode(const std::optional<QString>& nodeId) {
  int index = -1;
  for (int row = 0; nodeId && row < count(); ++row) {
    if (itemData(row, kNodeIdRole).toString() == *nodeId) index = row;
  }
  const int previous = currentIndex();
  if (index != previous) {
    // The box follows the holder here; listeners to index changes must not take this for a choice.
    const QSignalBlocker blocker(this);
    setCurrentIndex(index);
  }
  const QString face = faceText();
  updateAccessibleText();
  setToolTip(faceTooltip_ && index >= 0 ? face : QString());
  // Spoken only for a move from one node to another: the first node shown and a change to or from
  // the hint stay silent. A label "Node" and a face "Paris" give "Node: Paris".
  if (announcer_ && previous >= 0 && index >= 0 && index != previous) {
    announcer_->announce(label_.isEmpty() ? face : label_ + QStringLiteral(": ") + face);
  }
  update();
}

// Set this before showNode, which reads the label and the announcer for its announcement.
void NodeComboBox::setLabel(const QString& label, Announcer* announcer) {
  label_ = label;
  announcer_ = announcer;
  updateAccessibleText();
}

void NodeComboBox::updateAccessibleText() {
  // Named "Node", the value is the node shown; with none shown, the hint describes why.
  setAccessibleName(label_.isEmpty() ? faceText() : label_);
  setAccessibleDescription(faceText());
}

void NodeComboBox::setHint(const QString& hint, int fontSize, int maxLines) {
  hint_ = hint;
  hintFontSize_ = fontSize;
  hintLines_ = maxLines;
  setPlaceholderText(hint);
  updateAccessibleText();
  update();
}

// The widget stays enabled when it cannot be opened, so it keeps focus and its tooltip; showPopup
// does the refusing. A list already open is closed, since its rows could still be chosen.
void NodeComboBox::setOpenable(bool openable) {
  openable_ = openable;
  if (!openable && view()->isVisible()) hidePopup();
  setCursor(openable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void NodeComboBox::setReloading(bool reloading) {
  reloading_ = reloading;
  update();
}

QString NodeComboBox::faceText() const { return currentIndex() >= 0 ? currentText() : hint_; }

QSize NodeComboBox::sizeHint() const { return {kPickerWidth, std::max(44, height())}; }

// Mouse and keys both come through here, so one check is enough. The callback runs before the list
// appears, so the rows already carry their new detail lines.
void NodeComboBox::showPopup() {
  if (!openable_) return;
  if (beforeOpen_) beforeOpen_();
  QComboBox::showPopup();
}

void NodeComboBox::paintEvent(QPaintEvent*) {
  const Theme theme = appleLightTheme();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool focused = hasFocus();
  const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
  QColor fill = theme.card;
  if (openable_ && hovered_) fill = QColor(0xF4, 0xF7, 0xFC);
  painter.setBrush(fill);
  painter.setPen(QPen(focused ? theme.primary : theme.controlOutline, focused ? 2 : 1));
  painter.drawRoundedRect(frame, kRadius, kRadius);

  const QColor ink = openable_ ? theme.onSurface : theme.muted;
  const int iconSize = 18;
  const QRect icon(14, (height() - iconSize) / 2, iconSize, iconSize);
  const QRect trailing(width() - 14 - iconSize, (height() - iconSize) / 2, iconSize, iconSize);
  if (reloading_) {
    painter.setPen(QPen(theme.primary, 2, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree: the arc starts at the top and runs clockwise for three
    // quarters of the circle.
    painter.drawArc(trailing.adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
  } else {
    themedIcon(IconName::expandMore, theme.muted).paint(&painter, trailing);
  }
  // QRect::right is left plus width minus 1. In a box 240 wide the icon ends at 31 and the
  // trailing icon starts at 208, so the text starts at 41 and is 157 wide.
  const QRect text(icon.right() + 10, 6, trailing.left() - icon.right() - 20, height() - 12);
  QFont font = this->font();
  if (currentIndex() >= 0) {
    screenIcon(ScreenIcon::location, openable_ ? theme.primary : theme.muted, iconSize)
        .paint(&painter, icon);
    font.setPointSizeF(fontPoints(14));
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font).elidedText(currentText(), Qt::ElideRight, text.width()));
    return;
  }
  screenIcon(ScreenIcon::location, theme.muted, iconSize).paint(&painter, icon);
  font.setPointSizeF(fontPoints(hintFontSize_));
  painter.setFont(font);
  painter.setPen(theme.muted);
  drawWrapped(painter, text, hint_, hintLines_, Qt::AlignVCenter);
}

void NodeComboBox::focusInEvent(QFocusEvent* event) {
  QComboBox::focusInEvent(event);
  update();
}

void NodeComboBox::focusOutEvent(QFocusEvent* event) {
  QComboBox::focusOutEvent(event);
  update();
}

void NodeComboBox::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QComboBox::enterEvent(event);
}

void NodeComboBox::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QComboBox::leaveEvent(event);
}

// Keys open the list rather than step through the nodes: a choice is made in the list.
void NodeComboBox::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F4:
      showPopup();
      event->accept();
      return;
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      // Accepted without effect; the combo box's own handler would change the current row.
      event->accept();
      return;
    default:
      // Skips QComboBox, whose handler would pick a node by typed letters.
      QWidget::keyPressEvent(event);
  }
}

// Left to the parent, so scrolling the page with the pointer over the box does not change the
// node.
void NodeComboBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

// ---- native picker ----

int NativeNodePicker::pickerHeight(double textScale, bool noLongerAssigned) {
  // At a scale of 1.5 the box is 44 + 14 = 58 high, or 76 + 14 = 90 with the longer hint; growth
  // stops at 72 and 104.
  const int base = noLongerAssigned ? 76 : 44;
  return base + static_cast<int>(28 * (clampedScale(textScale, 2.0) - 1.0));
}

int NativeNodePicker::itemHeightFor(double textScale) {
  // 64 at normal scale, 96 at 1.5 and 128 from 2.0 on.
  return static_cast<int>(64 * clampedScale(textScale, 2.0));
}

QString NativeNodePicker::unavailableReason(const AppLocalizations& catalogue,
                                            const QString& reason) {
  if (reason == QLatin1String("draining") || reason == QLatin1String("maintenance")) {
    return catalogue.pick(InlineText::maintenanceInProgress);
  }
  if (reason == QLatin1String("unhealthy")) {
    return catalogue.pick(InlineText::nodeTemporarilyUnavailable);
  }
  if (reason == QLatin1String("capacity") || reason == QLatin1String("full")) {
    return catalogue.pick(InlineText::serverIsFull);
  }
  // An unknown or empty reason ends here with the general text.
  return catalogue.pick(InlineText::unavailable);
}

NativeNodePicker::NativeNodePicker(ViewScope& scope, view::DeviceNodesHolder& device,
                                   view::TunnelControlHolder& tunnel,
                                   view::UpdateRecoveryHolder* recovery,
                                   view::LatencyMeasure measure, QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      device_(device),
      tunnel_(tunnel),
      recovery_(recovery),
      combo_(new NodeComboBox(QStringLiteral("native-node-picker"), this)),
      board_(scope.scheduler(), std::move(measure)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(combo_, 0, Qt::AlignHCenter);
  combo_->setFaceTooltip(true);
  combo_->setBeforeOpen([this] { refreshLatencies(); });
  board_.setOnChanged([this] { updateDetails(); });
  connect(combo_, qOverload<int>(&QComboBox::activated), this, [this](int row) {
    // The id is read first, because rebuild may lay the rows anew. rebuild puts the box back on
    // the holder's node, and the choice shows once the holder reports it.
    const QString nodeId = combo_->itemData(row, NodeComboBox::kNodeIdRole).toString();
    rebuild();
    if (!nodeId.isEmpty()) device_.selectNode(nodeId);
  });
  subscriptions_.push_back(device_.stream([this](const auto&) { rebuild(); }));
  subscriptions_.push_back(tunnel_.stream([this](const auto&) { rebuild(); }));
  // The recovery holder is optional; without one, recovery never blocks the list.
  if (recovery_) subscriptions_.push_back(recovery_->stream([this](const auto&) { rebuild(); }));
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { rebuild(); });
  rebuild();
}

QString NativeNodePicker::modeName() const { return nameOf(tunnel_.state().routingMode); }

QString NativeNodePicker::latencyLine(const view::NativeNodeSummary& node) const {
  const AppLocalizations catalogue = scope_.appStrings();
  // A node that cannot be selected is not measured, so its reason takes the latency's place.
  if (!node.selectable) return unavailableReason(catalogue, node.reason);
  const auto shown = board_.shown(nodes_, modeName(), node.nodeId);
  if (shown && shown->loading) return catalogue.pick(InlineText::latencyMeasuring);
  if (!shown || !shown->milliseconds) return catalogue.pick(InlineText::latencyUnableToMeasure);
  return catalogue.pick(InlineText::latencyValue, {QString::number(*shown->milliseconds)});
}

void NativeNodePicker::rebuild() {
  const view::DeviceNodesState device = device_.state();
  const view::TunnelControlState tunnel = tunnel_.state();
  if (!device.enrollment) {
    // Without an enrolment the picker disappears; clearing the nodes keeps updateDetails from
    // writing rows.
    nodes_.clear();
    setVisible(false);
    return;
  }
  setVisible(true);
  const AppLocalizations catalogue = scope_.appStrings();
  const bool recovering =
      recovery_ && recovery_->state().status == view::UpdateRecoveryStatus::recovering;
  const TunnelStatus status = tunnel.status;
  const bool active = status == TunnelStatus::connecting || status == TunnelStatus::connected ||
                      status == TunnelStatus::reconnecting || status == TunnelStatus::disconnecting;
  std::optional<QString> displayed = device.enrollment->selectedNodeId;
  // During a connection the installed node is shown rather than the selected one: selected A and
  // installed B show B. Only while connecting with nothing installed yet does A stay.
  if (active && !(status == TunnelStatus::connecting && !tunnel.installedNodeId)) {
    displayed = tunnel.installedNodeId;
  }
  // Has to be set before latencyLine runs below, because the board matches its records against
  // this list.
  nodes_ = device.enrollment->nodes;
  const bool listed = displayed && std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& node) {
                        return node.nodeId == *displayed;
                      });
  // The tunnel runs on a node that the enrolment no longer lists; the box then grows and explains
  // this in place of a name.
  const bool noLongerAssigned = active && tunnel.installedNodeId && !listed;

  std::vector<NodeComboBox::Item> items;
  const QString mode = nameOf(tunnel.routingMode);
  for (const auto& node : nodes_) {
    items.push_back({.nodeId = node.nodeId,
                     .label = localizedNodeLabel(catalogue, node.displayName),
                     .detail = latencyLine(node),
                     .enabled = node.selectable && node.modes.contains(mode)});
  }
  combo_->setItemHeight(itemHeightFor(scope_.textScale()));
  combo_->setItems(items);
  // The hint comes before showNode, which builds the accessible text from it.
  if (noLongerAssigned) {
    combo_->setHint(catalogue.pick(InlineText::theConnectedServerIsNoLonger), 12, 6);
  } else {
    combo_->setHint(catalogue.ui(MessageId::serversUnavailable), 14, 2);
  }
  combo_->setLabel(catalogue.pick(InlineText::nodePickerLabel), scope_.announcer());
  combo_->showNode(listed ? displayed : std::nullopt);
  combo_->setFixedSize(kWidth, pickerHeight(scope_.textScale(), noLongerAssigned));
  // A node can be changed only while disconnected and idle; during loading, a busy tunnel or
  // recovery the list stays shut.
  combo_->setOpenable(!recovering && !device.isLoading && !tunnel.isBusy &&
                      status == TunnelStatus::disconnected && !noLongerAssigned);
}

void NativeNodePicker::refreshLatencies() {
  board_.refresh(nodes_, modeName());
  // Called even if the board publishes nothing, for example when its records are still fresh and
  // unchanged.
  updateDetails();
}

void NativeNodePicker::updateDetails() {
  // Touches the detail lines alone, so results can arrive while the list is open without moving
  // the selection. Both counts bound the loop, so a shorter list on either side is not overrun.
  for (int row = 0; row < static_cast<int>(nodes_.size()) && row < combo_->count(); ++row) {
    combo_->setDetail(row, latencyLine(nodes_[row]));
  }
}

// ---- guest picker ----

QString GuestNodePicker::unavailableReason(const AppLocalizations& catalogue,
                                           const QString& reason) {
  if (reason == QLatin1String("draining")) return catalogue.pick(InlineText::maintenanceInProgress);
  if (reason == QLatin1String("unhealthy")) {
    return catalogue.pick(InlineText::nodeTemporarilyUnavailable);
  }
  if (reason == QLatin1String("capacity")) return catalogue.pick(InlineText::serverIsFull);
  return catalogue.pick(InlineText::unavailable);
}

GuestNodePicker::GuestNodePicker(ViewScope& scope, view::GuestNodeCatalogHolder& catalog,
                                 view::TunnelControlHolder& tunnel, QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      catalog_(catalog),
      tunnel_(tunnel),
      combo_(new NodeComboBox(QStringLiteral("guest-node-picker"), this)),
      retry_(makeButton(ButtonVariant::outlined, QStringLiteral("guest-node-retry"), this)),
      retrySpinner_(new Spinner(16, retry_)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(combo_, 0, Qt::AlignHCenter);
  layout->addWidget(retry_, 0, Qt::AlignHCenter);
  retry_->setFixedWidth(kPickerWidth);
  retry_->setMinimumHeight(44);
  // Centres the 16 pixel spinner in the button's minimum height: (44 - 16) / 2 = 14.
  retrySpinner_->move(16, 14);
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (!tunnel_.state().isBusy) catalog_.load();
  });
  connect(combo_, qOverload<int>(&QComboBox::activated), this, [this](int row) {
    const QString nodeId = combo_->itemData(row, NodeComboBox::kNodeIdRole).toString();
    rebuild();
    if (!nodeId.isEmpty()) catalog_.selectNode(nodeId);
  });
  subscriptions_.push_back(catalog_.stream([this](const auto&) { rebuild(); }));
  subscriptions_.push_back(tunnel_.stream([this](const auto&) { rebuild(); }));
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { rebuild(); });
  rebuild();
}

void GuestNodePicker::rebuild() {
  const view::GuestNodeCatalogState state = catalog_.state();
  const view::TunnelControlState tunnel = tunnel_.state();
  const AppLocalizations catalogue = scope_.appStrings();
  // No list yet and an empty list look alike here; the loading test and the text below tell them
  // apart.
  nodes_ = state.inventory.value_or(std::vector<view::GuestNodeSummary>{});
  const Theme theme = appleLightTheme();
  if (nodes_.empty()) {
    combo_->setVisible(false);
    retry_->setVisible(true);
    // With neither a list nor an error, the first answer is still to come, so this counts as
    // loading even before the flag is set.
    const bool loading = state.isLoading || (!state.inventory && !state.errorCode);
    retrySpinner_->setVisible(loading);
    if (loading) {
      retry_->setIcon(QIcon());
      retry_->setText(catalogue.ui(MessageId::guestNodesLoading));
    } else {
      retry_->setIcon(screenIcon(ScreenIcon::refresh, theme.primary, 18));
      retry_->setText(catalogue.ui(state.errorCode ? MessageId::guestNodesLoadFailed
                                                   : MessageId::guestNodesEmpty));
    }
    retry_->setEnabled(!loading && !tunnel.isBusy);
    return;
  }
  retry_->setVisible(false);
  combo_->setVisible(true);
  const QString mode = nameOf(tunnel.routingMode);
  std::vector<NodeComboBox::Item> items;
  for (const auto& node : nodes_) {
    items.push_back({.nodeId = node.nodeId,
                     .label = localizedNodeLabel(catalogue, node.displayName),
                     .detail = node.selectable ? node.region.toUpper()
                                               : unavailableReason(catalogue, node.reason),
                     .enabled = node.selectable && node.modes.contains(mode)});
  }
  combo_->setItemHeight(static_cast<int>(64 * clampedScale(scope_.textScale(), 2.0)));
  combo_->setItems(items);
  combo_->setHint(catalogue.ui(MessageId::servers), 14, 1);
  std::optional<QString> shown;
  for (const auto& node : nodes_) {
    // A selected node that is not selectable or lacks the mode is not shown, and the box falls
    // back to its hint.
    if (state.selectedNodeId == node.nodeId && node.selectable && node.modes.contains(mode)) {
      shown = node.nodeId;
    }
  }
  combo_->setLabel(catalogue.pick(InlineText::nodePickerLabel), scope_.announcer());
  combo_->showNode(shown);
  // The old list is kept during a reload; the arc replaces the arrow and the list cannot be
  // opened.
  combo_->setReloading(state.isLoading);
  // Same growth as the native box: 44 at normal scale, 58 at 1.5, 72 from 2.0 on.
  combo_->setFixedSize(kPickerWidth,
                       44 + static_cast<int>(28 * (clampedScale(scope_.textScale(), 2.0) - 1)));
  combo_->setOpenable(!tunnel.isBusy && tunnel.status == TunnelStatus::disconnected &&
                      !state.isLoading);
}

}  // namespace nuvrel::app

/*
 * Runs the tray icon's popover and context menu, both filled from one presentation object that
 * holds the latest snapshot and the native connection state. render copies that object into the
 * widgets and menu items. Clicks on the action controls go through send, which asks the
 * presentation for a payload, hands it to onAction and redraws, then redraws again through
 * finishAction once the answer is in. The panel is built on first use, and render does nothing
 * before that, so code that needs current menu titles calls panel first.
 */
#include "host/shell/status_bar_popover_controller.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCursor>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QStyle>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/async/executor.h"
#include "host/shell/popover_accessibility.h"
#include "host/shell/status_bar_images.h"

namespace nuvrel::host {
namespace {

using State = StatusBarConnectionState;

constexpr int kMargin = 24;
constexpr int kAnchorGap = 4;
constexpr int kMenuDrop = 4;
constexpr int kProgressRange = 1000;
constexpr int kNoticeLines = 2;
const QColor kGreen(0x34, 0xC7, 0x59);
const QColor kSecondary(0x8A, 0x8A, 0x8E);

const QString kPower = QStringLiteral("\u23FB");
const QString kChevron = QStringLiteral("\u203A");

// Gives the fallback wording for a state that has no label in the snapshot: "connected" becomes
// "Connected". An empty name stays empty.
QString capitalised(std::string_view name) {
  QString text = QString::fromLatin1(name.data(), static_cast<int>(name.size()));
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

// The text of a map entry of text, or none.
std::optional<QString> textEntry(const Value* map, std::string_view key) {
  // A null map is accepted, so callers can pass on a missing statusLabels entry without checking
  // it.
  if (!map || !map->isMap()) return std::nullopt;
  const Value* entry = map->get(key);
  if (!entry || !entry->isString()) return std::nullopt;
  return QString::fromStdString(entry->asString());
}

// Node ids are compared and sent as text; an id of another type gives none, just as an absent id
// does.
std::optional<QString> idText(const std::optional<Value>& id) {
  if (!id || !id->isString()) return std::nullopt;
  return QString::fromStdString(id->asString());
}

// Each line is cut on its own, because the usage button holds a title and a value on two lines and
// a long title must not shorten the value.
void setElided(QToolButton& button, const QString& text, Qt::TextElideMode mode, int width) {
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& line : lines) line = button.fontMetrics().elidedText(line, mode, width);
  button.setText(lines.join(QLatin1Char('\n')));
}

// The text in at most `lines` lines of `width`, the last one cut with an ellipsis when more
// would follow.
QString elidedLines(const QString& text, const QFont& font, int width, int lines) {
  // The wrapping is done here and not left to the label, since a wrapping label would go on to a
  // third line instead of ending with an ellipsis.
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList shown;
  for (int i = 0; i < lines; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // For a 90-character text whose second line covers characters 40 to 79, the line ends at 80,
    // which is below 90, so there is more to show.
    const bool more = line.textStart() + line.textLength() < text.size();
    if (i == lines - 1 && more) {
      // Everything from the start of this line onward is passed in, not just what fitted, so that
      // the text is too wide and gets its ellipsis.
      shown << QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
      break;
    }
    // Trimming drops the space at which the line was wrapped.
    shown << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return shown.join(QLatin1Char('\n'));
}

// Fixes white backgrounds and near-black text to go with the light colours written into the style
// sheets below; with a dark desktop palette, labels could otherwise be light text on a white
// panel.
QPalette lightPalette(const QWidget& widget) {
  QPalette light = widget.style()->standardPalette();
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::Base, Qt::white);
  light.setColor(QPalette::WindowText, QColor(0x1C, 0x1C, 0x1E));
  light.setColor(QPalette::ButtonText, QColor(0x1C, 0x1C, 0x1E));
  light.setColor(QPalette::Text, QColor(0x1C, 0x1C, 0x1E));
  return light;
}

}  // namespace

// The popup window: its own grab closes it on any press outside, Escape closes it.
class StatusBarPopoverController::Panel final : public QWidget {
 public:
  // The window has no parent widget to delete it; the controller's destructor does that.
  explicit Panel(StatusBarPopoverController& owner)
      : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), owner_(owner) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // While the popup holds the mouse grab, it also receives presses outside its own rectangle.
    // The owner is told before the base class handles the press, because that handling closes the
    // popup.
    if (!rect().contains(event->position().toPoint()))
      owner_.popoverPressedOutside(event->globalPosition().toPoint());
    QWidget::mousePressEvent(event);
  }
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    // A hairline edge, since a popup gets no frame or shadow from the window manager.
    QPainter painter(this);
    painter.setPen(QColor(0xD1, 0xD1, 0xD6));
    // A one-pixel outline drawn on the full rectangle would put its right and bottom edges just
    // outside the widget, so both are pulled in by one.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  // Escape, a press outside and closePopover all end in hiding the window, so this one place tells
  // the owner about each of them.
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    owner_.popoverClosed();
  }

 private:
  StatusBarPopoverController& owner_;
};

// The node choice; its list open counts as a menu being tracked, so nothing closes it.
class StatusBarPopoverController::NodeControl final : public QComboBox {
 public:
  NodeControl(StatusBarPopoverController& owner, QWidget* parent)
      : QComboBox(parent), owner_(owner) {}

  // Both flags are raised before the list appears. The owner's flag marks a menu as being tracked,
  // and the local one makes renderNodes put off rebuilding the items.
  void showPopup() override {
    owner_.setTrackingMenu(true);
    shown_ = true;
    QComboBox::showPopup();
  }
  // The reverse order of showPopup: the flags drop once the list is gone, so no rebuild can start
  // while it is still closing.
  void hidePopup() override {
    QComboBox::hidePopup();
    shown_ = false;
    owner_.setTrackingMenu(false);
  }
  bool listShown() const { return shown_; }

 private:
  StatusBarPopoverController& owner_;
  bool shown_ = false;
};

// The menu exists from the start, since attach hands it to the tray, while the popover waits for
// its first use. The actions are children of the menu and are deleted with it.
StatusBarPopoverController::StatusBarPopoverController(QString displayName, const Scheduler& clock)
    : displayName_(std::move(displayName)),
      clock_(clock),
      contextMenu_(new QMenu()),
      menuOpenItem_(new QAction(QStringLiteral("Open Nuvrel"), contextMenu_)),
      menuPrimaryItem_(new QAction(QStringLiteral("Connect"), contextMenu_)),
      quitItem_(new QAction(QStringLiteral("Quit Nuvrel"), contextMenu_)) {
  contextMenu_->setObjectName(QStringLiteral("statusBar.menu"));
  quitItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Keeps Ctrl+Q bound to the menu itself, so the shortcut shown beside the item does not act in
  // the application's other windows.
  quitItem_->setShortcutContext(Qt::WidgetShortcut);
  contextMenu_->addAction(menuOpenItem_);
  contextMenu_->addAction(menuPrimaryItem_);
  contextMenu_->addSeparator();
  contextMenu_->addAction(quitItem_);
  // Stays disabled until render finds that the presentation allows the primary action.
  menuPrimaryItem_->setEnabled(false);
  connect(menuOpenItem_, &QAction::triggered, this, [this] { dismiss(onOpen); });
  // The action is read at the moment of the click, so the same item connects or disconnects
  // according to the current state.
  connect(menuPrimaryItem_, &QAction::triggered, this,
          [this] { send(presentation_.primaryAction()); });
  connect(quitItem_, &QAction::triggered, this, [this] { dismiss(onQuit); });
  // What the tray shows itself is made current first.
  connect(contextMenu_, &QMenu::aboutToShow, this, [this] {
    trackingMenu_ = true;
    closePopover();
    // render returns early without a panel, so one is built here even though it is not shown.
    // Otherwise the menu would keep the titles it was constructed with.
    panel();
    render();
  });
  connect(contextMenu_, &QMenu::aboutToHide, this, [this] { trackingMenu_ = false; });
}

StatusBarPopoverController::~StatusBarPopoverController() {
  // Cut first, so that no tray click can arrive while the panel and the menu are being deleted.
  QObject::disconnect(activation_);
  // Neither window has a parent, so both are deleted by hand. The panel is null if it was never
  // needed, and deleting null does nothing.
  delete panel_;
  delete contextMenu_;
}

// Builds the view on the first call and returns the same widget afterwards. loadView sets panel_
// before it calls render, so render's own check for a panel passes.
QWidget& StatusBarPopoverController::panel() {
  if (!panel_) loadView();
  return *panel_;
}

bool StatusBarPopoverController::isPopoverShown() const { return panel_ && panel_->isVisible(); }

// Creates the controls and their connections once. Later changes to text, enabled state and
// visibility are left to render, so handlers connected here must read current state and not
// capture it.
void StatusBarPopoverController::loadView() {
  panel_ = new Panel(*this);
  panel_->setObjectName(QStringLiteral("statusBar.popover"));
  panel_->setFixedSize(kWidth, kHeight);
  panel_->setPalette(lightPalette(*panel_));
  panel_->setAutoFillBackground(true);
  panel_->setAccessibleName(displayName_);
  listPopupInAccessibilityTree(panel_);

  auto* rows = new QVBoxLayout(panel_);
  rows->setContentsMargins(kMargin, 20, kMargin, 18);
  rows->setSpacing(12);

  // Must run before the row is put together, because it creates the widgets added below.
  buildHeader();
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  header->addWidget(brandIcon_);
  header->addWidget(brandLabel_);
  header->addWidget(dot_);
  header->addStretch(1);
  header->addWidget(openButton_);
  rows->addLayout(header);

  modeControl_ = new QWidget(panel_);
  modeControl_->setObjectName(QStringLiteral("statusBar.mode"));
  auto* modeRow = new QHBoxLayout(modeControl_);
  modeRow->setContentsMargins(0, 0, 0, 0);
  modeRow->setSpacing(0);
  modeGroup_ = new QButtonGroup(modeControl_);
  modeGroup_->setExclusive(true);
  const QStringList segmentTitles{QStringLiteral("Selected services"),
                                  QStringLiteral("All traffic")};
  for (int i = 0; i < 2; ++i) {
    auto* segment = new QToolButton(modeControl_);
    segment->setObjectName(i == 0 ? QStringLiteral("statusBar.mode.ai")
                                  : QStringLiteral("statusBar.mode.full"));
    segment->setCheckable(true);
    segment->setText(segmentTitles[i]);
    segment->setAccessibleName(segmentTitles[i]);
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    segment->setMinimumHeight(30);
    segment->setStyleSheet(
        QStringLiteral(
            "QToolButton { border: 1px solid #D1D1D6; background: #F2F2F7; color: #1C1C1E;"
            " padding: 4px 8px; %1 }"
            "QToolButton:checked { background: #FFFFFF; border-color: #2563EB; color: #2563EB;"
            " font-weight: 600; }"
            "QToolButton:hover:!checked:enabled { background: #E5E5EA; }"
            "QToolButton:disabled { color: #A1A1A6; }"
            "QToolButton:checked:disabled { color: #7B93C9; border-color: #A9BCE6; }"
            "QToolButton:focus { border: 2px solid #0A1F3D; }")
            .arg(i == 0 ? QStringLiteral("border-top-left-radius: 8px;"
                                         " border-bottom-left-radius: 8px;")
                        : QStringLiteral("border-top-right-radius: 8px;"
                                         " border-bottom-right-radius: 8px;")));
    // The index doubles as the button id that idClicked reports: 0 is "ai" and 1 is "full".
    modeGroup_->addButton(segment, i);
    modeRow->addWidget(segment, 1);
    modeSegments_[i] = segment;
  }
  modeSegments_[0]->setChecked(true);
  // idClicked follows a click and not a setChecked call, so render can check a segment without
  // sending an action.
  connect(modeGroup_, &QButtonGroup::idClicked, this, [this](int id) {
    send(QStringLiteral("selectMode"), id == 1 ? QStringLiteral("full") : QStringLiteral("ai"));
  });
  rows->addWidget(modeControl_);

  nodeControl_ = new NodeControl(*this, panel_);
  nodeControl_->setObjectName(QStringLiteral("statusBar.node"));
  nodeControl_->setAccessibleName(QStringLiteral("Node"));
  nodeControl_->setMinimumHeight(30);
  // activated reports a choice made by the user, so the setCurrentIndex calls in renderNodes do
  // not come back here as actions.
  connect(nodeControl_, &QComboBox::activated, this, [this](int index) {
    nodeControl_->setCurrentIndex(index);
    const QVariant data = nodeControl_->itemData(index);
    std::optional<QString> value;
    // An entry without an id carries an empty variant, which does not convert, and the action then
    // goes out with no value.
    if (data.canConvert<Value>()) value = idText(data.value<Value>());
    send(QStringLiteral("selectNode"), value);
  });
  rows->addWidget(nodeControl_);

  primaryButton_ = new QPushButton(panel_);
  primaryButton_->setObjectName(QStringLiteral("statusBar.primary"));
  primaryButton_->setFixedHeight(50);
  primaryButton_->setCursor(Qt::PointingHandCursor);
  primaryButton_->setStyleSheet(QStringLiteral(
      "QPushButton { background: #2563EB; color: #FFFFFF; border: none; border-radius: 25px;"
      " font-size: 11.25pt; font-weight: 600; }"
      "QPushButton:hover { background: #1D4ED8; }"
      "QPushButton:pressed { background: #1E40AF; }"
      "QPushButton:focus { border: 2px solid #0A1F3D; }"));
  // The button's style sheet has no rule for the disabled state, so render dims the whole button
  // through this effect instead.
  primaryOpacity_ = new QGraphicsOpacityEffect(primaryButton_);
  primaryButton_->setGraphicsEffect(primaryOpacity_);
  connect(primaryButton_, &QPushButton::clicked, this,
          [this] { send(presentation_.primaryAction()); });
  rows->addWidget(primaryButton_);

  statusLabel_ = new QLabel(QStringLiteral("Unavailable"), panel_);
  statusLabel_->setObjectName(QStringLiteral("statusBar.status"));
  statusLabel_->setAlignment(Qt::AlignCenter);
  rows->addWidget(statusLabel_);

  noticeLabel_ = new QLabel(panel_);
  noticeLabel_->setObjectName(QStringLiteral("statusBar.notice"));
  noticeLabel_->setAlignment(Qt::AlignCenter);
  noticeLabel_->setWordWrap(true);
  {
    QPalette notice = noticeLabel_->palette();
    notice.setColor(QPalette::WindowText, kSecondary);
    noticeLabel_->setPalette(notice);
  }
  rows->addWidget(noticeLabel_);
  // The panel has a fixed height; the stretch takes up what is left over and keeps the footer at
  // the bottom when a control above is hidden or a notice is short.
  rows->addStretch(1);

  auto* separator = new QFrame(panel_);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Plain);
  separator->setStyleSheet(QStringLiteral("color: #E5E5EA;"));
  rows->addWidget(separator);

  buildFooter();
  auto* footer = new QHBoxLayout();
  footer->setSpacing(8);
  footer->addWidget(manageButton_, 0, Qt::AlignVCenter);
  footer->addStretch(1);
  footer->addWidget(usageColumn_);
  rows->addLayout(footer);

  // Fills the new controls at once, so a caller of panel does not get the texts they were built
  // with.
  render();
}

void StatusBarPopoverController::buildHeader() {
  brandIcon_ = new QLabel(panel_);
  brandIcon_->setFixedSize(26, 26);
  // If the image cannot be loaded, the label stays empty but keeps its 26 x 26 place in the row.
  if (const std::optional<QImage> image = StatusBarImages::load(
          QLatin1String(StatusBarImages::kBrand), QSize(26, 26), panel_->devicePixelRatioF()))
    brandIcon_->setPixmap(QPixmap::fromImage(*image));

  brandLabel_ = new QLabel(displayName_, panel_);
  brandLabel_->setObjectName(QStringLiteral("statusBar.brand"));
  QFont brandFont = brandLabel_->font();
  // Scaled from the label's own font, so a 10-point default gives 11.5 points and a larger desktop
  // font grows with it.
  brandFont.setPointSizeF(brandFont.pointSizeF() * 1.15);
  brandFont.setWeight(QFont::DemiBold);
  brandLabel_->setFont(brandFont);

  dot_ = new QLabel(QStringLiteral("\u25CF"), panel_);
  dot_->setObjectName(QStringLiteral("statusBar.dot"));

  openButton_ = new QToolButton(panel_);
  openButton_->setObjectName(QStringLiteral("statusBar.open"));
  openButton_->setAutoRaise(true);
  openButton_->setText(QStringLiteral("Open Nuvrel"));
  openButton_->setMaximumWidth(170);
  openButton_->setCursor(Qt::PointingHandCursor);
  openButton_->setStyleSheet(QStringLiteral(
      "QToolButton { color: #2563EB; border: none; padding: 4px 6px; border-radius: 6px; }"
      "QToolButton:hover { background: #EEF2FF; }"
      "QToolButton:pressed { background: #E0E7FF; }"
      "QToolButton:focus { border: 1px solid #1D4ED8; }"));
  // Opening the window is not an action of the presentation: it needs no permission and has no
  // answer, so it bypasses send.
  connect(openButton_, &QToolButton::clicked, this, [this] { dismiss(onOpen); });
}

void StatusBarPopoverController::buildFooter() {
  const QString footerStyle = QStringLiteral(
      "QToolButton { color: #1C1C1E; border: none; padding: 4px 4px; border-radius: 6px;"
      " text-align: left; }"
      "QToolButton:hover:enabled { background: #F2F2F7; }"
      "QToolButton:pressed { background: #E5E5EA; }"
      "QToolButton:disabled { color: #A1A1A6; }"
      "QToolButton:focus { border: 1px solid #1D4ED8; }");
  manageButton_ = new QToolButton(panel_);
  manageButton_->setObjectName(QStringLiteral("statusBar.manage"));
  manageButton_->setAutoRaise(true);
  manageButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  manageButton_->setStyleSheet(footerStyle);
  manageButton_->setText(QStringLiteral("Manage websites / apps  ") + kChevron);
  if (const std::optional<QImage> glyph = StatusBarImages::load(
          QLatin1String(StatusBarImages::kSliders), QSize(16, 16), panel_->devicePixelRatioF()))
    manageButton_->setIcon(QPixmap::fromImage(*glyph));
  manageButton_->setIconSize(QSize(16, 16));
  manageButton_->setCursor(Qt::PointingHandCursor);
  connect(manageButton_, &QToolButton::clicked, this, [this] { send(QStringLiteral("manage")); });

  usageColumn_ = new QWidget(panel_);
  usageColumn_->setObjectName(QStringLiteral("statusBar.usageColumn"));
  usageColumn_->setFixedWidth(kUsageColumnWidth);
  auto* column = new QVBoxLayout(usageColumn_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  usageButton_ = new QToolButton(usageColumn_);
  usageButton_->setObjectName(QStringLiteral("statusBar.usage"));
  usageButton_->setAutoRaise(true);
  usageButton_->setStyleSheet(footerStyle);
  usageButton_->setText(QStringLiteral("Usage"));
  usageButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  usageButton_->setCursor(Qt::PointingHandCursor);
  connect(usageButton_, &QToolButton::clicked, this, [this] { send(QStringLiteral("usage")); });
  usageProgress_ = new QProgressBar(usageColumn_);
  usageProgress_->setObjectName(QStringLiteral("statusBar.usageProgress"));
  // The bar counts in whole steps, and render scales a share between 0 and 1 to this range.
  usageProgress_->setRange(0, kProgressRange);
  usageProgress_->setTextVisible(false);
  usageProgress_->setFixedHeight(6);
  usageProgress_->setStyleSheet(
      QStringLiteral("QProgressBar { background: #E5E5EA; border: none; border-radius: 3px; }"
                     "QProgressBar::chunk { background: #2563EB; border-radius: 3px; }"));
  column->addWidget(usageButton_);
  column->addWidget(usageProgress_);
}

// The longer name is shortened first. With the display name "Nuvrel Staging", the text "Open
// Nuvrel Staging" becomes "Open Nuvrel" and then "Open Nuvrel Staging"; without the first step it
// would end in "Staging Staging".
QString StatusBarPopoverController::withDisplayName(QString text) const {
  text.replace(QStringLiteral("Nuvrel Staging"), QStringLiteral("Nuvrel"));
  text.replace(QStringLiteral("Nuvrel"), displayName_);
  return text;
}

QString StatusBarPopoverController::primaryLabel() const {
  const std::optional<StatusBarPopoverSnapshot>& snapshot = presentation_.snapshot();
  return snapshot ? snapshot->string("primaryLabel", QStringLiteral("Connect"))
                  : QStringLiteral("Connect");
}

// Reads the presentation and writes the widgets and menu items. The steps may look independent,
// but the last one reuses the status text, the primary label and the enabled flag worked out
// earlier, so those steps must stay ahead of it.
void StatusBarPopoverController::render() {
  // 1. Brand; nothing else exists before the panel.
  if (!panel_) return;
  brandLabel_->setText(displayName_);
  const StatusBarPopoverSnapshot* snapshot =
      presentation_.snapshot() ? &*presentation_.snapshot() : nullptr;
  // With no snapshot, this gives the fallback and the flag helper below gives false, so the steps
  // that use them need no check of their own.
  const auto text = [snapshot](std::string_view key, const QString& fallback) {
    return snapshot ? snapshot->string(key, fallback) : fallback;
  };
  const auto flag = [snapshot](std::string_view key) { return snapshot && snapshot->boolean(key); };
  const State native = presentation_.nativeState();
  const std::string_view nativeName = statusBarConnectionStateName(native);
  const Value* statusLabels = snapshot ? snapshot->find("statusLabels", Value::Type::Map) : nullptr;

  // 2. Dot.
  {
    QPalette dotPalette = dot_->palette();
    dotPalette.setColor(QPalette::WindowText, native == State::kConnected ? kGreen : kSecondary);
    dot_->setPalette(dotPalette);
    // A screen reader cannot tell the dot's colour, so the state is given in words.
    dot_->setAccessibleName(capitalised(nativeName));
  }

  // 3. Status, from the host's own reading.
  const QString statusText = textEntry(statusLabels, nativeName).value_or(capitalised(nativeName));
  // The host's state decides which label is looked up; the snapshot supplies just the wording. A
  // snapshot that lags behind therefore cannot show a wrong state here.
  statusLabel_->setText(statusText);

  // 4. Mode.
  const QString segmentTitles[2] = {
      text("selectedServicesLabel", QStringLiteral("Selected services")),
      text("allTrafficLabel", QStringLiteral("All traffic"))};
  for (int i = 0; i < 2; ++i) {
    modeSegments_[i]->setText(segmentTitles[i]);
    modeSegments_[i]->setAccessibleName(segmentTitles[i]);
  }
  // A mode other than "full", or no mode at all, checks the first segment. The group is exclusive,
  // so checking one clears the other.
  modeSegments_[text("mode", {}) == QLatin1String("full") ? 1 : 0]->setChecked(true);
  // Each segment is asked about separately, since the presentation answers for an action together
  // with its value.
  modeSegments_[0]->setEnabled(
      presentation_.allows(QStringLiteral("selectMode"), QStringLiteral("ai")));
  modeSegments_[1]->setEnabled(
      presentation_.allows(QStringLiteral("selectMode"), QStringLiteral("full")));

  // 5. Nodes.
  renderNodes(snapshot);

  // 6. Primary.
  const QString primaryAction = presentation_.primaryAction();
  const QString label = primaryLabel();
  const bool primaryEnabled = presentation_.allows(primaryAction);
  primaryButton_->setText(kPower + QStringLiteral("  ") + label);
  // The power symbol is left out here, so that a screen reader reads just the label.
  primaryButton_->setAccessibleName(label);
  primaryButton_->setEnabled(primaryEnabled);
  primaryOpacity_->setOpacity(primaryEnabled ? 1.0 : kDisabledPrimaryOpacity);

  // 7. Manage.
  const QString manageLabel = text("manageLabel", QStringLiteral("Manage websites / apps"));
  // The width left for this text in the footer: the panel less both margins of 24, the usage
  // column, the spacing of 8 and a further 28. Changing the footer's layout means changing this
  // sum too.
  const int manageWidth = kWidth - 2 * kMargin - kUsageColumnWidth - 8 - 28;
  setElided(*manageButton_, manageLabel + QStringLiteral("  ") + kChevron, Qt::ElideRight,
            manageWidth);
  manageButton_->setToolTip(snapshot ? snapshot->string("manageLabel") : QString());
  manageButton_->setAccessibleName(snapshot ? snapshot->string("manageLabel")
                                            : QStringLiteral("Manage websites / apps"));
  manageButton_->setVisible(flag("showManage"));
  manageButton_->setEnabled(presentation_.allows(QStringLiteral("manage")));

  // 8. Usage.
  const QString usageText = text("usageTitle", {}) + QLatin1Char('\n') + text("usageValue", {});
  // Cutting in the middle keeps the start and the end of each line readable.
  setElided(*usageButton_, usageText, Qt::ElideMiddle, kUsageColumnWidth - 10);
  usageButton_->setToolTip(usageText);
  // The line break is spoken as a pause: "Usage" over "3 GB" is read as "Usage. 3 GB".
  usageButton_->setAccessibleName(
      QString(usageText).replace(QLatin1Char('\n'), QStringLiteral(". ")));
  // Hiding the column also hides the progress bar inside it, whatever step 9 decides.
  usageColumn_->setVisible(flag("showUsage"));
  usageButton_->setEnabled(presentation_.allows(QStringLiteral("usage")));

  // 9. Progress.
  const Value* progress = snapshot ? snapshot->values().find("usageProgress") : nullptr;
  std::optional<double> share;
  // A number can arrive as either type: 0.5 as a double, a plain 1 as an integer. A value of
  // another type leaves the share empty and hides the bar.
  if (progress && progress->isDouble()) share = progress->asDouble();
  if (progress && progress->isInt()) share = static_cast<double>(progress->asInt());
  // Not-a-number has to be stopped here, since clamp would let it through and rounding it gives no
  // defined result.
  const bool showProgress = share && std::isfinite(*share);
  usageProgress_->setVisible(showProgress);
  // Shares outside the range are pulled to its ends: 1.3 counts as 1 and gives 1000, while 0.256
  // gives 256.
  usageProgress_->setValue(
      showProgress ? static_cast<int>(std::lround(std::clamp(*share, 0.0, 1.0) * kProgressRange))
                   : 0);

  // 10. Notice, in two lines at most; the whole text stays in the tooltip.
  const QString notice = text("notice", {});
  const QString noticeShown =
      elidedLines(notice, noticeLabel_->font(), kWidth - 2 * kMargin - 4, kNoticeLines);
  noticeLabel_->setText(noticeShown);
  // A notice that fits on one line equals the shown text and needs no tooltip. One that was cut,
  // or that lost a space where it was wrapped, differs and gets the whole text.
  noticeLabel_->setToolTip(QString(noticeShown).remove(QLatin1Char('\n')) == notice ? QString()
                                                                                    : notice);
  noticeLabel_->setAccessibleName(notice);

  // 11. Open.
  const QString openLabel = withDisplayName(text("openLabel", QStringLiteral("Open Nuvrel")));
  // Cut to 158: the button's maximum of 170 less the style's padding of 6 on each side.
  openButton_->setText(openButton_->fontMetrics().elidedText(openLabel, Qt::ElideRight,
                                                             openButton_->maximumWidth() - 12));
  openButton_->setAccessibleName(openLabel);
  openButton_->setToolTip(openLabel);
  // The menu sizes itself to its items, so it gets the whole label and not the shortened one.
  menuOpenItem_->setText(openLabel);

  // 12. Quit.
  quitItem_->setText(withDisplayName(text("quitLabel", QStringLiteral("Quit Nuvrel"))));

  // 13. The menu's primary item, with the transition while it is under way.
  menuPrimaryItem_->setEnabled(primaryEnabled);
  QString menuTitle = label;
  const bool connecting = primaryAction == QLatin1String("connect");
  // Right after a click on Connect the native state may still be disconnected, yet the title
  // already reads "Connecting". With no action pending, a transition begun elsewhere shows the
  // status text as long as the primary action is not allowed. In other cases the title is the
  // primary label.
  if (presentation_.actionPending() &&
      (connecting || primaryAction == QLatin1String("disconnect"))) {
    menuTitle =
        textEntry(statusLabels, connecting ? "connecting" : "disconnecting")
            .value_or(connecting ? QStringLiteral("Connecting") : QStringLiteral("Disconnecting"));
  } else if (!primaryEnabled && (native == State::kConnecting || native == State::kDisconnecting)) {
    menuTitle = statusText;
  }
  menuPrimaryItem_->setText(menuTitle);
}

// Turns the snapshot's node list into combo box entries, replaces the old ones if something
// visible has changed, and then sets the selection and the enabled state on each call.
void StatusBarPopoverController::renderNodes(const StatusBarPopoverSnapshot* snapshot) {
  const Value* nodes = snapshot ? snapshot->find("nodes", Value::Type::List) : nullptr;
  const std::optional<QString> selected =
      snapshot ? (snapshot->find("selectedNodeId", Value::Type::String)
                      ? std::optional(snapshot->string("selectedNodeId"))
                      : std::nullopt)
               : std::nullopt;
  std::vector<NodeItem> items;
  if (nodes) {
    for (const Value& node : nodes->asList()) {
      // Entries that are not maps are skipped, so positions in the items need not match positions
      // in the snapshot's list.
      if (!node.isMap()) continue;
      const Value* label = node.get("label");
      const Value* id = node.get("id");
      const Value* enabled = node.get("enabled");
      // Missing fields do not drop a node: without a text label its title is empty, and without an
      // explicit true it is listed but cannot be chosen.
      items.push_back(
          {label && label->isString() ? QString::fromStdString(label->asString()) : QString(),
           id ? std::optional<Value>(*id) : std::nullopt,
           enabled && enabled->isBool() && enabled->asBool()});
    }
  }
  int selectedIndex = -1;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (idText(items[i].id) == selected) selectedIndex = static_cast<int>(i);
  // Set when there are no nodes or none is selected. The last branch uses the snapshot unchecked,
  // because items can only have come from one.
  std::optional<QString> placeholder;
  if (items.empty())
    placeholder = snapshot ? snapshot->string("nodeLabel", QStringLiteral("No node available"))
                           : QStringLiteral("No node available");
  else if (selectedIndex < 0)
    placeholder = snapshot->string("nodeLabel", QStringLiteral("Select a node"));

  // Rebuilding the items every second would close a list the user has open, and costs work:
  // they change only when what they show does.
  auto next = std::make_pair(items, placeholder);
  // With the list open, the stored items stay as they were, so the comparison fails again on the
  // next render and the rebuild happens once the list is closed.
  if (nodeItems_ != next && !nodeControl_->listShown()) {
    nodeItems_ = std::move(next);
    const QSignalBlocker blocker(nodeControl_);
    nodeControl_->clear();
    auto* model = qobject_cast<QStandardItemModel*>(nodeControl_->model());
    const auto addItem = [&](const QString& title, const QVariant& data, bool enabled) {
      nodeControl_->addItem(title, data);
      // A combo box has no call for disabling a single entry, so this goes through the item model
      // behind it.
      if (model) model->item(nodeControl_->count() - 1)->setEnabled(enabled);
    };
    // Added first and disabled: it can be displayed as the current entry but not picked.
    if (placeholder) addItem(*placeholder, QVariant(), false);
    for (const NodeItem& item : items)
      addItem(item.title, item.id ? QVariant::fromValue(*item.id) : QVariant(), item.enabled);
  }
  {
    const QSignalBlocker blocker(nodeControl_);
    // Done even when the items are unchanged, since a new selection alone does not alter them.
    // With nothing selected, index 0 shows the placeholder. With a selected node no placeholder
    // was added, so the third node, index 2, is also entry 2.
    nodeControl_->setCurrentIndex(selectedIndex >= 0 ? selectedIndex + (placeholder ? 1 : 0) : 0);
  }
  // The control stays usable as long as the presentation would accept at least one of the nodes.
  bool anyAllowed = false;
  for (const NodeItem& item : items)
    anyAllowed = anyAllowed || presentation_.allows(QStringLiteral("selectNode"), idText(item.id));
  nodeControl_->setEnabled(anyAllowed);
}

// The common path for actions from the popover and the menu. The presentation has the last word:
// when it gives no payload, nothing is closed, redrawn or sent.
void StatusBarPopoverController::send(const QString& action, const std::optional<QString>& value) {
  // Checked before the presentation is asked, so no payload is made that nobody would receive.
  if (!onAction) return;
  std::optional<ValueMap> payload = presentation_.actionPayload(action, value);
  if (!payload) return;
  // Travels with the answer, so that the presentation is told which action has finished.
  const std::int64_t generation = presentation_.actionGeneration();
  const bool primaryOpensWindow =
      presentation_.snapshot() && presentation_.snapshot()->boolean("primaryOpensWindow");
  // These actions go on in the main window, so the popover makes way and the window is opened
  // before the action is sent. Connect and disconnect do so just when the snapshot sets
  // primaryOpensWindow.
  if (action == QLatin1String("manage") || action == QLatin1String("usage") ||
      ((action == QLatin1String("connect") || action == QLatin1String("disconnect")) &&
       primaryOpensWindow)) {
    closePopover();
    if (onOpen) onOpen();
  }
  // Redrawn before the action goes out, so the controls match what the presentation allows from
  // now on without waiting for the answer.
  render();
  // The answer may come after the controller is gone. The pointer is tested inside the hop, on the
  // main thread, and not on whichever thread answered.
  const QPointer<StatusBarPopoverController> self(this);
  onAction(std::move(*payload), [self, generation] {
    // Always later and on the main thread, whichever thread answered.
    hopToMain([self, generation] {
      if (self) self->finishAction(generation);
    });
  });
}

void StatusBarPopoverController::finishAction(std::int64_t generation) {
  // Redraws only if the presentation reports true for this generation.
  if (presentation_.finishAction(generation)) render();
}

// Menu and popover are closed before the hook runs, so no popup still holds the mouse when the
// window opens or the application quits. An empty hook just closes them.
void StatusBarPopoverController::dismiss(const Hook& thenRun) {
  if (contextMenu_->isVisible()) contextMenu_->hide();
  closePopover();
  if (thenRun) thenRun();
}

void StatusBarPopoverController::closePopover() {
  // The check also covers a panel that was never built. Closing leads through the panel's
  // hideEvent to popoverClosed.
  if (isPopoverShown()) panel_->close();
}

void StatusBarPopoverController::popoverClosed() { trackingMenu_ = false; }

// A press on the tray icon while the popover is open first closes the popover, and the tray then
// reports a click that would open it again. Noting a time limit here lets activated ignore that
// click.
void StatusBarPopoverController::popoverPressedOutside(const QPoint& globalPosition) {
  if (statusItem_ && statusItem_->geometry().contains(globalPosition))
    swallowTriggerUntil_ = clock_.now() + kReopenGuard;
}

void StatusBarPopoverController::attach(StatusItem& item) {
  // When another item is attached, the earlier one must no longer trigger this controller.
  QObject::disconnect(activation_);
  statusItem_ = &item;
  activation_ =
      connect(&item, &StatusItem::activated, this, &StatusBarPopoverController::activated);
  item.setContextMenu(contextMenu_);
}

void StatusBarPopoverController::activated(StatusItem::Activation reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger: {
      // Taking the limit also clears it, so one outside press swallows at most one click. A click
      // after the limit is handled as usual.
      const std::optional<Scheduler::Clock::time_point> guard =
          std::exchange(swallowTriggerUntil_, std::nullopt);
      if (guard && clock_.now() <= *guard) return;
      // The tray's signal carries no modifier keys, so their state is queried at this moment; Ctrl
      // with a click asks for the menu.
      handleClick(QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier));
      break;
    }
    case QSystemTrayIcon::Context:
      if (onWillOpen) onWillOpen();
      // The tray pops the menu up itself; its aboutToShow brings it up to date.
      showContextMenu(false);
      break;
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::Unknown:
      break;
  }
}

void StatusBarPopoverController::handleClick(bool controlHeld) {
  // Runs before the choice between menu and popover, and so also for a click that closes an open
  // popover.
  if (onWillOpen) onWillOpen();
  if (controlHeld)
    showContextMenu(true);
  else
    togglePopover();
}

// Some trays do not report where their icon is. A one-pixel rectangle at the mouse pointer then
// stands for the icon, which is close to where the click was made.
QRect StatusBarPopoverController::anchorRect() const {
  const QRect geometry = statusItem_ ? statusItem_->geometry() : QRect();
  return geometry.isEmpty() ? QRect(QCursor::pos(), QSize(1, 1)) : geometry;
}

// Centres the popover on the anchor, below it or, for an anchor in the lower half of the screen,
// above it, and then moves it inside the available area.
QPoint StatusBarPopoverController::popoverPosition(const QRect& anchor, QSize size,
                                                   const QRect& available) {
  // For a 300 x 400 popover, a 24 x 24 anchor at (1800, 0) and an available area of 1920 x 1056
  // from (0, 24), the centre 1811 gives x 1661, limited to 1620, and y is 23 + 1 + 4 = 28.
  int x = anchor.center().x() - size.width() / 2;
  const bool atBottom = anchor.center().y() > available.center().y();
  int y = atBottom ? anchor.top() - kAnchorGap - size.height() : anchor.bottom() + 1 + kAnchorGap;
  // The inner max keeps the upper limit from falling below the lower one, which clamp does not
  // allow. A popover wider than the area therefore starts at its left edge.
  x = std::clamp(x, available.left(),
                 std::max(available.left(), available.right() + 1 - size.width()));
  y = std::clamp(y, available.top(),
                 std::max(available.top(), available.bottom() + 1 - size.height()));
  return {x, y};
}

void StatusBarPopoverController::togglePopover() {
  if (isPopoverShown()) {
    closePopover();
    return;
  }
  QWidget& popover = panel();
  // panel renders just when it builds the view, so one kept from an earlier opening is brought up
  // to date here.
  render();
  const QRect anchor = anchorRect();
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  // An anchor that lies on no screen falls back to the primary one.
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect available =
      screen ? screen->availableGeometry() : QRect(anchor.topLeft(), popover.size());
  // Placed before it is shown, so it does not appear elsewhere first and then jump.
  popover.move(popoverPosition(anchor, popover.size(), available));
  popover.show();
  popover.raise();
  popover.activateWindow();
  // The panel itself takes the keys, so Escape works at once and Tab starts at the top; no
  // control looks focused before the keyboard is used.
  popover.setFocus(Qt::PopupFocusReason);
}

// Refreshes the menu's titles and pops it up if asked. For a context activation the tray shows the
// menu itself, and a second popup from here would compete with it.
void StatusBarPopoverController::showContextMenu(bool popUp) {
  closePopover();
  // Makes sure the view exists, as render would otherwise leave the menu items untouched.
  panel();
  render();
  if (!popUp) return;
  const QRect geometry = statusItem_ ? statusItem_->geometry() : QRect();
  // Just below the icon's lower left corner, or at the mouse pointer when the tray gives no
  // geometry.
  const QPoint at =
      geometry.isEmpty() ? QCursor::pos() : geometry.bottomLeft() + QPoint(0, kMenuDrop);
  contextMenu_->popup(at);
}

}  // namespace nuvrel::host

#include "client/presentation/connection/tunnel_page.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "client/presentation/connection/connection_summary_views.h"
#include "client/presentation/connection/extension_setup_prompt.h"
#include "client/presentation/connection/screen_icons.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

const QColor kGradientTop(0x34, 0x9D, 0xFF);
const QColor kGradientBottom(0x16, 0x70, 0xF5);
const QColor kRing(0xD6, 0xE9, 0xFF);
const QColor kDisabledSurface(0xE3, 0xE9, 0xF2);
const QColor kBusySurface(0x68, 0x71, 0x80);
const QColor kConnectedDot(0x00, 0xAD, 0x75);
const QColor kIdleDot(0x9E, 0x9E, 0x9E);
const QColor kSegmentSelected(0x00, 0x6F, 0xDD);
const QColor kSegmentText(0x17, 0x20, 0x33);
const QColor kSegmentDisabled(0x72, 0x75, 0x7E);
const QColor kInfoText(0x36, 0x5B, 0x95);
const QColor kInfoFill(0xED, 0xF4, 0xFF);
const QColor kErrorFill(0xFF, 0xEC, 0xEC);

enum class Tone { error, information, plain, plainError };

QLabel* messageLabel(const QString& text, Tone tone, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("connection-message"));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setTextFormat(Qt::PlainText);
  const Theme theme = appleLightTheme();
  switch (tone) {
    case Tone::error:
      label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px;"
                                          " padding: 8px 12px; font-size: 9.75pt; }")
                               .arg(cssColor(theme.error), cssColor(kErrorFill)));
      break;
    case Tone::information:
      label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px;"
                                          " padding: 8px 12px; font-size: 9.75pt; }")
                               .arg(cssColor(kInfoText), cssColor(kInfoFill)));
      break;
    case Tone::plain:
      label->setStyleSheet(QStringLiteral("QLabel { font-size: 9.75pt; }"));
      break;
    case Tone::plainError:
      label->setStyleSheet(
          QStringLiteral("QLabel { color: %1; font-size: 9.75pt; }").arg(cssColor(theme.error)));
      break;
  }
  label->setProperty("tone", tone == Tone::information ? QStringLiteral("information")
                             : tone == Tone::plain     ? QStringLiteral("plain")
                                                       : QStringLiteral("error"));
  return label;
}

void clearLayout(QVBoxLayout* layout, QWidget* keep = nullptr) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget(); widget && widget != keep) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

QWidget* dot(const QColor& colour, const QString& key, QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setObjectName(key);
  widget->setFixedSize(8, 8);
  widget->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 4px;").arg(colour.name(QColor::HexRgb)));
  return widget;
}

bool isActiveStatus(TunnelStatus status) {
  return status == TunnelStatus::connected || status == TunnelStatus::reconnecting;
}

}  // namespace

// ---- power button ----

PowerButton::PowerButton(QWidget* parent)
    : QAbstractButton(parent),
      surface_(new QWidget(this)),
      icon_(new QLabel(surface_)),
      spin_(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("connection-power-button"));
  surface_->setObjectName(QStringLiteral("connection-button-surface"));
  surface_->setAttribute(Qt::WA_TransparentForMouseEvents);
  surface_->setGeometry(6, 6, kDiameter, kDiameter);
  icon_->setObjectName(QStringLiteral("connection-action-icon"));
  icon_->setGeometry((kDiameter - 44) / 2, (kDiameter - 44) / 2 - 14, 44, 44);
  icon_->setAlignment(Qt::AlignCenter);
  spin_->setStartValue(0.0);
  spin_->setEndValue(360.0);
  spin_->setDuration(1000);
  spin_->setLoopCount(-1);
  connect(spin_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  setAccessibleRole(this, QAccessible::Button);
}

void PowerButton::present(Look look, bool ringed, bool stopIcon, const QString& label) {
  look_ = look;
  ringed_ = ringed;
  setText(label);
  setAccessibleName(label);
  icon_->setPixmap(screenIcon(stopIcon ? ScreenIcon::stop : ScreenIcon::play,
                              look == Look::disabled ? QColor(0x9A, 0xA3, 0xB2) : Qt::white, 44)
                       .pixmap(44, 44));
  icon_->setVisible(look != Look::busy);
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

void PowerButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle(6, 6, kDiameter, kDiameter);
  if (hasFocus()) {
    painter.setPen(QPen(appleLightTheme().primary, 3));
    painter.setBrush(Qt::NoBrush);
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
    painter.drawEllipse(circle.adjusted(2, 2, -2, -2));
  }
  if (isEnabled() && !isBusy(this) && (hovered_ || isDown())) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, isDown() ? 41 : 20));
    painter.drawEllipse(circle);
  }
  if (look_ == Look::busy) {
    QPen arc(Qt::white, 4, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(QPen(QColor(255, 255, 255, 60), 4));
    painter.setBrush(Qt::NoBrush);
    const QRectF ring(circle.center().x() - 16, circle.center().y() - 30, 32, 32);
    painter.drawEllipse(ring);
    painter.setPen(arc);
    painter.drawArc(ring, -qRound(spin_->currentValue().toDouble() * 16), 100 * 16);
  }
  // The label, one line, scaled down to fit the circle.
  QFont font = this->font();
  font.setPointSizeF(fontPoints(15));
  font.setWeight(QFont::DemiBold);
  const int room = kDiameter - 28;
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
  glyphs.addText(QPointF(box.center().x() - metrics.horizontalAdvance(shown) / 2,
                         box.center().y() + (metrics.ascent() - metrics.descent()) / 2),
                 font, shown);
  painter.setBrush(Qt::NoBrush);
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

int ConnectionModeSelector::widthFor(double textScale, int windowWidth, bool compact) {
  const double scale = std::clamp(textScale, 1.0, 4.0);
  const int wanted = 280 + static_cast<int>(80 * (scale - 1.0));
  return std::min({wanted, windowWidth - (compact ? 32 : 64), 880});
}

void ConnectionModeSelector::present(const AppLocalizations& catalogue, TunnelRoutingMode shown,
                                     bool locked, bool fullEnabled) {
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

void ConnectionModeSelector::choose(TunnelRoutingMode mode) {
  if (locked_ || (mode == TunnelRoutingMode::full && !fullEnabled_)) return;
  segment(mode)->setFocus(Qt::OtherFocusReason);
  if (onChoose_) onChoose_(mode);
}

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

// ---- page ----

QString TunnelPage::formatDuration(std::chrono::seconds duration) {
  const long long total = std::max<long long>(0, duration.count());
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

TunnelPage::TunnelPage(ViewScope& scope, view::TunnelControlHolder& tunnel,
                       view::TunnelPageControl& control,
                       view::ExtensionSetupControl* extensionSetup,
                       view::UpdateRecoveryHolder* recovery, TunnelPageInputs inputs,
                       QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      tunnel_(tunnel),
      control_(control),
      recovery_(recovery),
      inputs_(std::move(inputs)),
      scroll_(new QScrollArea),
      column_(new QWidget),
      columnLayout_(new QVBoxLayout(column_)) {
  setObjectName(QStringLiteral("tunnel-page"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);
  auto* pageSurface = new QWidget;
  pageSurface->setProperty("surface", QStringLiteral("page"));
  pageSurface->setAttribute(Qt::WA_StyledBackground);
  auto* centre = new QHBoxLayout(pageSurface);
  centre->setObjectName(QStringLiteral("tunnel-page-margins"));
  column_->setObjectName(QStringLiteral("centered-connection-layout"));
  column_->setMaximumWidth(kMaxContentWidth);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  centre->addStretch(0);
  centre->addWidget(column_, 1, Qt::AlignTop);
  centre->addStretch(0);
  scroll_->setWidget(pageSurface);
  columnLayout_->setContentsMargins(0, 0, 0, 0);
  columnLayout_->setSpacing(0);

  // 1. update-recovery notice
  recoveryNotice_ = new QWidget(column_);
  recoveryNotice_->setObjectName(QStringLiteral("update-recovery-notice"));
  auto* recoveryColumn = new QVBoxLayout(recoveryNotice_);
  recoveryColumn->setContentsMargins(0, 0, 0, 12);
  recoveryText_ = new QLabel(recoveryNotice_);
  recoveryText_->setWordWrap(true);
  recoveryText_->setAlignment(Qt::AlignCenter);
  recoveryButton_ = makeButton(ButtonVariant::text, QString(), recoveryNotice_);
  recoveryColumn->addWidget(recoveryText_);
  recoveryColumn->addWidget(recoveryButton_, 0, Qt::AlignHCenter);
  connect(recoveryButton_, &QPushButton::clicked, this, [this] { pressRecovery(); });
  columnLayout_->addWidget(recoveryNotice_);

  // 2. power stage
  power_ = new PowerButton(column_);
  connect(power_, &QAbstractButton::clicked, this, [this] { press(); });
  columnLayout_->addSpacing(8);
  columnLayout_->addWidget(power_, 0, Qt::AlignHCenter);
  columnLayout_->addSpacing(12);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(8);
  statusRow->addStretch(1);
  statusConnected_ = dot(kConnectedDot, QStringLiteral("connection-status-connected"), column_);
  statusIdle_ = dot(kIdleDot, QStringLiteral("connection-status-idle"), column_);
  statusPending_ = new QLabel(QStringLiteral("•••"), column_);
  statusPending_->setObjectName(QStringLiteral("connection-status-pending"));
  statusPending_->setStyleSheet(QStringLiteral("color: #687180; font-size: 9.75pt;"));
  statusLabel_ = new QLabel(column_);
  statusLabel_->setObjectName(QStringLiteral("connection-status"));
  statusLabel_->setStyleSheet(QStringLiteral("font-size: 12pt; font-weight: 600;"));
  statusRow->addWidget(statusConnected_, 0, Qt::AlignVCenter);
  statusRow->addWidget(statusIdle_, 0, Qt::AlignVCenter);
  statusRow->addWidget(statusPending_, 0, Qt::AlignVCenter);
  statusRow->addWidget(statusLabel_, 0, Qt::AlignVCenter);
  statusRow->addStretch(1);
  columnLayout_->addLayout(statusRow);
  guidance_ = new QLabel(column_);
  guidance_->setObjectName(QStringLiteral("extension-approval-hint"));
  guidance_->setWordWrap(true);
  guidance_->setAlignment(Qt::AlignCenter);
  guidance_->setProperty("role", QStringLiteral("muted"));
  columnLayout_->addSpacing(6);
  columnLayout_->addWidget(guidance_);
  duration_ = new QLabel(column_);
  duration_->setObjectName(QStringLiteral("connection-duration"));
  duration_->setAlignment(Qt::AlignCenter);
  duration_->setProperty("role", QStringLiteral("muted"));
  columnLayout_->addSpacing(4);
  columnLayout_->addWidget(duration_);

  // 3. location
  location_ = new QWidget(column_);
  locationLayout_ = new QVBoxLayout(location_);
  locationLayout_->setContentsMargins(0, 20, 0, 0);
  locationLayout_->setSpacing(8);
  columnLayout_->addWidget(location_);

  // 4. mode
  modeSelector_ = new ConnectionModeSelector(
      [this](TunnelRoutingMode mode) { control_.selectRoutingMode(mode, true); }, column_);
  columnLayout_->addSpacing(20);
  columnLayout_->addWidget(modeSelector_, 0, Qt::AlignHCenter);
  modeHint_ = new QLabel(column_);
  modeHint_->setObjectName(QStringLiteral("connection-mode-locked-hint"));
  modeHint_->setAlignment(Qt::AlignCenter);
  modeHint_->setWordWrap(true);
  modeHint_->setProperty("role", QStringLiteral("muted"));
  columnLayout_->addSpacing(6);
  columnLayout_->addWidget(modeHint_);

  // 5. quick actions
  quickActionsSlot_ = new QWidget(column_);
  quickActionsLayout_ = new QVBoxLayout(quickActionsSlot_);
  quickActionsLayout_->setContentsMargins(0, 16, 0, 0);
  columnLayout_->addWidget(quickActionsSlot_);

  // 6. messages
  messages_ = new QWidget(column_);
  messagesLayout_ = new QVBoxLayout(messages_);
  messagesLayout_->setContentsMargins(0, 0, 0, 0);
  messagesLayout_->setSpacing(8);
  columnLayout_->addSpacing(8);
  columnLayout_->addWidget(messages_);

  // 7. footer, 8. extension check
  footer_ = new QLabel(column_);
  footer_->setObjectName(QStringLiteral("connection-footer"));
  footer_->setAlignment(Qt::AlignCenter);
  footer_->setProperty("role", QStringLiteral("caption"));
  columnLayout_->addSpacing(24);
  columnLayout_->addWidget(footer_);
  autoCheck_ = new QLabel(column_);
  autoCheck_->setAlignment(Qt::AlignCenter);
  autoCheck_->setWordWrap(true);
  autoCheck_->setProperty("role", QStringLiteral("caption"));
  checkAgain_ = makeButton(ButtonVariant::text, QStringLiteral("check-extension-status"), column_);
  checkAgain_->setIcon(screenIcon(ScreenIcon::refresh, appleLightTheme().primary, 16));
  connect(checkAgain_, &QPushButton::clicked, this,
          [this] { tunnel_.refreshExtensionStatus(false); });
  columnLayout_->addSpacing(8);
  columnLayout_->addWidget(autoCheck_);
  columnLayout_->addWidget(checkAgain_, 0, Qt::AlignHCenter);
  columnLayout_->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (extensionSetup) {
    prompt_ = new MacosExtensionSetupPrompt(scope_, tunnel_, *extensionSetup, scroll_,
                                            !inputs_.signedOut && !inputs_.accessPending, this);
    layout->addWidget(prompt_);
  } else {
    layout->addWidget(scroll_);
  }
  setTabOrder(power_, modeSelector_->segment(TunnelRoutingMode::ai));
  setTabOrder(modeSelector_->segment(TunnelRoutingMode::ai),
              modeSelector_->segment(TunnelRoutingMode::full));

  subscriptions_.push_back(tunnel_.stream([this](const auto&) { rebuild(); }));
  if (inputs_.routingCatalog) {
    subscriptions_.push_back(inputs_.routingCatalog->stream([this](const auto&) { rebuild(); }));
  }
  if (recovery_) subscriptions_.push_back(recovery_->stream([this](const auto&) { rebuild(); }));
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { rebuild(); });
  applyMargins();
  setInputs(inputs_);
}

TunnelPage::~TunnelPage() {
  *alive_ = false;
  stepTimer_.cancel();
}

void TunnelPage::setInputs(TunnelPageInputs inputs) {
  const bool routingHolderChanged = inputs.routingCatalog != inputs_.routingCatalog;
  if (nodePicker_ && nodePicker_ != inputs.nodePicker) {
    nodePicker_->hide();
    nodePicker_->deleteLater();
    nodePicker_ = nullptr;
  }
  inputs_ = std::move(inputs);
  if (inputs_.nodePicker && !nodePicker_) {
    nodePicker_ = inputs_.nodePicker;
    nodePicker_->setParent(location_);
    nodePicker_->setMaximumWidth(240);
  }
  if (routingHolderChanged && inputs_.routingCatalog) {
    subscriptions_.push_back(inputs_.routingCatalog->stream([this](const auto&) { rebuild(); }));
  }
  if (prompt_) prompt_->setPromptEnabled(!inputs_.signedOut && !inputs_.accessPending);
  rebuild();
}

bool TunnelPage::recovering() const {
  return recovery_ && recovery_->state().status == view::UpdateRecoveryStatus::recovering;
}

TunnelPage::Routing TunnelPage::routing() const {
  Routing result;
  if (!inputs_.routingCatalog) {
    result.pending = inputs_.accessPending;
    return result;
  }
  const view::RoutingCatalogState state = inputs_.routingCatalog->state();
  result.ready = !state.isBusy && !state.loadFailed;
  result.pending =
      inputs_.accessPending || state.isBusy || (!state.hasCatalog && !state.messageKey);
  return result;
}

ConnectionActionPolicy TunnelPage::policy() const {
  const Routing r = routing();
  return ConnectionActionPolicy({.state = tunnel_.state(),
                                 .nodeSelectionPending = inputs_.nodeSelectionPending,
                                 .deviceLimitReached = inputs_.deviceLimitReached,
                                 .signedOut = inputs_.signedOut,
                                 .routingPending = r.pending,
                                 .routingReady = r.ready,
                                 .fullModeAllowed = inputs_.fullModeAllowed,
                                 .usage = inputs_.usage,
                                 .usageKnown = inputs_.usageKnown});
}

void TunnelPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = event->size().width() < kCompactBelow;
  if (compact != compact_ || event->oldSize().width() != event->size().width()) {
    compact_ = compact;
    applyMargins();
    modeSelector_->setFixedWidth(
        ConnectionModeSelector::widthFor(scope_.textScale(), width(), compact_));
  }
}

void TunnelPage::applyMargins() {
  if (auto* margins = scroll_->widget()->layout()) {
    margins->setContentsMargins(compact_ ? 16 : 32, compact_ ? 12 : 16, compact_ ? 16 : 32, 24);
  }
  modeSelector_->setFixedWidth(
      ConnectionModeSelector::widthFor(scope_.textScale(), std::max(width(), 1), compact_));
}

void TunnelPage::rebuild() {
  const FocusKeeper keeper(this);
  const AppLocalizations catalogue = scope_.appStrings();
  const ConnectionActionPolicy policy = this->policy();
  const view::TunnelControlState state = tunnel_.state();
  rebuildRecovery();
  rebuildPowerStage(policy, catalogue);
  rebuildLocation(policy, catalogue);

  const bool locked = recovering() || state.isBusy || state.status == TunnelStatus::connected ||
                      state.status == TunnelStatus::reconnecting ||
                      state.status == TunnelStatus::connecting ||
                      state.status == TunnelStatus::disconnecting;
  TunnelRoutingMode shown = policy.displayedRoutingMode;
  if (recovering() && recovery_->state().receiptMode) shown = *recovery_->state().receiptMode;
  modeSelector_->present(catalogue, shown, locked, inputs_.fullModeAllowed || policy.loginAction);
  if (spokenMode_ && *spokenMode_ != shown)
    announceChange(spokenModeText_, modeSelector_->segment(shown)->text(), nullptr);
  spokenMode_ = shown;
  spokenModeText_ = modeSelector_->segment(shown)->text();
  modeHint_->setText(catalogue.ui(MessageId::disconnectToChangeMode));
  modeHint_->setVisible(locked);

  rebuildQuickActions(policy, catalogue);
  rebuildMessages(policy, catalogue);
  footer_->setText(catalogue.pick(InlineText::connectionFooter));
  const bool awaitingUser = !inputs_.signedOut && state.status == TunnelStatus::disconnected &&
                            (state.extensionStatus == SystemExtensionStatus::awaitingApproval ||
                             state.extensionStatus == SystemExtensionStatus::denied);
  autoCheck_->setText(catalogue.pick(InlineText::setupIsCheckedAutomaticallyWhenYou));
  checkAgain_->setText(catalogue.pick(InlineText::notUpdatedCheckAgain));
  autoCheck_->setVisible(awaitingUser);
  checkAgain_->setVisible(awaitingUser);

  // The live regions: the recovery notice whenever shown, the access notice while it shows
  // progress.
  announceChange(spokenRecovery_,
                 recoveryNotice_->isVisibleTo(this) ? recoveryText_->text() : QString(),
                 recoveryText_);
  const bool noticeSpoken = inputs_.noticeInProgress && inputs_.noticeText && noticeLabel_;
  announceChange(spokenNotice_, noticeSpoken ? *inputs_.noticeText : QString(),
                 noticeSpoken ? noticeLabel_.data() : nullptr);
  // Connecting, connected, disconnected…: spoken as the tunnel's status moves on.
  if (spokenStatus_ && *spokenStatus_ != state.status) {
    announceChange(spokenStatusText_, statusLabel_->text(), nullptr);
  }
  spokenStatus_ = state.status;
  spokenStatusText_ = statusLabel_->text();
  // Widgets made again join the Tab chain where they stand: power, node, mode, then the rest.
  orderTabsVisually(this);
}

void TunnelPage::rebuildRecovery() {
  const AppLocalizations catalogue = scope_.appStrings();
  const auto status = recovery_ ? recovery_->state().status : view::UpdateRecoveryStatus::idle;
  if (status == view::UpdateRecoveryStatus::idle) {
    recoveryNotice_->setVisible(false);
    return;
  }
  recoveryNotice_->setVisible(true);
  const bool restoring = status == view::UpdateRecoveryStatus::recovering;
  recoveryText_->setText(catalogue.ui(restoring ? MessageId::updateRecoveryRestoring
                                                : MessageId::updateRecoveryFailed));
  recoveryButton_->setText(
      catalogue.ui(restoring ? MessageId::updateRecoveryCancel : MessageId::updateRecoveryRetry));
  recoveryButton_->setObjectName(restoring ? QStringLiteral("update-recovery-cancel")
                                           : QStringLiteral("update-recovery-retry"));
}

void TunnelPage::announceChange(QString& last, const QString& now, QWidget* source) {
  if (now == last) return;
  last = now;
  if (now.isEmpty()) return;
  if (Announcer* announcer = scope_.announcer()) announcer->announce(now, source);
}

void TunnelPage::pressRecovery() {
  if (!recovery_) return;
  // The status at the press decides, whatever was drawn.
  if (recovery_->state().status == view::UpdateRecoveryStatus::recovering) {
    recovery_->cancel();
  } else {
    recovery_->retry();
  }
}

void TunnelPage::rebuildPowerStage(const ConnectionActionPolicy& policy,
                                   const AppLocalizations& catalogue) {
  const view::TunnelControlState& state = policy.state;
  syncTimer(policy.preparationStepKey);
  QString label = policy.primaryActionLabel(catalogue);
  if (state.status == TunnelStatus::connecting) {
    label = catalogue.ui(MessageId::connectionButtonConnecting);
  } else if (label == catalogue.ui(MessageId::connect)) {
    label = catalogue.pick(InlineText::startConnection);
  }
  QString spoken = label;
  if (takingLonger_) {
    label = catalogue.ui(MessageId::preparationTakingLongerShort);
    spoken = label + QLatin1Char(' ') + catalogue.ui(MessageId::stillConfirmingCannotRetry);
  }
  const bool enabled = policy.actionEnabled && !recovering();
  // Busy, or unavailable while it has the keyboard focus, the button keeps the focus (a
  // disabled one would hand it to the node picker) and takes no press.
  const bool focused = power_->window()->focusWidget() == power_;
  const bool busy = !enabled && !recovering() && (policy.buttonBusy || focused);
  power_->setEnabled(enabled || busy);
  setBusyKeepingFocus(power_, busy);
  const PowerButton::Look look = policy.buttonBusy ? PowerButton::Look::busy
                                 : enabled         ? PowerButton::Look::active
                                                   : PowerButton::Look::disabled;
  power_->present(look, isActiveStatus(state.status) && !policy.buttonBusy, policy.disconnectAction,
                  label);
  power_->setAccessibleName(spoken);

  QString status = policy.statusLabel(catalogue);
  if (status == catalogue.ui(MessageId::disconnected)) {
    status = catalogue.ui(MessageId::connectionStatusIdle);
  }
  if (state.status == TunnelStatus::connecting) {
    status = catalogue.ui(MessageId::connectionStatusConnecting);
  } else if (!control_.hasNativeRuntime()) {
    if (routing().pending) {
      status = catalogue.ui(MessageId::preparingConnection);
    } else if (policy.loginAction) {
      status = catalogue.pick(InlineText::signInToConnect);
    }
  }
  statusLabel_->setText(status);
  statusPending_->setVisible(policy.buttonBusy);
  statusConnected_->setVisible(!policy.buttonBusy && isActiveStatus(state.status));
  statusIdle_->setVisible(!policy.buttonBusy && !isActiveStatus(state.status));

  const bool awaitingUser = !inputs_.signedOut && state.status == TunnelStatus::disconnected &&
                            (state.extensionStatus == SystemExtensionStatus::awaitingApproval ||
                             state.extensionStatus == SystemExtensionStatus::denied);
  guidance_->setText(catalogue.pick(InlineText::chooseByCategoryClickNextTo));
  guidance_->setVisible(awaitingUser);
  tickDuration();
}

void TunnelPage::tickDuration() {
  const AppLocalizations catalogue = scope_.appStrings();
  const view::TunnelControlState state = tunnel_.state();
  const bool active = isActiveStatus(state.status);
  const auto elapsed = control_.connectionDuration();
  duration_->setText(catalogue.pick(InlineText::connectionTime) + QLatin1Char(' ') +
                     (active && elapsed ? formatDuration(*elapsed) : QStringLiteral("--:--:--")));
  if (!active || durationTicking_) return;
  durationTicking_ = true;
  std::weak_ptr<bool> alive = alive_;
  scope_.scheduler().delay(std::chrono::seconds(1)).then([this, alive](const Future<void>& done) {
    const auto page = alive.lock();
    if (!page || !*page || done.hasFailure()) return;
    durationTicking_ = false;
    tickDuration();
  });
}

void TunnelPage::syncTimer(const std::optional<MessageId>& step) {
  if (step == trackedStep_) return;
  ++timerGeneration_;
  // The previous step's notice can no longer show: its timer would only wake the app later.
  stepTimer_.cancel();
  trackedStep_ = step;
  takingLonger_ = false;
  if (!step) return;
  const int generation = timerGeneration_;
  std::weak_ptr<bool> alive = alive_;
  stepTimer_ = scope_.scheduler().cancellableDelay(kTakingLonger);
  stepTimer_.elapsed().then([this, alive, generation](const Future<void>& done) {
    const auto page = alive.lock();
    if (!page || !*page || done.hasFailure() || generation != timerGeneration_) return;
    takingLonger_ = true;
    rebuild();
  });
}

void TunnelPage::rebuildLocation(const ConnectionActionPolicy& policy,
                                 const AppLocalizations& catalogue) {
  clearLayout(locationLayout_, nodePicker_);
  const bool notice = inputs_.noticeText.has_value();
  if (nodePicker_) {
    locationLayout_->addWidget(nodePicker_, 0, Qt::AlignHCenter);
    nodePicker_->show();
  } else if (!policy.loginAction &&
             (!inputs_.assignedServers.empty() || !notice || inputs_.noticeIsError)) {
    std::vector<view::AssignedServer> servers = inputs_.assignedServers;
    const view::TunnelControlState& state = policy.state;
    if (isActiveStatus(state.status) && control_.hasNativeRuntime()) {
      std::erase_if(servers,
                    [&](const auto& server) { return server.id != state.installedNodeId; });
    }
    locationLayout_->addWidget(
        new AssignedServerHeading(catalogue,
                                  {.servers = std::move(servers),
                                   .detailsSyncing = inputs_.detailsSyncing,
                                   .noticeIsError = inputs_.noticeIsError,
                                   .connected = isActiveStatus(state.status)},
                                  location_));
  }
  if (notice && !inputs_.noticeIsError) locationLayout_->addWidget(noticeCard(catalogue));
  location_->setVisible(locationLayout_->count() > 0);
}

QWidget* TunnelPage::noticeCard(const AppLocalizations& catalogue) {
  const Theme theme = appleLightTheme();
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("connection-notice"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setProperty("tone",
                    inputs_.noticeIsError ? QStringLiteral("error") : QStringLiteral("neutral"));
  card->setStyleSheet(
      QStringLiteral("QWidget#connection-notice { background: %1; border-radius:"
                     " 12px; }")
          .arg(inputs_.noticeIsError ? cssColor(kErrorFill) : QStringLiteral("#F1F3F6")));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(8);
  auto* text = new QLabel(*inputs_.noticeText, card);
  text->setObjectName(QStringLiteral("connection-notice-text"));
  noticeLabel_ = text;
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  if (inputs_.noticeIsError) {
    text->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.error)));
  }
  column->addWidget(text);
  if (inputs_.noticeInProgress) {
    auto* progress = new Spinner(18, card);
    progress->setObjectName(QStringLiteral("connection-notice-progress"));
    column->addWidget(progress, 0, Qt::AlignHCenter);
  }
  if (inputs_.onNoticeAction) {
    auto* button =
        makeButton(ButtonVariant::outlined, QStringLiteral("connection-notice-action"), card);
    button->setText(
        inputs_.noticeActionLabel.value_or(catalogue.pick(InlineText::retryConnectionCheck)));
    const view::TunnelControlState state = tunnel_.state();
    button->setEnabled(!inputs_.nodeSelectionPending ||
                       (state.status == TunnelStatus::disconnected && !state.isBusy));
    connect(button, &QPushButton::clicked, this, [this] {
      if (inputs_.onNoticeAction) inputs_.onNoticeAction();
    });
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  return card;
}

void TunnelPage::rebuildQuickActions(const ConnectionActionPolicy& policy,
                                     const AppLocalizations& catalogue) {
  clearLayout(quickActionsLayout_);
  QWidget* button = nullptr;
  QWidget* chip = nullptr;
  if (policy.displayedRoutingMode == TunnelRoutingMode::ai) {
    button = new ConnectionManageRoutingButton(catalogue.ui(MessageId::manageWebsitesApps),
                                               inputs_.onManageRouting);
  }
  if (inputs_.showUsage) {
    chip = new ConnectionUsageWidget(catalogue,
                                     {.usage = inputs_.usage,
                                      .refreshing = inputs_.usageRefreshing,
                                      .failed = inputs_.usageFailed},
                                     inputs_.onOpenUsage);
  }
  quickActionsSlot_->setVisible(button || chip);
  if (button || chip) {
    quickActionsLayout_->addWidget(new ConnectionQuickActions(button, chip, quickActionsSlot_));
  }
}

void TunnelPage::rebuildMessages(const ConnectionActionPolicy& policy,
                                 const AppLocalizations& catalogue) {
  clearLayout(messagesLayout_);
  const view::TunnelControlState& state = policy.state;
  const Routing r = routing();
  const bool notice = inputs_.noticeText.has_value();
  if (notice && inputs_.noticeIsError) messagesLayout_->addWidget(noticeCard(catalogue));
  auto add = [&](const QString& text, Tone tone) {
    messagesLayout_->addWidget(messageLabel(text, tone, messages_));
  };
  // 1. access
  if (!policy.protectedConnectionAvailable && state.accessResolved && !r.pending &&
      !inputs_.signedOut && !notice) {
    add(catalogue.ui(policy.usageExhausted ? MessageId::accountUsageLimitReached
                     : inputs_.usageKnown  ? MessageId::signedAccessUnavailable
                                           : MessageId::accountUsageUnavailable),
        Tone::error);
  } else if (!r.ready && !r.pending) {
    add(catalogue.ui(MessageId::routingNeedsAttention), Tone::information);
  }
  // 2. the extension message
  if (!inputs_.signedOut && state.extensionMessageKey) {
    add(catalogue.ui(*state.extensionMessageKey), Tone::information);
  }
  // 3. the extension status
  if (!inputs_.signedOut) {
    std::optional<std::pair<MessageId, Tone>> extension;
    switch (state.extensionStatus) {
      case SystemExtensionStatus::rebootRequired:
        extension = {MessageId::restartExtension, Tone::information};
        break;
      case SystemExtensionStatus::denied:
        extension = {MessageId::extensionDenied, Tone::error};
        break;
      case SystemExtensionStatus::policyBlocked:
        extension = {MessageId::extensionPolicyBlocked, Tone::error};
        break;
      case SystemExtensionStatus::repairRequired:
        extension = {MessageId::extensionRepairRequired, Tone::plainError};
        break;
      case SystemExtensionStatus::fatalRepairRequired:
        extension = {MessageId::extensionRepairContactSupport, Tone::error};
        break;
      case SystemExtensionStatus::unavailable:
        extension = {MessageId::extensionUnavailable, Tone::error};
        break;
      default:
        break;
    }
    if (extension) {
      const QString id = QString::fromLatin1(l10n::messageKey(extension->first).data(),
                                             l10n::messageKey(extension->first).size());
      if (state.extensionMessageKey != id && state.errorMessageKey != id) {
        add(catalogue.ui(extension->first), extension->second);
      }
    }
  }
  // 4. the error
  if (const auto& error = state.errorMessageKey) {
    const bool hidden = (*error == QLatin1String("signedDeviceAccessUnavailable") &&
                         (r.pending || inputs_.signedOut || notice)) ||
                        (*error == QLatin1String("reviewWebsiteChoices") && inputs_.routingCatalog);
    if (!hidden) {
      if (*error == QLatin1String("tunnelStartFailedCode") && state.errorMessageParameter) {
        add(catalogue.tunnelStartFailedCode(*state.errorMessageParameter), Tone::error);
      } else {
        add(catalogue.messageOrInline(*error), Tone::error);
      }
      // Connecting again would be refused the same way: the way on is a new sign-in.
      if (*error == QLatin1String("signInAgainDevice") && !inputs_.signedOut && inputs_.onSignOut) {
        auto* button =
            makeButton(ButtonVariant::text, QStringLiteral("connection-sign-out"), messages_);
        button->setText(catalogue.ui(MessageId::signOut));
        connect(button, &QPushButton::clicked, this, [this] {
          if (inputs_.onSignOut) inputs_.onSignOut();
        });
        messagesLayout_->addWidget(button, 0, Qt::AlignHCenter);
      }
    }
  }
  // 5. the routing action
  if (!r.ready && !r.pending) {
    const bool hasCatalog = inputs_.routingCatalog && inputs_.routingCatalog->state().hasCatalog;
    auto* button =
        makeButton(ButtonVariant::text, QStringLiteral("connection-routing-action"), messages_);
    button->setText(catalogue.ui(hasCatalog ? MessageId::settings : MessageId::retryWebsiteList));
    connect(button, &QPushButton::clicked, this, [this, hasCatalog] {
      if (hasCatalog) {
        if (inputs_.onManageRouting) inputs_.onManageRouting();
      } else if (inputs_.loadRoutingCatalog) {
        inputs_.loadRoutingCatalog();
      }
    });
    messagesLayout_->addWidget(button, 0, Qt::AlignHCenter);
  }
  messages_->setVisible(messagesLayout_->count() > 0);
}

void TunnelPage::press() {
  if (!isVisible()) return;
  const ConnectionActionPolicy policy = this->policy();
  bool limitNow = inputs_.deviceLimitReached;
  if (auto* device = scope_.holders().device) limitNow = device->state().deviceLimitReached;
  switch (primaryActionFor(policy, limitNow)) {
    case PrimaryAction::nothing:
      break;
    case PrimaryAction::disconnect:
      tunnel_.disconnect(true);
      break;
    case PrimaryAction::signIn:
      if (inputs_.onSignIn) inputs_.onSignIn();
      break;
    case PrimaryAction::continueExtensionSetup:
      tunnel_.continueExtensionSetup();
      break;
    case PrimaryAction::refreshExtensionStatus:
      tunnel_.refreshExtensionStatus(false);
      break;
    case PrimaryAction::connect:
      tunnel_.connect();
      break;
  }
}

}  // namespace nuvrel::app

/*
 * Builds the small summary widgets around the connection page: the server heading, the usage chip,
 * the routing button and a container that arranges the last two. Heading, chip and button take
 * their content once, in the constructor, and have no setters, so changed inputs call for new
 * widgets. The container has no layout; a single placement calculation supplies both the heights
 * it reports and the geometry it applies on resize, which keeps the two in agreement.
 */
#include "client/presentation/connection/connection_summary_views.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "client/presentation/connection/screen_icons.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"

namespace nuvrel::app {
namespace {

// Separates button and chip both side by side and when stacked.
constexpr int kGap = 8;
// Lower bound for the height of both buttons, applied in their constructors and again in their
// size hints.
constexpr int kMinTouch = 44;

QLabel* centredLabel(const QString& text, const QString& role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  // Stored as a dynamic property, which style sheet selectors can match.
  if (!role.isEmpty()) label->setProperty("role", role);
  return label;
}

// A borderless button whose content is its own layout: tinted on hover and press, ringed on focus.
void prepareFlatButton(QPushButton* button, const QString& key) {
  button->setObjectName(key);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::StrongFocus);
  // Inside a dialog, a push button is otherwise auto-default and could be triggered by Enter.
  button->setAutoDefault(false);
  // The transparent border reserves the ring's two pixels, so gaining focus recolours it without
  // shifting the content.
  button->setStyleSheet(
      QStringLiteral("QPushButton { border: 2px solid transparent; border-radius: 12px;"
                     " background: transparent; }"
                     "QPushButton:hover { background: rgba(0,111,221,0.06); }"
                     "QPushButton:pressed { background: rgba(0,111,221,0.12); }"
                     "QPushButton:focus { border-color: %1; }")
          .arg(cssColor(appleLightTheme().primary)));
}

}  // namespace

// Several codes can share one label: "jp", "japan" and "tokyo" all give Japan. "JP" or an empty
// code matches nothing and gets the unknown-region text.
QString regionLabel(const AppLocalizations& catalogue, const QString& region) {
  if (region == QLatin1String("singapore") || region == QLatin1String("sg")) {
    return catalogue.ui(MessageId::singapore);
  }
  if (region == QLatin1String("hong-kong") || region == QLatin1String("hk")) {
    return catalogue.ui(MessageId::hongKong);
  }
  if (region == QLatin1String("japan") || region == QLatin1String("jp") ||
      region == QLatin1String("tokyo")) {
    return catalogue.ui(MessageId::japan);
  }
  return catalogue.ui(MessageId::serverRegionUnknown);
}

QString formatUsageGigabytes(std::int64_t bytes) {
  // Decimal units: one gigabyte is 10^9 bytes, not 2^30.
  constexpr std::int64_t kGigabyte = 1'000'000'000;
  constexpr std::int64_t kTenth = kGigabyte / 10;
  const bool negative = bytes < 0;
  // Negated in unsigned arithmetic so that the smallest value does not overflow.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const QString sign = negative ? QStringLiteral("-") : QString();
  // Only an exact multiple drops the decimal. 2,000,000,000 gives "2", while 1,960,000,000 rounds
  // up to 20 tenths and gives "2.0".
  if (magnitude % kGigabyte == 0) return sign + QString::number(magnitude / kGigabyte);
  // Adding half a tenth before the integer division rounds to the nearest tenth: 1,250,000,000 +
  // 50,000,000 gives 13 tenths, shown as "1.3". The sign is kept apart, so negative values round
  // away from zero at the half.
  const std::uint64_t tenths = (magnitude + kTenth / 2) / kTenth;
  return sign + QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

AssignedServerHeading::AssignedServerHeading(const AppLocalizations& catalogue,
                                             const Inputs& inputs, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("assigned-servers"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(centredLabel(catalogue.pick(InlineText::connectionLocation),
                                 QStringLiteral("caption"), this));
  if (inputs.servers.empty()) {
    // The first matching reason wins: syncing hides an error, and an error hides the connected
    // case. The default remains when none of the flags is set.
    MessageId reason = MessageId::serversUnavailable;
    if (inputs.detailsSyncing) {
      reason = MessageId::connectionDetailsSyncing;
    } else if (inputs.noticeIsError) {
      reason = MessageId::connectionDetailsUnavailable;
    } else if (inputs.connected) {
      reason = MessageId::connectionLocationUnknown;
    }
    auto* line = centredLabel(catalogue.ui(reason), QStringLiteral("title"), this);
    line->setObjectName(QStringLiteral("assigned-server-none"));
    layout->addWidget(line);
    return;
  }
  // One line per entry, without merging: two servers in the same region give two equal lines, told
  // apart by the id in their object names.
  for (const auto& server : inputs.servers) {
    auto* line = centredLabel(regionLabel(catalogue, server.region), QStringLiteral("title"), this);
    line->setObjectName(QStringLiteral("assigned-server-") + server.id);
    layout->addWidget(line);
  }
}

ConnectionUsageWidget::ConnectionUsageWidget(const AppLocalizations& catalogue,
                                             const Inputs& inputs, std::function<void()> onPress,
                                             QWidget* parent)
    : QPushButton(parent), title_(new QLabel(this)), value_(new QLabel(this)) {
  prepareFlatButton(this, QStringLiteral("connection-account-usage"));
  // A failure outranks a refresh when both flags are set. Only the title changes; the value below
  // still shows the usage passed in.
  if (inputs.failed) {
    title_->setText(catalogue.ui(MessageId::usageUpdateFailed));
  } else if (inputs.refreshing) {
    title_->setText(catalogue.ui(MessageId::usageUpdating));
  } else {
    title_->setText(catalogue.pick(InlineText::currentPeriodUsage));
  }
  // Missing usage is shown as dashes rather than zero, so it cannot be mistaken for no
  // consumption. With 1,500,000,000 of 10,000,000,000 bytes the text is "1.5 / 10 GB".
  value_->setText(inputs.usage
                      ? formatUsageGigabytes(inputs.usage->usedBytes) + QStringLiteral(" / ") +
                            formatUsageGigabytes(inputs.usage->limitBytes) + QStringLiteral(" GB")
                      : QStringLiteral("— / — GB"));
  title_->setProperty("role", inputs.failed ? QStringLiteral("error") : QStringLiteral("caption"));
  value_->setProperty("role", QStringLiteral("title"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 4, 10, 4);
  layout->setSpacing(0);
  // The labels cover the button, so they must let mouse events through for clicks and hover to
  // reach it. The list order puts the title above the value.
  for (QLabel* label : {title_, value_}) {
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label);
  }
  // The button's own text is empty, so assistive tools need the name set here.
  setAccessibleName(title_->text() + QLatin1Char('\n') + value_->text());
  setMinimumHeight(kMinTouch);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  connect(this, &QPushButton::clicked, this, [onPress = std::move(onPress)] {
    if (onPress) onPress();
  });
}

// The stock button hint measures the button's own text, which is empty here, so the size comes
// from the labels. The 20 and 8 are the layout's side and top-bottom margins. Labels of 60x16 and
// 90x22 give 110x46; heights of 14 and 18 add up to 40 and are raised to 44.
QSize ConnectionUsageWidget::sizeHint() const {
  const int width = std::max(title_->sizeHint().width(), value_->sizeHint().width()) + 20;
  const int height = title_->sizeHint().height() + value_->sizeHint().height() + 8;
  return {width, std::max(kMinTouch, height)};
}

ConnectionManageRoutingButton::ConnectionManageRoutingButton(const QString& label,
                                                             std::function<void()> onPress,
                                                             QWidget* parent)
    : QPushButton(parent), label_(new QLabel(label, this)) {
  prepareFlatButton(this, QStringLiteral("manage-routing-button"));
  const Theme theme = appleLightTheme();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setPixmap(themedIcon(IconName::tune, theme.primary).pixmap(20, 20));
  auto* chevron = new QLabel(this);
  chevron->setPixmap(screenIcon(ScreenIcon::chevronRight, theme.muted, 18).pixmap(18, 18));
  label_->setStyleSheet(
      QStringLiteral("color: %1; font-weight: 500;").arg(cssColor(theme.onSurface)));
  // Caps the label so that a long text cannot widen the button without limit.
  label_->setMaximumWidth(220);
  // Stops QLabel from detecting rich text, so markup characters in the label appear literally.
  label_->setTextFormat(Qt::PlainText);
  for (QLabel* part : {icon, label_, chevron}) {
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  layout->addWidget(icon);
  // Only the label stretches, so spare width goes to it rather than to the icons.
  layout->addWidget(label_, 1);
  layout->addWidget(chevron);
  setAccessibleName(label);
  setMinimumHeight(kMinTouch);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  connect(this, &QPushButton::clicked, this, [onPress = std::move(onPress)] {
    if (onPress) onPress();
  });
}

QSize ConnectionManageRoutingButton::sizeHint() const {
  // Applies the style sheet first, so that the medium font weight is included in the measured
  // width.
  label_->ensurePolished();
  return {layout()->sizeHint().width(), std::max(kMinTouch, layout()->sizeHint().height())};
}

// Either widget may be null. Those given become children of this container, and Qt deletes them
// with it.
ConnectionQuickActions::ConnectionQuickActions(QWidget* button, QWidget* chip, QWidget* parent)
    : QWidget(parent), button_(button), chip_(chip) {
  setObjectName(QStringLiteral("connection-shortcuts"));
  if (button_) button_->setParent(this);
  if (chip_) chip_->setParent(this);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Marks the height as dependent on the width, since stacking needs more height than a row.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

ConnectionQuickActions::Arrangement ConnectionQuickActions::arrangementFor(int width) const {
  if (!button_ && !chip_) return Arrangement::none;
  if (!button_) return Arrangement::chipOnly;
  if (!chip_) return Arrangement::buttonOnly;
  // From 340 up to but not including 480 a row is used whatever the hints say, because place()
  // then limits both widths.
  if (width >= 340 && width < 480) return Arrangement::singleRow;
  const int usable = std::min(width, 190);
  const int buttonWidth = std::min(width, button_->sizeHint().width());
  const int chipWidth = std::min(usable, chip_->sizeHint().width());
  // Outside that range the capped widths must fit together with the gap. At width 320, a 150
  // button and a 160 chip need 318 and share a row; a 170 chip needs 328, so they stack.
  return buttonWidth + kGap + chipWidth <= width ? Arrangement::endToEnd : Arrangement::stacked;
}

ConnectionQuickActions::Placement ConnectionQuickActions::place(int width) const {
  Placement placement;
  const int usable = std::min(width, 190);
  // Limits only the width; the height stays as hinted, even for a narrowed widget.
  auto hint = [](QWidget* widget, int limit) {
    return QSize(std::min(limit, widget->sizeHint().width()), widget->sizeHint().height());
  };
  switch (arrangementFor(width)) {
    case Arrangement::none:
      // Leaves both rectangles empty and the height at zero.
      break;
    case Arrangement::chipOnly: {
      const QSize chip = hint(chip_, usable);
      placement.chip = QRect(width - chip.width(), 0, chip.width(), chip.height());
      placement.height = chip.height();
      break;
    }
    case Arrangement::buttonOnly: {
      const QSize button = hint(button_, width);
      placement.button = QRect(0, 0, button.width(), button.height());
      placement.height = button.height();
      break;
    }
    case Arrangement::singleRow:
    case Arrangement::endToEnd: {
      // In the single row the chip gets at most 130 and the button at most the width less 146,
      // which leaves at least 16 between them: at 360 the button ends by 214 and the chip starts
      // no earlier than 230. For `endToEnd`, arrangementFor() has already established that both
      // fit.
      const bool single = arrangementFor(width) == Arrangement::singleRow;
      const QSize button = hint(button_, single ? width - 146 : width);
      const QSize chip = hint(chip_, single ? 130 : usable);
      // The taller one sets the height and the other is centred on it: a 44 button beside a 50
      // chip sits at y = 3.
      placement.height = std::max(button.height(), chip.height());
      placement.button =
          QRect(0, (placement.height - button.height()) / 2, button.width(), button.height());
      placement.chip = QRect(width - chip.width(), (placement.height - chip.height()) / 2,
                             chip.width(), chip.height());
      break;
    }
    case Arrangement::stacked: {
      const QSize button = hint(button_, width);
      const QSize chip = hint(chip_, usable);
      // When stacked, both are aligned to the right edge. With heights of 44 and 46 the chip
      // starts at 52 and the total is 98.
      placement.button = QRect(width - button.width(), 0, button.width(), button.height());
      placement.chip =
          QRect(width - chip.width(), button.height() + kGap, chip.width(), chip.height());
      placement.height = button.height() + kGap + chip.height();
      break;
    }
  }
  return placement;
}

int ConnectionQuickActions::heightForWidth(int width) const { return place(width).height; }

// The width comes to 480, just past the single-row range, so with both widgets present the height
// is that of `endToEnd` or `stacked`.
QSize ConnectionQuickActions::sizeHint() const { return {std::min(880, 480), place(480).height}; }

// Zero width lets a parent layout narrow the container freely; the height follows from its current
// width.
QSize ConnectionQuickActions::minimumSizeHint() const { return {0, place(width()).height}; }

void ConnectionQuickActions::resizeEvent(QResizeEvent* event) {
  // Uses the same calculation as heightForWidth(), so the children fit the height reported for
  // this width.
  const Placement placement = place(event->size().width());
  if (button_) button_->setGeometry(placement.button);
  if (chip_) chip_->setGeometry(placement.chip);
  QWidget::resizeEvent(event);
}

}  // namespace nuvrel::app

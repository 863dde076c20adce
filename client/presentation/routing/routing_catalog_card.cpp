/*
 * Shows a searchable, grouped list of packs and reports the changes a user asks for without
 * applying them. The card keeps copies of the state, selection and flags last given to present();
 * that call and each edit of the search text end in rebuild(), which discards the body's widgets
 * and makes new ones from those copies. A click on a tile or switch puts the control back as it
 * was and calls the change callback. The new look appears only when the owner calls present()
 * again with a different selection.
 */
#include "client/presentation/routing/routing_catalog_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "client/presentation/connection/screen_icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"

namespace nuvrel::app {
namespace {

constexpr int kLogo = 32;

// Every kind other than en and zhHans takes the default branch, so a newly added language shows
// the Traditional Chinese text until it gets its own case.
QString unavailableSuffix(const AppLocalizations& catalogue) {
  switch (catalogue.kind()) {
    case AppLocalizations::Kind::en:
      return QStringLiteral(" — unavailable");
    case AppLocalizations::Kind::zhHans:
      return QString::fromUtf8(" — 不可用");
    default:
      return QString::fromUtf8(" — 無法使用");
  }
}

// takeAt() hands over the layout item, which is therefore deleted here, but the widget is only
// scheduled for deletion. A rebuild can start inside the click signal of a tile in this very
// layout, and deleting that tile at once would destroy the sender while it is still emitting.
// Until the event loop removes them, old widgets remain children of the body, so they are hidden
// to keep them from showing among the new rows.
void clear(QVBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

}  // namespace

RoutingServiceTile::RoutingServiceTile(const QString& packId, const QString& title,
                                       const QString& subtitle, bool selected, bool mandatory,
                                       bool interactive, QWidget* parent)
    : QAbstractButton(parent),
      packId_(packId),
      subtitle_(subtitle),
      presentation_(RoutingServicePresentation::forPack(packId, mandatory)),
      mandatory_(mandatory) {
  setObjectName(QStringLiteral("pack-") + packId);
  setText(title);
  setCheckable(true);
  // A mandatory pack shows as checked even when the selection lacks it, and the next line disables
  // it so that clicks cannot change it.
  setChecked(selected || mandatory);
  setEnabled(interactive && !mandatory);
  // The subtitle is only painted, so it is added to the accessible name as a second line;
  // otherwise assistive tools would not get it.
  setAccessibleName(subtitle.isEmpty() ? title : title + QLatin1Char('\n') + subtitle);
  setFocusPolicy(Qt::StrongFocus);
  // This reads isEnabled(), so it has to come after setEnabled().
  setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// With the Fixed vertical policy this is the tile's real height. The 32-pixel mark is centred in
// it, starting at y = 10 in a 52-pixel tile and at y = 14 in a 60-pixel one.
QSize RoutingServiceTile::sizeHint() const { return {320, subtitle_.isEmpty() ? 52 : 60}; }

void RoutingServiceTile::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void RoutingServiceTile::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// Paints the background first, then the focus ring, the mark on the left and the indicator on the
// right, and last the text in the space left between them.
void RoutingServiceTile::paintEvent(QPaintEvent*) {
  const Theme theme = appleLightTheme();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = isChecked() ? QColor(0xF0, 0xF6, 0xFF) : theme.card;
  // The two steps add up: a pressed tile under the pointer is divided in brightness by 1.03 and
  // then by 1.06, about 1.09 together. A disabled tile does not react to hovering.
  if (isEnabled() && hovered_) fill = fill.darker(103);
  if (isDown()) fill = fill.darker(106);
  painter.fillRect(rect(), fill);
  if (hasFocus()) {
    painter.setPen(QPen(theme.primary, 2));
    painter.setBrush(Qt::NoBrush);
    // A 2-pixel pen reaches one pixel to each side of its path, so the inset of 1 keeps the whole
    // ring inside the tile.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
  // The mark: a monogram tile in the pack's colour, a globe for generic packs.
  const QRectF logo(14, (height() - kLogo) / 2.0, kLogo, kLogo);
  if (presentation_.icon == RoutingServicePresentation::Icon::brand) {
    QColor colour = presentation_.colour.value_or(QColor(0, 0, 0, 222));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(logo, 9, 9);
    QFont font = this->font();
    font.setPointSizeF(fontPoints(15));
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // The monogram is the first character of the title, in upper case; an empty title leaves the
    // coloured tile blank.
    painter.drawText(logo, Qt::AlignCenter, text().left(1).toUpper());
  } else {
    painter.setPen(QPen(theme.outlineVariant, 1));
    painter.setBrush(Qt::white);
    painter.drawEllipse(logo);
    screenIcon(ScreenIcon::globe, QColor(0, 0, 0, 222), 20)
        .paint(&painter, logo.adjusted(6, 6, -6, -6).toRect());
  }
  // The indicator.
  const QRect indicator(width() - 14 - 22, (height() - 22) / 2, 22, 22);
  // Mandatory is tested before checked because the constructor also checks mandatory tiles; in the
  // other order the lock would never appear.
  if (mandatory_) {
    screenIcon(ScreenIcon::lock, theme.muted, 20).paint(&painter, indicator);
  } else if (isChecked()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.primary);
    painter.drawEllipse(indicator);
    // Taking 3 off each side of the 22-pixel circle leaves 16, the size the check icon is
    // requested in.
    screenIcon(ScreenIcon::check, Qt::white, 16).paint(&painter, indicator.adjusted(3, 3, -3, -3));
  } else {
    painter.setPen(QPen(isEnabled() ? QColor(0x9A, 0xA0, 0xAA) : theme.outlineVariant, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(indicator).adjusted(1, 1, -1, -1));
  }
  // The title, up to two lines, and the optional second line.
  const int left = static_cast<int>(logo.right()) + 12;
  // In a tile 320 wide, the mark ends at 46 and the text starts at 58; the indicator starts at
  // 284, which leaves 284 - 58 - 10 = 216 pixels for text.
  const QRect textRect(left, 6, indicator.left() - left - 10, height() - 12);
  QFont title = this->font();
  title.setPointSizeF(fontPoints(14));
  title.setWeight(QFont::Medium);
  painter.setFont(title);
  painter.setPen(theme.onSurface);
  const QFontMetrics metrics(title);
  if (subtitle_.isEmpty()) {
    // elidedText() measures the title as a single line, so the limit is nearly two row widths: for
    // 216 pixels it is 216 * 2 - 8 = 424. Word wrap then breaks the shortened text over the lines.
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap,
                     metrics.elidedText(text(), Qt::ElideRight, textRect.width() * 2 - 8));
    return;
  }
  const int line = metrics.lineSpacing();
  // Centres a block of two equal lines. With a line spacing of 18 and a text height of 48, the
  // title starts at 6 + (48 - 36) / 2 = 12 and the subtitle at 30.
  const int top = textRect.top() + (textRect.height() - line * 2) / 2;
  painter.drawText(QRect(textRect.left(), top, textRect.width(), line), Qt::AlignLeft,
                   metrics.elidedText(text(), Qt::ElideRight, textRect.width()));
  QFont small = this->font();
  small.setPointSizeF(fontPoints(12));
  painter.setFont(small);
  painter.setPen(theme.muted);
  painter.drawText(QRect(textRect.left(), top + line, textRect.width(), line), Qt::AlignLeft,
                   QFontMetrics(small).elidedText(subtitle_, Qt::ElideRight, textRect.width()));
}

RoutingCatalogCard::RoutingCatalogCard(const AppLocalizations& catalogue,
                                       const RoutingCatalogLabels& labels, Change onChange,
                                       QWidget* parent)
    : QWidget(parent),
      catalogue_(catalogue),
      labels_(labels),
      onChange_(std::move(onChange)),
      search_(new QLineEdit(this)),
      clear_(new QToolButton(this)),
      body_(new QWidget(this)),
      bodyLayout_(new QVBoxLayout(body_)) {
  const Theme theme = appleLightTheme();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* searchRow = new QHBoxLayout;
  searchRow->setSpacing(6);
  search_->setObjectName(QStringLiteral("service-search"));
  search_->setMaxLength(RoutingServicePresentation::kMaxQueryLength);
  search_->setPlaceholderText(labels_.search());
  search_->setAccessibleName(labels_.search());
  search_->addAction(screenIcon(ScreenIcon::search, theme.muted, 18), QLineEdit::LeadingPosition);
  search_->setMinimumHeight(40);
  search_->setStyleSheet(
      QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 12px;"
                     " padding: 0 10px; background: %2; font-size: 10.5pt; }"
                     "QLineEdit:focus { border: 2px solid %3; }")
          .arg(cssColor(theme.controlOutline), cssColor(theme.card), cssColor(theme.primary)));
  clear_->setObjectName(QStringLiteral("clear-service-search"));
  clear_->setProperty("variant", QStringLiteral("icon"));
  clear_->setIcon(themedIcon(IconName::close, theme.onSurface));
  clear_->setToolTip(labels_.clear());
  clear_->setAccessibleName(labels_.clear());
  clear_->setFixedSize(36, 36);
  clear_->setCursor(Qt::PointingHandCursor);
  clear_->setVisible(false);
  searchRow->addWidget(search_, 1);
  searchRow->addWidget(clear_);
  layout->addLayout(searchRow);
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  bodyLayout_->setSpacing(8);
  layout->addWidget(body_);
  // The stretch takes up spare height, so a short list stays at the top under the search field.
  layout->addStretch(1);
  // Clearing the field also emits textChanged, so the clear button's handler needs no rebuild of
  // its own: this one hides the button and restores the full list.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    clear_->setVisible(!text.isEmpty());
    rebuild();
  });
  connect(clear_, &QToolButton::clicked, this, [this] {
    search_->clear();
    // The clear button has just been hidden by the text change, so focus is put back in the field
    // for further typing.
    search_->setFocus();
  });
}

// Rebuilds even when the arguments equal the previous ones, so rows are new widgets after each
// call and a focused row loses its focus.
void RoutingCatalogCard::present(const RoutingCatalogCardState& state,
                                 const QSet<QString>& selected, bool allowsChanges, bool locked) {
  state_ = state;
  selected_ = selected;
  allowsChanges_ = allowsChanges;
  locked_ = locked;
  rebuild();
}

void RoutingCatalogCard::rebuild() {
  // Worked out before any row is made, because tiles and switches receive it when they are created
  // and the list names depend on it.
  editable_ = !locked_ && allowsChanges_ && state_.canEdit && !state_.isBusy;
  setObjectName(editable_ ? QStringLiteral("routing-catalog-editable")
                          : QStringLiteral("routing-catalog-locked"));
  clear(bodyLayout_);
  const Theme theme = appleLightTheme();
  // A copy is sorted and filtered; state_.entries stays complete for the search for missing packs
  // further down.
  std::vector<RoutingCatalogEntry> entries = state_.entries;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.displayName.toLower() < b.displayName.toLower();
  });
  const QString query = search_->text();
  std::erase_if(entries, [&](const auto& entry) {
    return !RoutingServicePresentation::matches(query, entry.packId, entry.displayName);
  });
  auto note = [&](const QString& text, const QString& key, const QString& role) {
    auto* label = new QLabel(text, body_);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setProperty("role", role);
    bodyLayout_->addWidget(label);
  };
  if (!locked_ && !allowsChanges_) {
    note(catalogue_.ui(MessageId::disconnectBeforeChoices),
         QStringLiteral("routing-disconnect-before-choices"), QStringLiteral("muted"));
  }
  if (state_.isBusy) {
    auto* progress = new QProgressBar(body_);
    progress->setObjectName(QStringLiteral("routing-catalog-progress"));
    // A range of 0 to 0 makes the bar a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(4);
    bodyLayout_->addWidget(progress);
  }
  // The list is already filtered here, so this covers both a query without matches and a catalogue
  // that has no entries.
  if (state_.hasCatalog && !state_.isBusy && entries.empty()) {
    note(labels_.noResults(), QStringLiteral("service-no-results"), QStringLiteral("muted"));
  }
  const bool googleSelected = selected_.contains(QStringLiteral("google"));
  const QString mode = editable_ ? QStringLiteral("editable") : QStringLiteral("locked");
  for (RoutingServiceGroup group : kRoutingServiceGroups) {
    // These pointers refer into the filtered copy, which must not be sorted or resized from here
    // on. The copy ends with this call while click handlers live on, so they capture the pack id
    // by value.
    std::vector<const RoutingCatalogEntry*> members;
    for (const auto& entry : entries) {
      if (RoutingServicePresentation::forPack(entry.packId, entry.mandatory).group == group) {
        members.push_back(&entry);
      }
    }
    if (members.empty()) continue;
    auto* heading = new HeadingLabel(QStringLiteral("title"), body_);
    heading->setHeading(labels_.group(group));
    heading->setStyleSheet(QStringLiteral("font-size: 9.75pt; font-weight: 600; color: %1;"
                                          " padding-top: 8px;")
                               .arg(cssColor(theme.muted)));
    bodyLayout_->addWidget(heading);
    auto* list = new QWidget(body_);
    list->setObjectName(QStringLiteral("service-list-%1-%2").arg(nameOf(group), mode));
    list->setAttribute(Qt::WA_StyledBackground);
    // The selector names this list by its object name, so the border and rounded corners do not
    // spread to the widgets inside it.
    list->setStyleSheet(
        QStringLiteral("QWidget#%1 { background: %2; border: 1px solid %3; border-radius: 14px; }")
            .arg(list->objectName(), cssColor(theme.card), cssColor(theme.outlineVariant)));
    auto* rows = new QVBoxLayout(list);
    // Tiles fill their whole rectangle, so one pixel at each side keeps them off the list's
    // border.
    rows->setContentsMargins(1, 4, 1, 4);
    rows->setSpacing(0);
    for (std::size_t i = 0; i < members.size(); ++i) {
      const RoutingCatalogEntry& entry = *members[i];
      // This affects only the second line of text. The check mark of these three still depends on
      // whether their own id is selected.
      const bool included = googleSelected && (entry.packId == QLatin1String("youtube") ||
                                               entry.packId == QLatin1String("gemini") ||
                                               entry.packId == QLatin1String("notebooklm"));
      auto* tile = new RoutingServiceTile(
          entry.packId, entry.displayName, included ? labels_.includedByGoogle() : QString(),
          selected_.contains(entry.packId), entry.mandatory, editable_, list);
      connect(tile, &QAbstractButton::clicked, this, [this, tile, packId = entry.packId] {
        // The selection follows the holder, not the click.
        const bool wanted = tile->isChecked();
        // Qt toggles a checkable button before emitting clicked, so the tile already shows the
        // wanted state. For an unselected pack, wanted is true, the tile goes back to unchecked
        // and the callback gets true. The reset comes first because the callback may trigger a
        // rebuild that retires this tile.
        tile->setChecked(!wanted);
        if (editable_ && !tile->mandatory() && onChange_) onChange_(packId, wanted);
      });
      if (i > 0) rows->addWidget(makeDivider(list));
      rows->addWidget(tile);
    }
    bodyLayout_->addWidget(list);
  }
  QStringList missing;
  for (const QString& packId : selected_) {
    // Compared with the unfiltered entries, so a pack hidden by the search is not reported as
    // unavailable. With a and b selected and only a listed, b gets a row; while there are no
    // entries, every selected pack does.
    const bool listed = std::any_of(state_.entries.begin(), state_.entries.end(),
                                    [&](const auto& entry) { return entry.packId == packId; });
    if (!listed) missing << packId;
  }
  // QSet has no fixed order, so sorting keeps these rows from changing places between rebuilds.
  missing.sort();
  for (const QString& packId : missing) {
    auto* row = new QWidget(body_);
    row->setObjectName(QStringLiteral("unavailable-pack-") + packId);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(4, 4, 4, 4);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(packId + unavailableSuffix(catalogue_), row);
    auto* hint = new QLabel(catalogue_.ui(MessageId::turnOffSave), row);
    hint->setProperty("role", QStringLiteral("muted"));
    texts->addWidget(title);
    texts->addWidget(hint);
    rowLayout->addLayout(texts, 1);
    auto* toggle = new ToggleSwitch(row);
    toggle->setObjectName(QStringLiteral("unavailable-pack-switch-") + packId);
    toggle->setChecked(true);
    toggle->setEnabled(editable_);
    toggle->setAccessibleName(title->text());
    connect(toggle, &QAbstractButton::clicked, this, [this, toggle, packId] {
      // This switch can only ask for removal. It goes back to on, and its row disappears once
      // present() brings a selection without the pack.
      toggle->setChecked(true);
      if (editable_ && onChange_) onChange_(packId, false);
    });
    rowLayout->addWidget(toggle);
    bodyLayout_->addWidget(row);
  }
  if (state_.loadFailed) {
    // With a catalogue still on show, a failed load is only a muted remark; with none, it is shown
    // as an error.
    if (state_.hasCatalog) {
      note(labels_.refreshFailed(), QStringLiteral("website-list-refresh-failed"),
           QStringLiteral("muted"));
    } else {
      note(labels_.loadFailed(), QStringLiteral("website-list-load-failed"),
           QStringLiteral("error"));
    }
  }
  // These two keys produce no line here; any other key is turned into text through the string
  // catalogue.
  if (state_.messageKey && *state_.messageKey != QLatin1String("verifiedListLoadFailed") &&
      *state_.messageKey != QLatin1String("websiteUpdatesUnavailable")) {
    note(catalogue_.ui(*state_.messageKey), QStringLiteral("routing-catalog-message"),
         QStringLiteral("muted"));
  }
}

}  // namespace nuvrel::app

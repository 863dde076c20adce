/*
 * Builds the settings page, either embedded in a page or inside a bottom sheet that can swap in a
 * routing screen. SettingsContent makes its about and support sections once, while rebuild()
 * remakes the account, general and sign-out rows above and below them whenever a holder it listens
 * to or the catalogue changes. Row clicks go to holders, to callbacks in the inputs or to other
 * sheets. Actions that close the sheet first copy what they still need, because the view may be
 * gone afterwards. SettingsBottomSheet stacks the settings and routing frames and routes a
 * dismissal through the routing screen while that is open.
 */
#include "client/presentation/settings/settings_sheet.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <algorithm>

#include "client/localization/locale_cubit.h"
#include "client/presentation/account/info_card.h"
#include "client/presentation/activation/sign_in_style.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/shell/product_drawer.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/product_sheet_frame.h"

namespace nuvrel::app {
namespace {

// Keeps the three language segments at (W - 4) / 3 each, W being the row's width up to 450.
class LanguageSegmentSizer final : public QObject {
 public:
  // The sizer is a child of the row it watches, so the row owns it and both go together.
  LanguageSegmentSizer(QWidget* row, std::vector<QPushButton*> segments)
      : QObject(row), row_(row), segments_(std::move(segments)) {
    row->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == row_ && event->type() == QEvent::Resize) {
      // The row must have its layout before its first resize, as the margins are read from it. The
      // segments share only the width inside those margins.
      const QMargins m = row_->layout()->contentsMargins();
      const int width = languageSegmentWidth(row_->width() - m.left() - m.right());
      for (QPushButton* segment : segments_) segment->setFixedWidth(width);
    }
    // The event is only observed; returning true would keep the row from handling its own resize.
    return false;
  }

 private:
  QWidget* row_;
  std::vector<QPushButton*> segments_;
};

QLabel* sectionLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("font-size: 10.5pt; font-weight: 600; color: %1;")
                           .arg(cssColor(appleLightTheme().muted)));
  return label;
}

QLabel* errorLine(const QString& key, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(key);
  label->setProperty("role", QStringLiteral("error"));
  label->setWordWrap(true);
  return label;
}

// Lays `row` out as a row of a settings card: title, optional subtitle, and a trailing widget.
void fillRow(QWidget* row, const QString& title, const QString& subtitle, QWidget* trailing) {
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(16, 12, 16, 12);
  line->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* titleLabel = new QLabel(title, row);
  titleLabel->setWordWrap(true);
  texts->addWidget(titleLabel);
  if (!subtitle.isEmpty()) {
    auto* sub = new QLabel(subtitle, row);
    sub->setProperty("role", QStringLiteral("muted"));
    sub->setWordWrap(true);
    texts->addWidget(sub);
  }
  line->addLayout(texts, 1);
  // The texts wrap before they reach the trailing control.
  for (QLabel* label : row->findChildren<QLabel*>()) {
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  if (trailing) {
    trailing->setParent(row);
    line->addWidget(trailing, 0, Qt::AlignVCenter);
  }
}

QWidget* settingsRow(const QString& key, const QString& title, const QString& subtitle,
                     QWidget* trailing, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(key);
  fillRow(row, title, subtitle, trailing);
  return row;
}

// A pressable settings row whose size comes from its layout (a push button's own hint knows
// only its text), so wrapped titles are never clipped.
class RowButton final : public QPushButton {
 public:
  RowButton(const QString& key, QWidget* parent) : QPushButton(parent) {
    setObjectName(key);
    setProperty("variant", QStringLiteral("row"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Keeps the row from becoming the button that Enter presses in a dialog.
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  // These size overrides read the layout without a null test, so a layout must be installed before
  // the row is measured; tapRow() does it through fillRow() right after construction.
  QSize sizeHint() const override { return layout()->totalSizeHint(); }
  // A minimum width of 0 lets the row become narrower than its title, which then wraps;
  // heightForWidth() gives the extra lines their height.
  QSize minimumSizeHint() const override { return {0, layout()->totalMinimumSize().height()}; }
  bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
};

QLabel* chevron(QWidget* parent) {
  auto* label = new QLabel(QStringLiteral("\u203A"), parent);
  label->setProperty("role", QStringLiteral("muted"));
  label->setStyleSheet(QStringLiteral("font-size: 16.5pt;"));
  return label;
}

// A settings row that is one button: title, optional subtitle and a trailing mark, all
// passing clicks to the row; the title is its accessible name.
QPushButton* tapRow(const QString& key, const QString& title, const QString& subtitle,
                    QWidget* trailing, QWidget* parent) {
  auto* row = new RowButton(key, parent);
  row->setAccessibleName(title);
  if (!subtitle.isEmpty()) row->setAccessibleDescription(subtitle);
  fillRow(row, title, subtitle, trailing);
  // Done after fillRow() so that the trailing mark is among the children too.
  for (QWidget* child : row->findChildren<QWidget*>()) {
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  return row;
}

}  // namespace

// Makes one row for each link that parses and a shared error line under them. The rows are made
// once; a catalogue change only sets their texts again.
LegalLinksCard::LegalLinksCard(ViewScope& scope, LegalLinks links, view::ExternalUrlOpener open,
                               QWidget* parent)
    : QWidget(parent), scope_(scope), links_(std::move(links)), open_(std::move(open)) {
  setObjectName(QStringLiteral("legal-links-card"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto add = [&](const QString& link, const char* key) -> QPushButton* {
    // A link that does not parse gets no row and leaves a null pointer, which retranslate() and
    // the visibility test below allow for.
    if (!LegalLinks::parse(link)) return nullptr;
    QPushButton* row = makeButton(ButtonVariant::row, QString::fromLatin1(key), nullptr);
    row->setMinimumHeight(46);
    connect(row, &QPushButton::clicked, this, [this, link] {
      const std::optional<QUrl> url = LegalLinks::parse(link);
      if (!url || !open_) return;
      // The opener may finish after the card has been destroyed, so the callback checks a guarded
      // pointer before it touches the error line.
      QPointer<LegalLinksCard> self(this);
      open_(*url).then([self](const Future<bool>& done) {
        if (!self) return;
        // The failure is tested first, so the result is read only when there is one. A failed call
        // and a false result both show the error, and a later success hides it again.
        self->failed_->setVisible(done.hasFailure() || !done.get());
      });
    });
    column->addWidget(settingsStyleCard(row, QString(), this));
    return row;
  };
  privacy_ = add(links_.privacyPolicy, "about-privacy-policy");
  terms_ = add(links_.termsOfService, "about-terms-of-service");
  failed_ = errorLine(QStringLiteral("legal-document-open-failed"), this);
  failed_->hide();
  column->addWidget(failed_);
  // With neither link usable the whole card is hidden, so no empty block is left in the section.
  setVisible(privacy_ || terms_);
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
  retranslate();
}

void LegalLinksCard::retranslate() {
  const AppLocalizations c = scope_.appStrings();
  if (privacy_) privacy_->setText(c.pick(InlineText::privacyPolicy));
  if (terms_) terms_->setText(c.pick(InlineText::termsOfService));
  failed_->setText(c.pick(InlineText::unableToOpenThisDocument));
}

// Sets up the fixed frame of the page, subscribes to the holders that are present and then fills
// the changing rows. Holders and inputs are optional: a null one means no subscription, and its
// rows are left out or show a fallback.
SettingsContent::SettingsContent(ViewScope& scope, SettingsInputs inputs, bool embedded,
                                 QWidget* parent)
    : QWidget(parent), scope_(scope), inputs_(std::move(inputs)), embedded_(embedded) {
  setObjectName(QStringLiteral("settings-content"));
  setStyleSheet(signInStyleSheet());
  QWidget* page =
      scrollingColumn(this, QMargins(12, 12, 12, 20), embedded ? kMaxPageWidth : QWIDGETSIZE_MAX);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(20);
  top_ = new QVBoxLayout;
  top_->setSpacing(20);
  column->addLayout(top_);
  // Both builders append to the page's column, so the call order fixes the places: changing rows
  // on top, then about, then support, then the sign-out part.
  buildAbout(page);
  buildSupport(page);
  bottom_ = new QVBoxLayout;
  bottom_->setSpacing(0);
  column->addLayout(bottom_);
  column->addStretch(1);

  const auto& h = scope_.holders();
  // The emitted state is ignored, as rebuild() reads the current state of the holders itself. One
  // generic callback therefore fits the different state types.
  auto again = [this](const auto&) { rebuild(); };
  if (h.activation) subscriptions_.push_back(h.activation->stream(again));
  if (h.startupSafety) subscriptions_.push_back(h.startupSafety->stream(again));
  if (h.secureSignOut) subscriptions_.push_back(h.secureSignOut->stream(again));
  if (h.device) subscriptions_.push_back(h.device->stream(again));
  if (h.locale)
    subscriptions_.push_back(h.locale->stream([this](const LocaleState&) { rebuild(); }));
  if (inputs_.lifecycle) subscriptions_.push_back(inputs_.lifecycle->stream(again));
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { rebuild(); });
  rebuild();
  // The entry work, once per screen: restore and probe the update state, then keep its status
  // fresh while this screen is in front.
  if (inputs_.appUpdates) {
    (void)inputs_.appUpdates->checkOnSettingsEntry();
    scheduleStatusRefresh();
  }
}

// The flag turns false before the members are destroyed, so a refresh callback that runs from then
// on stops before it uses the view.
SettingsContent::~SettingsContent() { *alive_ = false; }

// The section depends on the update holder: without it neither the version row nor the legal links
// are made. The update row and the legal card follow changes by themselves, so rebuild() only sets
// the section label.
void SettingsContent::buildAbout(QWidget* page) {
  if (!inputs_.appUpdates) return;
  auto* section = new QWidget(page);
  section->setObjectName(QStringLiteral("settings-about-section"));
  auto* l = new QVBoxLayout(section);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  aboutLabel_ = sectionLabel(QString(), section);
  l->addWidget(aboutLabel_);
  l->addWidget(
      settingsStyleCard(new SettingsAppUpdateRow(scope_, *inputs_.appUpdates), QString(), section));
  auto* legal = new LegalLinksCard(scope_, inputs_.legalLinks, inputs_.openLegalDocument, section);
  l->addSpacing(4);
  l->addWidget(legal);
  // The cast relies on the constructor having given the page a QVBoxLayout before calling this.
  static_cast<QVBoxLayout*>(page->layout())->addWidget(section);
}

void SettingsContent::buildSupport(QWidget* page) {
  if (!inputs_.connectionCheckTile && !inputs_.diagnosticsExportTile) return;
  auto* section = new QWidget(page);
  section->setObjectName(QStringLiteral("settings-support-section"));
  auto* l = new QVBoxLayout(section);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  supportLabel_ = sectionLabel(QString(), section);
  l->addWidget(supportLabel_);
  auto* card = new QWidget;
  auto* rows = new QVBoxLayout(card);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  auto slot = [&](const char* key) {
    // Puts a divider before a slot unless it is the first, so one tile gives none and two tiles
    // give one between them.
    if (rows->count() > 0) rows->addWidget(makeDivider(card));
    auto* box = new QWidget(card);
    box->setObjectName(QString::fromLatin1(key));
    auto* sl = new QVBoxLayout(box);
    sl->setContentsMargins(0, 0, 0, 0);
    rows->addWidget(box);
    return box;
  };
  if (inputs_.connectionCheckTile) {
    QWidget* box = slot("settings-diagnostics-check-slot");
    // A tile builder may return null; the named slot then stays in the card without content.
    if (QWidget* tile = inputs_.connectionCheckTile(box)) box->layout()->addWidget(tile);
  }
  if (inputs_.diagnosticsExportTile) {
    QWidget* box = slot("settings-diagnostics-export-slot");
    view::AccountHolder* account = inputs_.account;
    // Captures the account pointer and not the view, so the tile may call it without depending on
    // this object. A missing account makes it do nothing.
    auto snapshot = [account] {
      if (account) account->recordBilling(QStringLiteral("snapshot"));
    };
    if (QWidget* tile = inputs_.diagnosticsExportTile(box, snapshot))
      box->layout()->addWidget(tile);
  }
  l->addWidget(settingsStyleCard(card, QStringLiteral("settings-support-card"), section));
  static_cast<QVBoxLayout*>(page->layout())->addWidget(section);
}

// Works as a chain of single delays: each one that fires refreshes if allowed and then arms the
// next. The chain ends when the view is gone or a delay fails. It is started only when there is an
// update holder, so the callback uses that pointer without a test.
void SettingsContent::scheduleStatusRefresh() {
  std::weak_ptr<bool> alive = alive_;
  scope_.scheduler().delay(kStatusRefresh).then([this, alive](const Future<void>& done) {
    const auto self = alive.lock();
    if (!self || !*self || done.hasFailure()) return;
    // A sheet above this screen pauses the refresh; the timer keeps running.
    if (onTopRoute()) (void)inputs_.appUpdates->refreshStatus();
    scheduleStatusRefresh();
  });
}

// Walks up from this view to the sheet that contains it, which must then be the top one. A view in
// no open sheet is an embedded page and counts as in front only while no sheet is open. Without a
// sheet host nothing can cover it.
bool SettingsContent::onTopRoute() const {
  SheetHost* host = scope_.sheetHost();
  if (!host) return true;
  for (const QWidget* w = this; w; w = w->parentWidget()) {
    if (host->isOpen(w)) return host->isTop(w);
  }
  return host->depth() == 0;
}

RoutingManagementAccess SettingsContent::routingAccess() const {
  const auto& h = scope_.holders();
  return routingManagementAccess(h.activation != nullptr,
                                 h.activation && h.activation->state().signedIn);
}

// The bottom sheet sets inlineRouting_ to show routing inside itself; otherwise a separate sheet
// opens. The catalogue and tunnel holder are checked first, the same condition under which
// rebuild() makes the row.
void SettingsContent::openRouting() {
  view::TunnelControlHolder* tunnel = scope_.holders().tunnelControl;
  if (!inputs_.routingCatalog || !tunnel) return;
  if (inlineRouting_) {
    inlineRouting_();
    return;
  }
  (void)showRoutingManagementSheet(scope_, inputs_.routingCatalog, *tunnel, routingAccess());
}

// The order of the tests matters. Startup that is not ready or a blocking sign-out gives loading
// even while the session still says signed in. A busy activation counts as loading only when
// signed out, so a signed-in user with a busy activation keeps the signed-in row. A failed restore
// is reported only when nothing is loading and nobody is signed in.
SettingsAccountStatus SettingsContent::accountStatus() const {
  const auto& h = scope_.holders();
  if (!h.activation) return SettingsAccountStatus::signedOut;
  const view::ActivationState a = h.activation->state();
  if ((h.startupSafety && h.startupSafety->state().status != view::StartupSafetyStatus::ready) ||
      (h.secureSignOut && h.secureSignOut->state().isBlocking()) || (!a.signedIn && a.busy)) {
    return SettingsAccountStatus::loading;
  }
  if (a.signedIn) return SettingsAccountStatus::signedIn;
  if (a.restoreSessionFailed) return SettingsAccountStatus::restoreFailed;
  return SettingsAccountStatus::signedOut;
}

void SettingsContent::rebuild() {
  // Keeps the keyboard focus on the control that had it when the rows are made again.
  const FocusKeeper keeper(this);
  for (QVBoxLayout* part : {top_, bottom_}) {
    // takeAt() hands over the layout item, which must be deleted here; that does not delete its
    // widget. Spacing items have no widget.
    while (QLayoutItem* item = part->takeAt(0)) {
      if (QWidget* widget = item->widget()) {
        // A click on one of these rows can lead to this rebuild, for example by choosing a
        // language. The old row is therefore hidden at once but deleted later, when its signal
        // handler has returned.
        widget->hide();
        widget->deleteLater();
      }
      delete item;
    }
  }
  const AppLocalizations c = scope_.appStrings();
  QWidget* page = top_->parentWidget();
  const auto& h = scope_.holders();
  // The about and support sections outlive a rebuild, so only their labels are set again. The
  // pointers are null when a section was not built.
  if (aboutLabel_) aboutLabel_->setText(c.pick(InlineText::aboutUpdates));
  if (supportLabel_) supportLabel_->setText(c.pick(InlineText::support));

  // Account.
  auto* accountBox = new QWidget(page);
  auto* account = new QVBoxLayout(accountBox);
  account->setContentsMargins(0, 0, 0, 0);
  account->setSpacing(8);
  account->addWidget(sectionLabel(destinationText(ProductSection::account, c), page));
  // Read once and used again for the sign-out button, so the account row and that button agree
  // within one rebuild.
  const SettingsAccountStatus status = accountStatus();
  QWidget* accountRow = nullptr;
  switch (status) {
    case SettingsAccountStatus::loading:
      accountRow =
          settingsRow(QStringLiteral("settings-account-row"),
                      c.pick(InlineText::preparingYourAccount), QString(), new Spinner(18), page);
      break;
    case SettingsAccountStatus::signedOut:
    case SettingsAccountStatus::signedIn: {
      const bool in = status == SettingsAccountStatus::signedIn;
      // The e-mail callback is optional and may return nothing; a signed-in account then shows the
      // general signed-in text as its title.
      std::optional<QString> email = inputs_.accountEmail ? inputs_.accountEmail() : std::nullopt;
      QPushButton* row = tapRow(
          QStringLiteral("settings-account-row"),
          in ? email.value_or(c.pick(InlineText::signedInAccount))
             : c.pick(InlineText::notSignedIn),
          in ? c.pick(InlineText::signedIn) : c.pick(InlineText::signInToManageYourSubscription),
          chevron(nullptr), page);
      connect(row, &QPushButton::clicked, this, [this] { openAccount(); });
      accountRow = row;
      break;
    }
    case SettingsAccountStatus::restoreFailed: {
      auto* refresh = new QLabel;
      refresh->setPixmap(
          QIcon(QStringLiteral(":/nuvrel/activation/refresh.svg")).pixmap(QSize(20, 20)));
      QPushButton* row = tapRow(QStringLiteral("settings-account-row"),
                                c.pick(InlineText::unableToRestoreYourSession),
                                c.ui(MessageId::tryAgain), refresh, page);
      connect(row, &QPushButton::clicked, this, [this] {
        if (inputs_.restoreSession) inputs_.restoreSession();
      });
      accountRow = row;
      break;
    }
  }
  account->addWidget(settingsStyleCard(accountRow, QString(), page));
  top_->addWidget(accountBox);

  // General: the rows whose holders are in scope.
  std::vector<QWidget*> general;
  if (h.locale) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("settings-language-row"));
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(16, 12, 16, 12);
    l->setSpacing(8);
    l->addWidget(new QLabel(c.pick(InlineText::languageLabel), box));
    auto* segments = new SegmentedControl(box);
    segments->setObjectName(QStringLiteral("settings-language-segments"));
    const std::pair<AppLocale, const char*> options[] = {
        {AppLocale::traditionalChinese, "settings-language-zh-hant"},
        {AppLocale::simplifiedChinese, "settings-language-zh-hans"},
        {AppLocale::english, "settings-language-en"}};
    const LocaleState locale = h.locale->state();
    int index = 0;
    std::vector<QPushButton*> sized;
    for (const auto& [value, key] : options) {
      QPushButton* segment = segments->addSegment(QString::fromLatin1(key), ownName(value));
      sized.push_back(segment);
      segment->setMinimumHeight(36);
      if (value == locale.locale) segments->setSelected(index);
      // The click comes long after this loop, so the handler keeps its own copies of the cubit
      // pointer and the locale.
      LocaleCubit* cubit = h.locale;
      const AppLocale chosen = value;
      connect(segment, &QPushButton::clicked, this, [cubit, chosen] { cubit->select(chosen); });
      ++index;
    }
    // No pointer is kept because the box owns the sizer. The box already has the layout whose
    // margins the sizer reads.
    new LanguageSegmentSizer(box, std::move(sized));
    l->addWidget(segments, 0, Qt::AlignLeft);
    if (locale.notice == LocaleNotice::saveFailed) {
      QLabel* notice = errorLine(QStringLiteral("settings-language-notice"), box);
      notice->setText(c.pick(InlineText::languageSaveFailedSettings));
      l->addWidget(notice);
    }
    general.push_back(box);
  }
  if (inputs_.lifecycle) {
    const view::LifecycleState life = inputs_.lifecycle->state();
    auto* toggle = new ToggleSwitch;
    toggle->setFixedSize(toggle->sizeHint());
    toggle->setObjectName(QStringLiteral("settings-status-bar-traffic"));
    toggle->setCheckable(true);
    // Set before the toggled signal is connected, so showing the stored value does not write it
    // back to the holder.
    toggle->setChecked(life.statusBarTraffic);
    // Locked until the stored value is loaded and while a save is running, so a choice cannot be
    // made against an unknown value or overlap another save.
    toggle->setEnabled(life.loaded && !life.saving);
    toggle->setAccessibleName(c.pick(InlineText::showLiveTraffic));
    view::LifecycleHolder* lifecycle = inputs_.lifecycle;
    connect(toggle, &ToggleSwitch::toggled, this,
            [lifecycle](bool value) { lifecycle->setStatusBarTraffic(value); });
    auto* box = new QWidget;
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(settingsRow(QStringLiteral("settings-status-bar-traffic-row"),
                             c.pick(InlineText::showLiveTraffic),
                             c.pick(InlineText::showUploadAndDownloadRatesBeside), toggle, box));
    if (life.errorMessageId) {
      QLabel* error = errorLine(QStringLiteral("settings-status-bar-traffic-error"), box);
      error->setText(c.ui(*life.errorMessageId));
      error->setContentsMargins(16, 0, 16, 12);
      // The error is also tied to the switch, so a screen reader can give it together with the
      // control it concerns.
      toggle->setAccessibleDescription(error->text());
      l->addWidget(error);
    }
    general.push_back(box);
  }
  if (inputs_.routingCatalog && h.tunnelControl) {
    QPushButton* row =
        tapRow(QStringLiteral("settings-routing-row"), c.ui(MessageId::manageWebsitesApps),
               QString(), chevron(nullptr), page);
    connect(row, &QPushButton::clicked, this, [this] { openRouting(); });
    general.push_back(row);
  }
  // With no rows there is no heading and no card. Otherwise dividers go between the rows, so three
  // rows get two.
  if (!general.empty()) {
    auto* sectionBox = new QWidget(page);
    auto* section = new QVBoxLayout(sectionBox);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(8);
    section->addWidget(sectionLabel(c.pick(InlineText::general), page));
    auto* card = new QWidget;
    auto* l = new QVBoxLayout(card);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    for (std::size_t i = 0; i < general.size(); ++i) {
      if (i > 0) l->addWidget(makeDivider(card));
      l->addWidget(general[i]);
    }
    section->addWidget(settingsStyleCard(card, QStringLiteral("settings-general-card"), page));
    top_->addWidget(sectionBox);
  }
  if (h.secureSignOut && status == SettingsAccountStatus::signedIn) {
    // The bottom part has no spacing of its own: the page column's 20 plus these 2 make the 22.
    bottom_->addSpacing(2);  // 22 below the section before
    QPushButton* out = makeButton(ButtonVariant::text, QStringLiteral("settings-sign-out"), page);
    out->setProperty("tone", QStringLiteral("error"));
    out->setIcon(themedIcon(IconName::logout, appleLightTheme().error));
    out->setText(c.ui(MessageId::signOut));
    // A blocking sign-out already gives the loading status, which leaves this button out, so in
    // practice it is a loading device that disables it here.
    out->setEnabled(!signOutBlocked());
    connect(out, &QPushButton::clicked, this, [this] { signOut(); });
    bottom_->addWidget(out, 0, Qt::AlignHCenter);
  }
  // The rows made again join the Tab chain in their places, top to bottom.
  orderTabsVisually(this);
}

// The width is capped first, then 4 is taken off and the rest split in three, rounding down. A row
// width of 300 gives 296 / 3, so 98 for each segment, with 2 left over.
int languageSegmentWidth(int rowWidth) {
  return (std::min(rowWidth, kLanguageRowMaxWidth) - 4) / 3;
}

// A missing holder does not block. rebuild() uses this for the button, and signOut() asks again
// before the dialog opens and after it is confirmed.
bool SettingsContent::signOutBlocked() const {
  const auto& h = scope_.holders();
  return (h.secureSignOut && h.secureSignOut->state().isBlocking()) ||
         (h.device && h.device->state().isLoading);
}

// Closes the nearest enclosing widget that the host has open. An embedded view, a missing host or
// no such widget leaves everything as it is, so callers can use it in both settings.
void SettingsContent::closeSheet() {
  if (embedded_) return;
  if (SheetHost* host = scope_.sheetHost()) {
    for (QWidget* w = this; w; w = w->parentWidget()) {
      if (host->isOpen(w)) {
        host->close(w);
        return;
      }
    }
  }
}

void SettingsContent::openAccount() {
  // Decided before the sheet closes, as the members of this view may not be usable afterwards. The
  // scope is taken into a local for the same reason.
  const bool signedIn = accountStatus() == SettingsAccountStatus::signedIn;
  ViewScope& scope = scope_;
  closeSheet();
  if (signedIn) {
    if (ProductShellCubit* shell = scope.holders().productShell)
      shell->select(ProductSection::account);
    return;
  }
  // The login request is queued, so it runs after this click and the closing of the sheet. The
  // scope could be destroyed before its turn; the guard is tested before the reference is used.
  QPointer<QObject> guard(&scope);
  scope.scheduler().enqueue([guard, &scope] {
    if (guard && scope.loginRequester()) scope.loginRequester()(ProductLoginPurpose::account);
  });
}

// Asks for confirmation and then starts the sign-out. The dialog needs a sheet host, so without
// one nothing happens.
void SettingsContent::signOut() {
  SheetHost* host = scope_.sheetHost();
  if (!host || signOutBlocked()) return;
  const AppLocalizations c = scope_.appStrings();
  auto* dialog = new ConfirmDialog(
      *host, {c.ui(MessageId::confirmSignOutTitle), c.ui(MessageId::confirmSignOutBody),
              c.ui(MessageId::cancel), c.ui(MessageId::signOut), true});
  dialog->open();
  QPointer<SettingsContent> self(this);
  // Taken before the sheet closes: the sign-out runs after this view has gone.
  auto start = inputs_.startSecureSignOut;
  dialog->result().then([self, start](const Future<std::optional<bool>>& done) {
    // The answer is an optional, so this one comparison stops both a refusal and a dialog closed
    // without an answer.
    if (!self || done.hasFailure() || done.get() != true) return;
    // The state may have changed while the dialog was open.
    if (self->signOutBlocked()) return;
    // The view is not used after this call; start is a copy held by the callback. In an embedded
    // view nothing closes and the sign-out simply starts.
    self->closeSheet();
    if (start) start();
  });
}

// Keeps a copy of the inputs besides the one given to the content, because showRouting() needs the
// routing catalogue later. The content is made as not embedded, which lets its actions close this
// sheet.
SettingsBottomSheet::SettingsBottomSheet(ViewScope& scope, SettingsInputs inputs, QWidget* parent)
    : QWidget(parent), scope_(scope), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("settings-bottom-sheet"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  content_ = new SettingsContent(scope_, inputs_, false);
  content_->setInlineRouting([this] { showRouting(); });
  ProductSheetFrameOptions options;
  options.title = scope_.appStrings().ui(MessageId::settings);
  options.closeKey = QStringLiteral("close-settings-sheet");
  settingsFrame_ = new ProductSheetFrame(scope_, std::move(options), content_);
  // The frame is the context object, so the connection ends with it. The content translates
  // itself; only the frame's title needs this.
  connect(&scope_, &ViewScope::catalogueChanged, settingsFrame_,
          [this] { settingsFrame_->setTitle(scope_.appStrings().ui(MessageId::settings)); });
  stack_->addWidget(settingsFrame_);
}

int SettingsBottomSheet::sheetHeight(int available) const {
  return ProductSheetFrame::heightFor(available);
}

// Builds the routing screen on demand and puts it over the settings in the same sheet. A second
// call while one is open does nothing. The access level is taken once, when the screen is made.
void SettingsBottomSheet::showRouting() {
  view::TunnelControlHolder* tunnel = scope_.holders().tunnelControl;
  if (routing_ || !inputs_.routingCatalog || !tunnel) return;
  auto* sheet = new RoutingManagementSheet(
      scope_, *inputs_.routingCatalog, *tunnel, content_->routingAccess(),
      RoutingManagementHeaderAction::back, [this] { hideRouting(); });
  ProductSheetFrameOptions options;
  options.title = scope_.appStrings().ui(MessageId::manageWebsitesApps);
  options.header = false;
  options.closeKey = QStringLiteral("close-settings-sheet");
  // routingSheet_ and routing_ are set and cleared together: allowDismiss() tests the first and
  // hideRouting() the second.
  routingSheet_ = sheet;
  routing_ = new ProductSheetFrame(scope_, std::move(options), sheet);
  routing_->setObjectName(QStringLiteral("settings-routing-frame"));
  stack_->addWidget(routing_);
  stack_->setCurrentWidget(routing_);
  // The settings row that was pressed is now on a hidden page, so the focus moves to the back
  // button for keyboard users.
  if (auto* back = routing_->findChild<QWidget*>(QStringLiteral("settings-back"))) {
    back->setFocus(Qt::OtherFocusReason);
  }
}

// Permits the dismissal directly only when no routing screen is open. Otherwise it returns false
// even if closing is agreed, because hideRouting() then closes the sheet itself.
bool SettingsBottomSheet::allowDismiss() {
  if (!routingSheet_) return true;
  // The routing sheet decides: it finishes at once when nothing is lost, asks about a dirty
  // draft, and ignores the request while it saves. Finishing comes back through hideRouting().
  dismissing_ = true;
  Future<bool> closed = routingSheet_->requestClose();
  if (closed.isReady()) {
    // The flag is reset only when the close did not happen. After an agreed close the sheet may
    // already be on its way out, so no member is touched.
    if (closed.hasFailure() || !closed.get()) dismissing_ = false;
    return false;
  }
  // The user's answer may come after the sheet is gone, hence the guarded pointer. Resetting the
  // flag after a refusal matters: otherwise a later press on back would close the whole sheet
  // instead of returning to the settings.
  QPointer<SettingsBottomSheet> self(this);
  closed.then([self](const Future<bool>& done) {
    if (self && (done.hasFailure() || !done.get())) self->dismissing_ = false;
  });
  return false;
}

// Ends the routing screen in one of two ways: during a dismissal the whole sheet closes, otherwise
// the settings page comes back.
void SettingsBottomSheet::hideRouting() {
  if (!routing_) return;
  if (dismissing_) {
    if (SheetHost* host = scope_.sheetHost()) host->close(this);
    return;
  }
  // Called from inside the routing sheet: it goes once its call has returned.
  stack_->setCurrentWidget(settingsFrame_);
  stack_->removeWidget(routing_);
  routing_->hide();
  routing_->deleteLater();
  // Clearing both pointers lets showRouting() open a new screen and lets allowDismiss() permit a
  // dismissal again.
  routing_ = nullptr;
  routingSheet_ = nullptr;
  // The row is looked up by name because rebuild() may have replaced it while the routing screen
  // was open. If it is no longer there, the focus is left alone.
  if (auto* row = content_->findChild<QWidget*>(QStringLiteral("settings-routing-row"))) {
    row->setFocus(Qt::OtherFocusReason);
  }
}

// Without a sheet host nothing is shown or recorded. The close is recorded whatever the result of
// the sheet, and the callback keeps the account pointer, so the account holder must outlive the
// sheet.
void showSettingsBottomSheet(ViewScope& scope, const SettingsInputs& inputs) {
  SheetHost* host = scope.sheetHost();
  if (!host) return;
  view::AccountHolder* account = inputs.account;
  if (account) account->recordBilling(QStringLiteral("settingsOpened"));
  host->present(new SettingsBottomSheet(scope, inputs)).then([account](const Future<QVariant>&) {
    if (account) account->recordBilling(QStringLiteral("settingsClosed"));
  });
}

}  // namespace nuvrel::app

/*
 * Edits a draft set of pack ids and passes it to the catalog holder only on save, while the tunnel
 * holder decides whether editing is allowed. News from either holder ends in refresh(), which
 * gives the draft to the card and updates the footer; card clicks return through a callback that
 * changes the draft and refreshes again. The header button, Escape, a header drag and a tap
 * outside all go through requestClose(), which asks first when the draft is dirty and leads to
 * finish(). The flags saving_, confirming_ and finishing_ keep these paths from overlapping, and
 * alive_ tells late callbacks whether the sheet still exists.
 */
#include "client/presentation/routing/routing_management_sheet.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {
namespace {

// The standalone frame: 97 % of the available height, at most 960. A tap outside goes through
// the sheet's own close request, which asks before a dirty draft is lost.
class StandaloneRoutingSheetFrame final : public QWidget, public SheetContent {
 public:
  // Adding the sheet to the layout makes it a child of this frame, so the frame owns it and sheet_
  // stays valid while the frame is in use.
  explicit StandaloneRoutingSheetFrame(RoutingManagementSheet* sheet) : sheet_(sheet) {
    setObjectName(QStringLiteral("routing-management-frame"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sheet);
  }
  int sheetHeight(int available) const override {
    // An available height of 800 gives 776; from 990 upwards the limit of 960 applies.
    return std::min(960, static_cast<int>(available * 0.97));
  }
  bool allowDismiss() override {
    (void)sheet_->requestClose();
    // Refuses even when nothing has changed: requestClose() has then already arranged the closing
    // through finish(). Returning true would let the host close the sheet while the question is
    // still open.
    return false;
  }

 private:
  RoutingManagementSheet* sheet_;
};

}  // namespace

RoutingManagementSheet::RoutingManagementSheet(ViewScope& scope, RoutingCatalogSheetHolder& catalog,
                                               view::TunnelControlHolder& tunnel,
                                               RoutingManagementAccess access,
                                               RoutingManagementHeaderAction header,
                                               std::function<void()> closeAction, QWidget* parent)
    : QWidget(parent),
      scope_(scope),
      catalog_(catalog),
      tunnel_(tunnel),
      access_(access),
      header_(header),
      closeAction_(std::move(closeAction)) {
  setObjectName(QStringLiteral("routing-management-sheet"));
  setAttribute(Qt::WA_StyledBackground);
  const Theme theme = appleLightTheme();
  const AppLocalizations catalogue = scope_.appStrings();
  auto* surface = new QWidget(this);
  surface->setObjectName(QStringLiteral("routing-management-surface"));
  surface->setAttribute(Qt::WA_StyledBackground);
  surface->setStyleSheet(QStringLiteral("QWidget#routing-management-surface { background: %1;"
                                        " border-top-left-radius: 28px;"
                                        " border-top-right-radius: 28px; }")
                             .arg(cssColor(theme.sidebar)));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(surface);
  auto* column = new QVBoxLayout(surface);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(0);

  headerBar_ = new QWidget(surface);
  headerBar_->setObjectName(QStringLiteral("routing-sheet-dismiss-header"));
  headerBar_->installEventFilter(this);
  auto* headerColumn = new QVBoxLayout(headerBar_);
  headerColumn->setContentsMargins(16, 0, 16, 8);
  headerColumn->setSpacing(6);
  auto* row = new QHBoxLayout;
  auto* title = new HeadingLabel(QStringLiteral("sheetTitle"), headerBar_);
  title->setHeading(catalogue.ui(MessageId::manageWebsitesApps));
  // Only this form has a drag handle, in keeping with dragHeader(), which closes only in this
  // form. Whichever button is made is stored in headerButtonTool_, so that refresh() can disable
  // it during a save.
  if (header_ == RoutingManagementHeaderAction::close) {
    auto* handle = new QWidget(headerBar_);
    handle->setObjectName(QStringLiteral("routing-sheet-drag-handle"));
    handle->setFixedSize(36, 5);
    handle->setStyleSheet(QStringLiteral("background: #C8CCD3; border-radius: 2px;"));
    headerColumn->addWidget(handle, 0, Qt::AlignHCenter);
    auto* close =
        makeIconButton(IconName::close, QStringLiteral("close-routing-sheet"), headerBar_);
    close->setToolTip(catalogue.pick(InlineText::close));
    close->setAccessibleName(close->toolTip());
    connect(close, &QToolButton::clicked, this, [this] { requestClose(); });
    row->addWidget(title, 1);
    row->addWidget(close);
    headerButtonTool_ = close;
  } else {
    auto* back = makeIconButton(
        IconName::back,
        closeAction_ ? QStringLiteral("settings-back") : QStringLiteral("back-routing-sheet"),
        headerBar_);
    back->setToolTip(catalogue.pick(InlineText::back));
    back->setAccessibleName(back->toolTip());
    connect(back, &QToolButton::clicked, this, [this] { requestClose(); });
    row->addWidget(back);
    row->addWidget(title, 1);
    headerButtonTool_ = back;
  }
  headerColumn->addLayout(row);
  column->addWidget(headerBar_);

  auto* scroll = new QScrollArea(surface);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setObjectName(QStringLiteral("routing-sheet-grouped-body"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  // The locale name is rewritten with hyphens before parsing, so a name such as zh_TW is parsed as
  // zh-TW.
  const LocaleTag tag = LocaleTag::parse(QString(catalogue.localeName()).replace('_', '-'));
  card_ = new RoutingCatalogCard(catalogue, RoutingCatalogLabels(tag),
                                 [this](const QString& packId, bool selected) {
                                   // Permission is checked again at the moment of the click,
                                   // because the card only knows what the last refresh told it.
                                   // The refresh at the end is what makes the change visible,
                                   // since the card has already put the clicked control back.
                                   if (!editableNow()) return;
                                   if (selected) {
                                     draft_.insert(packId);
                                   } else {
                                     draft_.remove(packId);
                                   }
                                   refresh();
                                 });
  card_->setMaximumWidth(1180);
  card_->setContentsMargins(16, 4, 16, 16);
  scroll->setWidget(card_);
  column->addWidget(scroll, 1);

  footer_ = new QWidget(surface);
  footer_->setObjectName(QStringLiteral("routing-sheet-footer"));
  footerText_ = new QLabel(footer_);
  footerText_->setWordWrap(true);
  footerText_->setProperty("role", QStringLiteral("muted"));
  reload_ = makeButton(ButtonVariant::outlined, QStringLiteral("reload-website-list"), footer_);
  reload_->setText(RoutingCatalogLabels(tag).reload());
  save_ = makeButton(ButtonVariant::filled, QStringLiteral("save-routing-sheet"), footer_);
  save_->setText(catalogue.ui(MessageId::saveWebsiteChoices));
  save_->setVisible(access_ == RoutingManagementAccess::editLocal);
  connect(reload_, &QPushButton::clicked, this, [this] { catalog_.load(); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  column->addWidget(footer_);

  // Subscribed only once the widgets exist, because both callbacks reach refresh(), which uses the
  // card, the footer and the header button. Catalog news may also replace the draft; tunnel news
  // only changes what is allowed.
  subscriptions_.push_back(catalog_.stream([this](const auto&) { onState(); }));
  subscriptions_.push_back(tunnel_.stream([this](const auto&) { refresh(); }));
  // The draft starts from the ids the catalog holds now, and the last call draws that without
  // waiting for the load. Later catalog states arrive through the subscription, where onState()
  // takes a new draft if the user has not edited this one.
  reset();
  catalog_.load();
  refresh();
}

// Callbacks of a save or a question hold a weak pointer to this flag. Its value is cleared too,
// because a callback that has locked the pointer keeps the flag alive after the sheet is gone.
RoutingManagementSheet::~RoutingManagementSheet() { *alive_ = false; }

// Browse-only access starts from an empty set, so the catalog's enabled packs are not shown as
// selected. Both sets are replaced together, so the new draft starts out without changes.
void RoutingManagementSheet::reset() {
  draft_ = access_ == RoutingManagementAccess::browseOnly ? QSet<QString>{}
                                                          : catalog_.state().enabledPackIds;
  initial_ = draft_;
}

void RoutingManagementSheet::onState() {
  // Edits not yet saved, and a draft that is being saved, survive news from the catalog. If the
  // user has added a pack and the list then reloads, the addition stays in the draft.
  if (!dirty() && !saving_) reset();
  refresh();
}

// Covers access, tunnel and a running save. The catalog's own canEdit and isBusy are left to the
// card, which combines them with this result in its rebuild().
bool RoutingManagementSheet::editableNow() const {
  const view::TunnelControlState state = tunnel_.state();
  return access_ == RoutingManagementAccess::editLocal &&
         state.status == TunnelStatus::disconnected && !state.isBusy && !saving_;
}

void RoutingManagementSheet::refresh() {
  const RoutingCatalogSheetState state = catalog_.state();
  const view::TunnelControlState tunnel = tunnel_.state();
  const AppLocalizations catalogue = scope_.appStrings();
  // Unlike editableNow(), this leaves out saving_, so the footer does not tell the user to
  // disconnect merely because a save is running.
  const bool idle = tunnel.status == TunnelStatus::disconnected && !tunnel.isBusy;
  card_->present(state.card, draft_, editableNow(), access_ == RoutingManagementAccess::browseOnly);
  if (access_ == RoutingManagementAccess::browseOnly) {
    footerText_->setText(catalogue.pick(InlineText::signInToChangeWebsiteChoices));
  } else {
    footerText_->setText(
        catalogue.ui(idle ? MessageId::appliesNextConnection : MessageId::disconnectBeforeChoices));
  }
  reload_->setVisible(state.card.loadFailed);
  // Reloading waits until the draft has no unsaved changes and no load or save is running.
  reload_->setEnabled(!state.card.isBusy && !saving_ && !dirty());
  // An unchanged draft can be saved as well; a successful save then simply closes the sheet.
  save_->setEnabled(idle && state.card.canEdit && !saving_);
  headerButtonTool_->setEnabled(!saving_);
  layoutFooter();
  // The list comes before the footer's buttons, however late its rows were made.
  orderTabsVisually(this);
}

// The limit grows with the text: at a text scale of 2 the footer must be twice as wide before text
// and buttons share a line.
bool RoutingManagementSheet::footerOnOneLine() const {
  return footer_->width() >= static_cast<int>(kFooterWrapWidth * scope_.textScale());
}

void RoutingManagementSheet::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutFooter();
}

void RoutingManagementSheet::layoutFooter() {
  const bool oneLine = footerOnOneLine();
  // The property remembers the arrangement in use, so resizing within the same one costs nothing.
  // On the first call there is no layout yet, and one is built.
  if (footer_->layout() && footer_->property("oneLine").isValid() &&
      footer_->property("oneLine").toBool() == oneLine) {
    return;
  }
  // A widget accepts a new layout only when it has none, so the old one must go first. Deleting it
  // also removes the nested button row but not the label and buttons, which belong to footer_ and
  // are placed again below.
  delete footer_->layout();
  footer_->setProperty("oneLine", oneLine);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  buttons->addWidget(reload_);
  buttons->addWidget(save_);
  if (oneLine) {
    auto* line = new QHBoxLayout(footer_);
    line->setContentsMargins(16, 10, 16, 16);
    line->setSpacing(8);
    line->addWidget(footerText_, 1);
    line->addLayout(buttons);
  } else {
    auto* lines = new QVBoxLayout(footer_);
    lines->setContentsMargins(16, 10, 16, 16);
    lines->setSpacing(8);
    footerText_->setAlignment(Qt::AlignRight);
    lines->addWidget(footerText_);
    lines->addLayout(buttons);
  }
}

// Repeats the conditions that refresh() uses for the button, read afresh from the holders, and
// does nothing if one no longer holds.
void RoutingManagementSheet::save() {
  if (access_ == RoutingManagementAccess::browseOnly || saving_) return;
  const view::TunnelControlState tunnel = tunnel_.state();
  if (!catalog_.state().card.canEdit || tunnel.status != TunnelStatus::disconnected ||
      tunnel.isBusy) {
    return;
  }
  // Set before the refresh so that it disables the controls. From here until the result arrives
  // the draft cannot change: card edits are refused and onState() does not reset it.
  saving_ = true;
  refresh();
  std::weak_ptr<bool> alive = alive_;
  catalog_.save(draft_).then([this, alive](const Future<bool>& done) {
    const auto sheet = alive.lock();
    if (!sheet || !*sheet) return;
    saving_ = false;
    // The failure test comes first, so result() is read only from a future that succeeded. A
    // failure and a result of false are treated alike: the draft stays and the controls are
    // enabled again for another try.
    const bool saved = !done.hasFailure() && done.result();
    if (saved) {
      initial_ = draft_;
      finish();
    } else {
      refresh();
    }
  });
}

// The future gives true when the sheet goes on to close and false when it stays. Requests during a
// save, an open question or a closing already under way get false at once, so a second Escape
// cannot open a second question.
Future<bool> RoutingManagementSheet::requestClose() {
  if (saving_ || confirming_ || finishing_) return Future<bool>::ready(false);
  if (!dirty()) {
    finish();
    return Future<bool>::ready(true);
  }
  SheetHost* host = scope_.sheetHost();
  // Without a host the question cannot be asked, so the sheet stays open and the draft is kept.
  if (!host) return Future<bool>::ready(false);
  const AppLocalizations catalogue = scope_.appStrings();
  confirming_ = true;
  auto* question = new ConfirmDialog(*host, {catalogue.ui(MessageId::discardRoutingChanges),
                                             QString(), catalogue.ui(MessageId::keepEditing),
                                             catalogue.ui(MessageId::discardChanges), false});
  question->setObjectName(QStringLiteral("discard-routing-changes"));
  question->open();
  auto answer = std::make_shared<Completer<bool>>();
  std::weak_ptr<bool> alive = alive_;
  question->result().then([this, alive, answer](const Future<std::optional<bool>>& done) {
    const auto sheet = alive.lock();
    // Only an explicit yes discards the draft; a failed future or a question closed without an
    // answer counts as keep editing.
    const bool discard = !done.hasFailure() && done.result().value_or(false);
    if (sheet && *sheet) {
      confirming_ = false;
      if (discard) finish();
    }
    // Completed even if the sheet has gone, then with false, so that whoever waits on the future
    // is not left hanging.
    answer->complete(discard && sheet && *sheet);
  });
  return answer->future();
}

void RoutingManagementSheet::finish() {
  if (finishing_) return;
  finishing_ = true;
  Q_EMIT finished();
  // With a close action, leaving is up to whoever supplied it, and the host is not asked to close
  // anything.
  if (closeAction_) {
    closeAction_();
    return;
  }
  QPointer<RoutingManagementSheet> self = this;
  QPointer<SheetHost> host = scope_.sheetHost();
  // Waits for the next turn of the event loop, because finish() can run inside the host's own
  // dismiss request or a click on a button in this sheet. The timer is tied to the sheet and does
  // not fire once it is destroyed.
  QTimer::singleShot(0, this, [self, host] {
    if (!self || !host) return;
    // The host may know an enclosing widget instead of the sheet. For the standalone form it was
    // given the frame, so the search fails on the sheet and succeeds on its parent.
    for (QWidget* widget = self; widget; widget = widget->parentWidget()) {
      if (host->isOpen(widget)) {
        host->close(widget);
        return;
      }
    }
  });
}

void RoutingManagementSheet::dragHeader(int dy) {
  // The distance never drops below zero: moving 30 down and then 50 up leaves 0, so a further 10
  // down counts as 10. It is cleared before the close request, so the same drag has to cover the
  // full distance again before asking anew.
  drag_ = std::max(0, drag_ + dy);
  if (header_ == RoutingManagementHeaderAction::close && drag_ > kDragToClose) {
    drag_ = 0;
    requestClose();
  }
}

void RoutingManagementSheet::endDrag() {
  drag_ = 0;
  // A value of -1 means that no drag is running; mouse moves are ignored until the next press.
  dragStartY_ = -1;
}

// Escape goes through the sheet's own close path (the host would close without asking).
bool RoutingManagementSheet::event(QEvent* event) {
  // Accepting the override makes Qt deliver Escape as an ordinary key press instead of triggering
  // a shortcut, and keyPressEvent() then handles it.
  if (event->type() == QEvent::ShortcutOverride &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

void RoutingManagementSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    requestClose();
    // Accepting the key stops it from travelling on to the parent widgets.
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Only watches the header: the mouse cases return false, so the events still get their normal
// handling.
bool RoutingManagementSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == headerBar_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        drag_ = 0;
        dragStartY_ = static_cast<QMouseEvent*>(event)->globalPosition().toPoint().y();
        return false;
      case QEvent::MouseMove:
        if (dragStartY_ >= 0) {
          const int y = static_cast<QMouseEvent*>(event)->globalPosition().toPoint().y();
          // Passes on the step since the previous move, because the start is shifted each time. A
          // press at 100 followed by moves to 110 and 125 gives steps of 10 and 15, which
          // dragHeader() adds up to 25.
          dragHeader(y - dragStartY_);
          dragStartY_ = y;
        }
        return false;
      case QEvent::MouseButtonRelease:
        endDrag();
        return false;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

Future<void> showRoutingManagementSheet(ViewScope& scope, RoutingCatalogSheetHolder* catalog,
                                        view::TunnelControlHolder& tunnel,
                                        RoutingManagementAccess access) {
  SheetHost* host = scope.sheetHost();
  // With no catalog or no host nothing is shown, and the caller gets a finished future, as if the
  // sheet had already closed.
  if (!catalog || !host) return Future<void>::ready();
  auto* sheet = new RoutingManagementSheet(scope, *catalog, tunnel, access,
                                           RoutingManagementHeaderAction::close);
  auto* frame = new StandaloneRoutingSheetFrame(sheet);
  // Shared with the callback, which completes it when the host's future does; the value the host
  // reports is dropped.
  auto done = std::make_shared<Completer<void>>();
  // The host's own drag stays off: the header drag is the sheet's.
  host->present(frame, SheetOptions{.dismissible = true, .draggable = false})
      .then([done](const Future<QVariant>&) { done->complete(); });
  return done->future();
}

}  // namespace nuvrel::app

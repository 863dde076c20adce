/*
 * Runs an address field that checks its text, can propose another spelling, lists remembered and
 * suggested addresses, and edits the stored history. User events change a few flags and optionals,
 * and rebuild() then derives the visible state from them, so a changed flag needs a rebuild() to
 * show. offers() computes the open list on demand, and key handling, submit() and drawing all ask
 * it. History calls are asynchronous: their results land in history_ or historyFailed_ later, and
 * generation_ tells an overtaken read from the current one.
 */
#include "client/presentation/activation/email_entry_field.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QStyle>
#include <QToolButton>

#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

// Qt does not re-evaluate style sheet rules when a dynamic property changes, so the widget is
// unpolished and polished again to pick up the new value.
void restyle(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

}  // namespace

EmailEntryField::EmailEntryField(ViewScope& scope, Options options, QWidget* parent)
    : QWidget(parent), scope_(scope), options_(std::move(options)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  label_ = new QLabel(this);
  label_->setProperty("role", QStringLiteral("fieldLabel"));
  edit_ = new QLineEdit(this);
  edit_->setObjectName(QStringLiteral("activation-email"));
  edit_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                             Qt::ImhNoPredictiveText);
  edit_->setMinimumHeight(40);
  label_->setBuddy(edit_);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("activation-email-error"));
  error_->setProperty("role", QStringLiteral("error"));
  error_->setWordWrap(true);
  error_->hide();

  correctionBox_ = new QWidget(this);
  auto* correction = new QVBoxLayout(correctionBox_);
  correction->setContentsMargins(0, 2, 0, 0);
  correction->setSpacing(2);
  correctionLine_ = new QLabel(correctionBox_);
  correctionLine_->setObjectName(QStringLiteral("email-correction"));
  correctionLine_->setWordWrap(true);
  auto* choices = new QHBoxLayout;
  choices->setContentsMargins(0, 0, 0, 0);
  choices->setSpacing(4);
  correctButton_ = makeButton(ButtonVariant::text, QStringLiteral("email-correct-typo"), this);
  originalButton_ = makeButton(ButtonVariant::text, QStringLiteral("email-use-original"), this);
  choices->addWidget(correctButton_);
  choices->addWidget(originalButton_);
  choices->addStretch(1);
  correction->addWidget(correctionLine_);
  // Adding the nested layout moves both buttons under correctionBox_, though they were created
  // with the field as parent, so showing or hiding the box covers them too.
  correction->addLayout(choices);
  correctionBox_->hide();

  offersBox_ = new QWidget(this);
  offersBox_->setObjectName(QStringLiteral("email-offers"));
  offersBox_->setProperty("surface", QStringLiteral("offers"));
  offersBox_->setAttribute(Qt::WA_StyledBackground);
  offersLayout_ = new QVBoxLayout(offersBox_);
  offersLayout_->setContentsMargins(4, 4, 4, 4);
  offersLayout_->setSpacing(0);
  offersBox_->hide();

  clearButton_ = makeButton(ButtonVariant::text, QStringLiteral("email-clear-history"), this);
  clearButton_->setProperty("tone", QStringLiteral("muted"));
  clearButton_->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(appleLightTheme().muted)));
  clearButton_->hide();
  historyError_ = new QLabel(this);
  historyError_->setObjectName(QStringLiteral("email-history-error"));
  historyError_->setProperty("role", QStringLiteral("error"));
  historyError_->setWordWrap(true);
  historyError_->hide();

  column->addWidget(label_);
  column->addWidget(edit_);
  column->addWidget(error_);
  column->addWidget(correctionBox_);
  column->addWidget(offersBox_);
  column->addWidget(clearButton_, 0, Qt::AlignLeft);
  column->addWidget(historyError_);

  lastText_ = edit_->text();
  // The filter sees keys before the line edit does, which lets an open list take the arrows and
  // Enter.
  edit_->installEventFilter(this);
  connect(edit_, &QLineEdit::textChanged, this, [this] { edited(); });
  connect(edit_, &QLineEdit::returnPressed, this, [this] { submit(); });
  connect(correctButton_, &QPushButton::clicked, this, [this] {
    if (correction_) select(*correction_);
  });
  connect(originalButton_, &QPushButton::clicked, this, [this] {
    // Remembering the trimmed address makes validate() skip the correction rule for exactly this
    // text; the next edit forgets it again.
    keptAddress_ = edit_->text().trimmed();
    correction_.reset();
    edit_->setFocus(Qt::OtherFocusReason);
    rebuild();
  });
  connect(clearButton_, &QPushButton::clicked, this, [this] { deleteHistory(std::nullopt); });
  // Focus is tracked for the field and its descendants as one group. Moving from the edit to an
  // offer changes nothing, while leaving the group, or the application losing focus (now is null),
  // closes the list.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    const bool inside = now && (now == this || isAncestorOf(now));
    if (inside == groupFocused_) return;
    groupFocused_ = inside;
    groupFocusChanged();
  });
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
  // Texts come first, because rebuild() reads the error labels for the accessible description and
  // for announcements.
  retranslate();
  loadHistory();
}

// The edit is a child and is deleted by the QWidget destructor, after this body, so the filter is
// detached while both objects are still whole.
EmailEntryField::~EmailEntryField() { edit_->removeEventFilter(this); }

// Accepts the trimmed text only if the validity rule passes and no correction is pending. Without
// an isValid rule nothing is accepted. A refusal puts the focus back in the edit and shows either
// the error or the proposed spelling.
bool EmailEntryField::validate() {
  const QString text = edit_->text().trimmed();
  const bool valid = options_.rules.isValid && options_.rules.isValid(text);
  correction_.reset();
  if (valid && options_.rules.correction && (!keptAddress_ || *keptAddress_ != text)) {
    correction_ = options_.rules.correction(text);
  }
  invalid_ = !valid;
  offersShown_ = false;
  const bool accepted = valid && !correction_;
  if (!accepted) edit_->setFocus(Qt::OtherFocusReason);
  // Cleared again because setFocus() can bring focus into the group, and groupFocusChanged() then
  // turns the offers back on.
  offersShown_ = false;
  rebuild();
  return accepted;
}

// Stores the address, then reads the history again before its future completes. A std::exception
// from the store becomes the history error on screen and does not reach the caller. The address is
// taken by value so that the coroutine keeps its own copy while suspended.
Future<void> EmailEntryField::remember(QString email) {
  if (!options_.history) co_return;
  QPointer<EmailEntryField> self(this);
  view::EmailHistory* history = options_.history;
  bool failed = false;
  try {
    co_await history->remember(std::move(email));
  } catch (const std::exception&) {
    failed = true;
  }
  // The field may have been destroyed during the await, so no member may be touched before this
  // check.
  if (!self) co_return;
  if (failed) {
    historyFailed_ = true;
    rebuild();
    co_return;
  }
  historyFailed_ = false;
  co_await loadHistory();
}

// An empty result means the list is closed, whatever the reason: dismissed, focus elsewhere, field
// disabled, or no suggestion rule or match.
QStringList EmailEntryField::offers() const {
  if (!offersShown_ || !groupFocused_ || !isEnabled() || !options_.rules.suggestions) return {};
  QStringList list = options_.rules.suggestions(edit_->text(), history_);
  if (list.size() > kMaxOffers) list = list.mid(0, kMaxOffers);
  return list;
}

bool EmailEntryField::eventFilter(QObject* watched, QEvent* event) {
  const bool press = event->type() == QEvent::KeyPress;
  if (watched != edit_ || !isEnabled() || (!press && event->type() != QEvent::ShortcutOverride)) {
    return QWidget::eventFilter(watched, event);
  }
  auto* key = static_cast<QKeyEvent*>(event);
  const QStringList list = offers();
  if (!press) {
    // The field claims its keys ahead of the window's shortcuts (Escape closes sheets).
    const bool claimed =
        key->key() == Qt::Key_Escape ||
        (!list.isEmpty() && (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up ||
                             key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter));
    // Accepting a ShortcutOverride makes Qt deliver the key as a normal KeyPress to the edit,
    // which then comes back through the switch below.
    if (claimed) event->accept();
    return false;
  }
  switch (key->key()) {
    case Qt::Key_Escape:
      // The list stays dismissed until the text changes or the focus enters or leaves the group.
      offersShown_ = false;
      highlight_ = -1;
      rebuild();
      return true;
    case Qt::Key_Down:
    case Qt::Key_Up:
      if (list.isEmpty()) break;
      highlight_ = highlight_ + (key->key() == Qt::Key_Down ? 1 : -1);
      // Adding the size before the second remainder keeps the index from going negative, since %
      // keeps the sign in C++. With three offers, Up from 0 gives -1 and wraps to 2, and Down from
      // 2 gives 3 and wraps to 0.
      highlight_ = ((highlight_ % list.size()) + list.size()) % list.size();
      rebuild();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (list.isEmpty()) break;
      submit();
      // Consuming the key keeps the line edit from emitting returnPressed, which would call
      // submit() a second time and could request a code right after the selection.
      return true;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void EmailEntryField::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The offers and the buttons depend on isEnabled(), so they are worked out again when it flips,
  // including through a parent.
  if (event->type() == QEvent::EnabledChange) rebuild();
}

void EmailEntryField::edited() {
  // Signals that leave the text as it was must not wipe the error, the correction or the kept
  // address.
  if (edit_->text() == lastText_) return;
  lastText_ = edit_->text();
  invalid_ = false;
  correction_.reset();
  keptAddress_.reset();
  offersShown_ = true;
  highlight_ = -1;
  rebuild();
}

void EmailEntryField::groupFocusChanged() {
  // Set on leaving as well as entering; offers() also requires groupFocused_, so the list closes
  // on leaving and is ready to open on return.
  offersShown_ = true;
  highlight_ = -1;
  rebuild();
}

Future<void> EmailEntryField::loadHistory() {
  if (!options_.history) co_return;
  // The number is taken before the read starts. If a read numbered 4 is pending and a deletion
  // raises the counter to 5, the result of read 4 no longer matches and is ignored.
  const int generation = ++generation_;
  QPointer<EmailEntryField> self(this);
  view::EmailHistory* history = options_.history;
  QStringList read;
  bool failed = false;
  try {
    read = co_await history->read();
  } catch (const std::exception&) {
    failed = true;
  }
  // A read that a later read or deletion overtook is dropped.
  if (!self || generation != generation_) co_return;
  if (failed) {
    // The last list that was read stays in history_. A successful read does not clear this flag; a
    // successful remember or delete does.
    historyFailed_ = true;
  } else {
    history_ = read;
  }
  rebuild();
}

// Removes one address, or the whole history when given nullopt, and reads the list again on
// success. The shown entries stay until that read arrives.
void EmailEntryField::deleteHistory(std::optional<QString> email) {
  if (!options_.history) return;
  // Raised now and not at the later reload, so a read already under way cannot bring the deleted
  // address back on screen.
  ++generation_;
  QPointer<EmailEntryField> self(this);
  Future<void> done = email ? options_.history->remove(*email) : options_.history->clear();
  done.then([self](const Future<void>& result) {
    if (!self) return;
    if (result.hasFailure()) {
      self->historyFailed_ = true;
      self->rebuild();
      return;
    }
    self->historyFailed_ = false;
    self->loadHistory();
  });
}

void EmailEntryField::select(const QString& offer) {
  edit_->setText(offer);
  edit_->setCursorPosition(offer.size());
  edit_->setFocus(Qt::OtherFocusReason);
  // These resets have to follow setText() and setFocus(), because edited() and groupFocusChanged()
  // both switch the offers on and would reopen the list just chosen from.
  offersShown_ = false;
  highlight_ = -1;
  rebuild();
}

// With a list open, Enter fills in an offer; with none, it calls onSubmit if the options allow it.
// Choosing and submitting therefore take two presses.
void EmailEntryField::submit() {
  const QStringList list = offers();
  if (list.isEmpty()) {
    if (options_.submitRequestsCode && isEnabled() && options_.onSubmit) options_.onSubmit();
    return;
  }
  // No highlight (-1) means the first offer. The upper bound matters when a history read has
  // shortened the list since the highlight moved: index 4 in a list of three becomes 2.
  select(list[highlight_ < 0 ? 0 : std::min<int>(highlight_, list.size() - 1)]);
}

// Safe to repeat for any state change: announcements are compared with what was last spoken, so
// redrawing the same correction or history error stays silent.
void EmailEntryField::rebuild() {
  const AppLocalizations catalogue = scope_.appStrings();
  edit_->setProperty("invalid", invalid_);
  restyle(edit_);
  error_->setVisible(invalid_);
  edit_->setAccessibleDescription(invalid_ ? error_->text() : QString());

  correctionBox_->setVisible(correction_.has_value());
  if (correction_) {
    correctionLine_->setText(catalogue.pick(InlineText::didYouMean, {*correction_}));
    correctButton_->setText(*correction_);
    if (correctionLine_->text() != lastCorrectionAnnounced_) {
      lastCorrectionAnnounced_ = correctionLine_->text();
      if (Announcer* announcer = scope_.announcer()) {
        announcer->announce(lastCorrectionAnnounced_, correctionLine_);
      }
    }
  } else {
    // Forgetting the text lets the same correction be announced again if it returns later.
    lastCorrectionAnnounced_.clear();
  }
  correctButton_->setEnabled(isEnabled());
  originalButton_->setEnabled(isEnabled());

  rebuildOffers(offers());

  // A failed update keeps the button available even with an empty history_, so clearing can be
  // tried again.
  clearButton_->setVisible(groupFocused_ && isEnabled() && (!history_.isEmpty() || historyFailed_));
  historyError_->setVisible(historyFailed_);
  if (historyFailed_ && !lastHistoryErrorAnnounced_) {
    if (Announcer* announcer = scope_.announcer()) {
      announcer->announce(historyError_->text(), historyError_);
    }
  }
  // Storing the flag itself means a failure is spoken when it first appears and not on later
  // rebuilds while it lasts.
  lastHistoryErrorAnnounced_ = historyFailed_;
}

void EmailEntryField::rebuildOffers(const QStringList& list) {
  const bool sameList = list == shownOffers_;
  shownOffers_ = list;
  if (sameList && !list.isEmpty()) {
    // Only the highlight moved.
    const auto buttons =
        offersBox_->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
    for (QPushButton* button : buttons) {
      button->setProperty("highlighted", button->property("offerIndex").toInt() == highlight_);
      restyle(button);
    }
    return;
  }
  // A focused offer keeps the focus in the group while the list is rebuilt.
  if (QWidget* focused = QApplication::focusWidget();
      focused && offersBox_->isAncestorOf(focused)) {
    edit_->setFocus(Qt::OtherFocusReason);
  }
  while (QLayoutItem* item = offersLayout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // A rebuild can run inside the click handler of one of these buttons, so deletion waits for
      // the event loop, and hiding takes the row off screen at once.
      widget->hide();
      widget->deleteLater();
    }
    // takeAt() hands over the layout item, and deleting it does not delete the widget it holds.
    delete item;
  }
  offersBox_->setVisible(!list.isEmpty());
  if (list.isEmpty()) return;
  const AppLocalizations catalogue = scope_.appStrings();
  bool previousFromHistory = false;
  for (int i = 0; i < list.size(); ++i) {
    const QString& offer = list[i];
    const bool fromHistory = history_.contains(offer, Qt::CaseInsensitive);
    // One heading opens the list and another marks the change from history to suggestions. Two
    // remembered addresses and one suggestion give headings before the first and third rows. A
    // change back to history gets none, so remembered addresses are expected to come first.
    if (i == 0 || (!fromHistory && previousFromHistory)) {
      auto* heading = new QLabel(
          catalogue.pick(fromHistory ? InlineText::recentlyUsed : InlineText::suggestions),
          offersBox_);
      heading->setProperty("role", QStringLiteral("offerHeading"));
      offersLayout_->addWidget(heading);
    }
    previousFromHistory = fromHistory;
    auto* row = new QWidget(offersBox_);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(2);
    auto* button = new QPushButton(offer, row);
    button->setObjectName(QStringLiteral("email-offer-%1").arg(i));
    button->setProperty("variant", QStringLiteral("offer"));
    button->setProperty("offerIndex", i);
    button->setProperty("highlighted", i == highlight_);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    // Inside a dialog, an auto-default button could take Enter for itself.
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The address is captured by value because the list it refers to is gone by the time of the
    // click.
    connect(button, &QPushButton::clicked, this, [this, offer] { select(offer); });
    line->addWidget(button, 1);
    if (fromHistory) {
      auto* remove = new QToolButton(row);
      remove->setObjectName(QStringLiteral("email-remove-%1").arg(i));
      remove->setProperty("variant", QStringLiteral("offerRemove"));
      remove->setIcon(themedIcon(IconName::close, appleLightTheme().muted));
      remove->setIconSize(QSize(12, 12));
      remove->setFixedSize(18, 18);
      remove->setCursor(Qt::PointingHandCursor);
      remove->setFocusPolicy(Qt::StrongFocus);
      const QString tip = catalogue.pick(InlineText::removeFromHistory, {offer});
      remove->setToolTip(tip);
      remove->setAccessibleName(tip);
      connect(remove, &QToolButton::clicked, this, [this, offer] {
        // Focus leaves the remove button before its row disappears, which keeps it in the group
        // and the list open.
        edit_->setFocus(Qt::OtherFocusReason);
        deleteHistory(offer);
      });
      line->addWidget(remove, 0, Qt::AlignVCenter);
      line->addSpacing(6);
    }
    offersLayout_->addWidget(row);
  }
}

void EmailEntryField::retranslate() {
  const AppLocalizations catalogue = scope_.appStrings();
  label_->setText(catalogue.pick(InlineText::email));
  edit_->setAccessibleName(label_->text());
  error_->setText(catalogue.pick(InlineText::enterValidEmail));
  originalButton_->setText(catalogue.pick(InlineText::useOriginalAddress));
  clearButton_->setText(catalogue.pick(InlineText::clearEmailHistory));
  historyError_->setText(catalogue.pick(InlineText::emailHistoryUpdateFailed));
  // Forgetting the shown list forces a full rebuild, since an unchanged list would otherwise keep
  // its headings and tooltips in the old language.
  shownOffers_.clear();
  lastCorrectionAnnounced_.clear();
  rebuild();
}

}  // namespace nuvrel::app

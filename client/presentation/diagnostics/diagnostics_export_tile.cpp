/*
 * Shows a settings row and its dialog, through which the user saves a diagnostics report or clears
 * the stored diagnostics. A click on the row opens the dialog, whose answer comes back as a
 * future; the tile then starts an export or a clear as a coroutine and turns its end into the idle
 * or failed look of the row. The export reads the journals and the metadata side by side, with a
 * fallback for each failed channel read, so a report can still be written when the host answers
 * badly. The coroutines own a copy of the settings and do not touch the tile, which may be gone
 * before they end.
 */
#include "client/presentation/diagnostics/diagnostics_export_tile.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "base/async/timeout.h"
#include "client/diagnostics/connection_check_snapshot_reader.h"
#include "client/diagnostics/connection_events.h"
#include "client/l10n/app_localizations.h"
#include "client/presentation/diagnostics/support_row.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/accessibility.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"
#include "client/presentation/widgets/sheet_host.h"
#include "embedder/method_codec.h"

namespace nuvrel::app {
namespace {

// The tile's own texts: the base Chinese catalogue takes the Simplified ones.
QString tileText(const AppLocalizations& strings, InlineText text) {
  if (strings.kind() == AppLocalizations::Kind::zh) return pick(AppLocalizationsZhHans(), text);
  return pick(strings, text);
}

// A cell of the catalogue holds paragraphs apart with U+2029.
QString paragraphs(QString text) {
  return text.replace(QChar(QChar::ParagraphSeparator), QStringLiteral("\n\n"));
}

// Turns a failed future into the fallback, so awaiting the result does not throw for it. Both
// parameters are taken by value because the coroutine frame must own them across the suspension.
template <class T>
Future<T> settledValue(Future<T> work, T fallback) {
  try {
    co_return co_await work;
  } catch (...) {
    co_return fallback;
  }
}

// Invokes the method at once and puts the 2000 ms limit on its reply. The callers wrap the result,
// since a failure here would otherwise end the export.
Future<Value> bounded(Scheduler& scheduler, const MethodChannel& channel, const char* method) {
  return withTimeout(scheduler, channel.invoke(method), DiagnosticsExportTile::kReadLimit);
}

// An update journal without events, marked "unavailable" so that a failed read does not look like
// an empty journal.
ValueMap updatesFallback() {
  return ValueMap{{"events", ValueList{}},
                  {"availability", "unavailable"},
                  {"truncatedEvents", 0},
                  {"droppedEvents", 0}};
}

// Yields one of three values: the host's reply as it is, the fallback map for a null reply or a
// failed read, or a null Value when there is no handler. Without its own clause for
// MissingHandlerError, a host without the channel would get the fallback map too.
Future<Value> readUpdates(Future<Value> read) {
  try {
    Value value = co_await read;
    if (value.isNull()) co_return Value(updatesFallback());
    co_return value;
  } catch (const MissingHandlerError&) {
    // The host has no diagnostics channel at all.
    co_return Value();
  } catch (...) {
    co_return Value(updatesFallback());
  }
}

// A failed read gives an empty map and skips observeBuild(); a reply that is no map or lacks
// "appBuild" hands the event log a null build.
Future<ValueMap> readMetadata(Future<Value> read, ConnectionEvents* events) {
  Value value;
  try {
    value = co_await read;
  } catch (...) {
    co_return ValueMap{};
  }
  ValueMap metadata = value.isMap() ? value.asMap() : ValueMap{};
  const Value* build = metadata.find("appBuild");
  events->observeBuild(build != nullptr ? *build : Value());
  co_return metadata;
}

// The settings come by value so that the channel, the callbacks and the shared reader live on in
// the coroutine frame after the tile is destroyed. The event log and the scheduler are bare
// pointers and must outlive the run.
Future<void> exportReport(DiagnosticsExportTile::Settings settings, Scheduler* scheduler,
                          QString environment) {
  ConnectionEvents& events = *settings.events;
  // The three channel reads start before the first await, so their limits of 2000 ms overlap
  // instead of adding up to 6000 ms. The journal future serves both the snapshot reader and the
  // report, so the host is asked for the journal once.
  Future<Value> journal =
      settledValue(bounded(*scheduler, settings.channel, "readJournal"), Value());
  Future<ConnectionCheckSnapshot> snapshot =
      settings.snapshotReader->read(journal, QStringLiteral("diagnosticExport"));
  Future<Value> updates = readUpdates(bounded(*scheduler, settings.channel, "readUpdateJournal"));
  Future<ValueMap> metadataRead =
      readMetadata(bounded(*scheduler, settings.channel, "metadata"), &events);
  const Value journalValue = co_await journal;
  const Value updatesValue = co_await updates;
  ValueMap metadata = co_await metadataRead;
  // The snapshot's value is not used, but the report waits for the read to end, and a failure of
  // it fails the export.
  co_await snapshot;
  if (settings.onBeforeExport) {
    try {
      settings.onBeforeExport();
    } catch (...) {
    }
  }
  metadata.set("environment", Value(environment.toStdString()));
  const std::string text = events.exportReport(metadata, journalValue, updatesValue);
  // This call has no time limit: the reply waits for the user in the save panel, and the limit of
  // the reads would report a failure after 2000 ms.
  Future<Value> sent = settings.channel.invoke("export", Value(text));
  // Saved or cancelled alike: a closed save panel is no failure.
  co_await sent;
}

// Accepts just a reply of true; false, null or another type fails with the given text. A missing
// handler passes where the caller allows it, and other failures go through unchanged.
Future<void> expectTrue(Future<Value> call, QString failure, bool missingIsSuccess) {
  Value reply;
  try {
    reply = co_await call;
  } catch (const MissingHandlerError&) {
    if (missingIsSuccess) co_return;
    throw;
  }
  if (!reply.isBool() || !reply.asBool()) throw StateError(failure);
}

Future<void> clearAll(DiagnosticsExportTile::Settings settings) {
  // All three start at once; the first failure counts once all have ended.
  Future<void> local = settings.events->clear();
  Future<void> native = expectTrue(settings.channel.invoke("clearJournal"),
                                   QStringLiteral("Native diagnostics clear unavailable"), false);
  Future<void> host = expectTrue(settings.channel.invoke("clearUpdateJournal"),
                                 QStringLiteral("Host diagnostics clear unavailable"), true);
  std::exception_ptr failure;
  // Each step is awaited even after a failure, so none is still running when the row becomes idle.
  // The order of this list decides which failure is kept, not time: if the host fails before the
  // native side does, the native failure is still the one rethrown.
  for (Future<void>* step : {&local, &native, &host}) {
    try {
      co_await *step;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

ExportDiagnosticsDialog::ExportDiagnosticsDialog(SheetHost& host, const AppLocalizations& strings)
    : host_(host) {
  setObjectName(QString::fromLatin1(kObjectName));
  // A plain QWidget subclass paints its style sheet background only with this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setProperty("surface", QStringLiteral("dialog"));
  const QString title = tileText(strings, InlineText::exportDiagnostics);
  setAccessibleName(title);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(12);
  auto* heading = new HeadingLabel(QStringLiteral("title"), this);
  heading->setHeading(title);
  heading->setStyleSheet(QStringLiteral("font-size: 13.5pt; font-weight: 600;"));
  heading->setWordWrap(true);
  column->addWidget(heading);

  // Created without a parent, since setWidget() below hands it to the scroll area, which then owns
  // it.
  auto* body = new QLabel(paragraphs(tileText(strings, InlineText::exportDiagnosticsBody)));
  body->setObjectName(QStringLiteral("export-diagnostics-body"));
  body->setWordWrap(true);
  body->setProperty("role", QStringLiteral("muted"));
  body->setStyleSheet(QStringLiteral("font-size: 10.5pt;"));
  body->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  body->setAccessibleName(body->text());
  auto* scroll = new QScrollArea(this);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setObjectName(QStringLiteral("export-diagnostics-scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(body);
  scroll->viewport()->setAutoFillBackground(false);
  // setWidget() turns this fill on, so the line has to follow it; before it, the label would end
  // up painting over the dialog's surface.
  body->setAutoFillBackground(false);
  scroll->setMinimumHeight(160);
  scroll->setMaximumHeight(320);
  column->addWidget(scroll, 1);
  column->addSpacing(4);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  QPushButton* clear = makeButton(ButtonVariant::text, QString::fromLatin1(kClearName), this);
  clear->setText(tileText(strings, InlineText::clearLocalDiagnostics));
  clear->setProperty("tone", QStringLiteral("error"));
  QPushButton* cancel = makeButton(ButtonVariant::text, QString::fromLatin1(kCancelName), this);
  cancel->setText(strings.ui(QStringLiteral("cancel")));
  QPushButton* confirm = makeButton(ButtonVariant::filled, QString::fromLatin1(kExportName), this);
  confirm->setText(title);
  buttons->addWidget(clear);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  column->addLayout(buttons);
  connect(clear, &QPushButton::clicked, this, [this] { finish(QStringLiteral("clear")); });
  connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
  connect(confirm, &QPushButton::clicked, this, [this] { finish(QStringLiteral("export")); });
  confirm->setDefault(true);
}

QSize ExportDiagnosticsDialog::sizeHint() const { return {520, QWidget::sizeHint().height()}; }

void ExportDiagnosticsDialog::open() {
  host_.present(this, SheetOptions{.dismissible = true, .draggable = false, .centered = true});
}

// Answers none when the dialog goes away without a button. A hide while the host still has it
// open, for example when the whole window is hidden, is no answer. After finish() the completer
// already has its value and this call changes nothing.
void ExportDiagnosticsDialog::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (host_.isOpen(this)) return;
  answer_.complete(std::nullopt);
}

// The answer is completed before the host closes the dialog; the other way round, the hide would
// answer none first and the choice would be lost. A second click finds the completer done and
// returns.
void ExportDiagnosticsDialog::finish(std::optional<QString> answer) {
  if (!answer_.complete(answer)) return;
  for (QPushButton* button : findChildren<QPushButton*>()) button->setEnabled(false);
  host_.close(this, answer ? QVariant(*answer) : QVariant());
}

DiagnosticsExportTile::DiagnosticsExportTile(ViewScope& scope, Settings settings, QWidget* parent)
    : QPushButton(parent), scope_(scope), settings_(std::move(settings)) {
  setObjectName(QString::fromLatin1(kObjectName));
  setAccessibleRole(this, QAccessible::Button);
  // The event log gets its default first, because the default reader below is built on it.
  if (settings_.events == nullptr) settings_.events = &ConnectionEvents::instance();
  if (!settings_.snapshotReader) {
    ConnectionCheckSnapshotInputs inputs;
    inputs.events = settings_.events;
    settings_.snapshotReader = std::make_shared<ConnectionCheckSnapshotReader>(inputs);
  }
  const SupportRow row = buildSupportRow(this, QStringLiteral("\U0001F5CE"));
  title_ = row.title;
  subtitle_ = row.subtitle;
  subtitle_->setObjectName(QStringLiteral("export-diagnostics-subtitle"));
  chevron_ = row.chevron;
  progress_ = new Spinner(20, this);
  progress_->setObjectName(QStringLiteral("export-diagnostics-progress"));
  // buildSupportRow() marks just its own labels, so the spinner needs the attribute itself for
  // clicks on it to reach the row.
  progress_->setAttribute(Qt::WA_TransparentForMouseEvents);
  progress_->hide();
  row.layout->addWidget(progress_);
  connect(this, &QPushButton::clicked, this, [this] { confirm(); });
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
  retranslate();
}

// Callbacks test this flag beside their QPointer, which Qt clears only in a base destructor, after
// this body has run.
DiagnosticsExportTile::~DiagnosticsExportTile() { *alive_ = false; }

// Reads failed_ as well as the catalogue, so it serves both state and language changes, and a
// failure stays shown after a change of language.
void DiagnosticsExportTile::retranslate() {
  const AppLocalizations strings = scope_.appStrings();
  title_->setText(tileText(strings, InlineText::exportDiagnostics));
  subtitle_->setText(tileText(strings, failed_ ? InlineText::exportDiagnosticsFailed
                                               : InlineText::exportDiagnosticsSubtitle));
  subtitle_->setProperty("role", failed_ ? QStringLiteral("error") : QStringLiteral("muted"));
  // Qt does not apply style sheet rules anew when a dynamic property changes; this pair makes the
  // new role visible.
  subtitle_->style()->unpolish(subtitle_);
  subtitle_->style()->polish(subtitle_);
  setAccessibleName(title_->text());
  setAccessibleDescription(subtitle_->text());
}

void DiagnosticsExportTile::setState(bool busy, bool failed) {
  // Taken before busy_ is overwritten, so it is true just for the step from busy to idle.
  const bool finished = busy_ && !busy;
  busy_ = busy;
  failed_ = failed;
  // The row keeps the keyboard focus it has while the save panel is open.
  setBusyKeepingFocus(this, busy_);
  chevron_->setVisible(!busy_);
  progress_->setVisible(busy_);
  retranslate();
  // Follows retranslate(), so the subtitle already holds the failure text that is read out. A
  // success is not announced here.
  if (finished && failed_) {
    if (Announcer* announcer = scope_.announcer()) announcer->announce(subtitle_->text(), this);
  }
}

// An exception other than RuntimeEnvironmentException reaches confirm(), which shows it as a
// failed export.
QString DiagnosticsExportTile::environmentName(const Settings& settings) {
  if (settings.manifest.has_value()) return nameOf(settings.manifest->name());
  try {
    if (settings.selectEnvironment) return nameOf(settings.selectEnvironment().name());
    return nameOf(
        RuntimeEnvironmentSelector(RuntimeEnvironmentCatalog::checkedIn()).select().name());
  } catch (const RuntimeEnvironmentException&) {
    return QStringLiteral("unknown");
  }
}

// Ignores clicks during a run or without a sheet host. The future is taken before the dialog opens
// and is what the later steps rely on, so the dialog may be gone when they run.
void DiagnosticsExportTile::confirm() {
  if (busy_ || scope_.sheetHost() == nullptr) return;
  auto* dialog = new ExportDiagnosticsDialog(*scope_.sheetHost(), scope_.appStrings());
  const Future<std::optional<QString>> answer = dialog->result();
  dialog->open();
  const QPointer<DiagnosticsExportTile> self(this);
  answer.then([self, alive = alive_](const Future<std::optional<QString>>& done) {
    // A dialog left without a choice changes nothing, so an earlier failure text stays on the row.
    if (!*alive || self.isNull() || done.hasFailure() || !done.result().has_value()) return;
    DiagnosticsExportTile* tile = self.data();
    tile->setState(true, false);
    Future<void> action;
    try {
      if (*done.result() == QStringLiteral("clear")) {
        action = clearAll(tile->settings_);
      } else {
        const QString environment = environmentName(tile->settings_);
        action = exportReport(tile->settings_, &tile->scope_.scheduler(), environment);
      }
    } catch (...) {
      // A throw before the coroutine exists, such as from environmentName(), becomes a failed
      // future. The continuation below then still ends the busy state; without it the row would
      // stay busy.
      action = Future<void>::failed(std::current_exception());
    }
    action.then([self, alive](const Future<void>& ended) {
      if (!*alive || self.isNull()) return;
      self->setState(false, ended.hasFailure());
    });
  });
}

}  // namespace nuvrel::app

/*
 * Shows a sheet that tests the connection and lists what it found, and a tile that opens that
 * sheet. State lives in the page's members, and render() rebuilds the body and the buttons from
 * them after a change. run() first captures a rebuild context, then runs the check and stores the
 * report; rebuild() uses up that context and, on success, goes back to run(). Busy state must be
 * cleared before either of them can start again. Asynchronous callbacks hold a copy of alive_ and
 * test it before they touch the page, which may have been destroyed in the meantime.
 */
#include "client/presentation/diagnostics/connection_check_page.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "base/async/timeout.h"
#include "client/diagnostics/manual_connection_check.h"
#include "client/l10n/app_localizations.h"
#include "client/localization/formatting.h"
#include "client/presentation/diagnostics/country_names.h"
#include "client/presentation/diagnostics/support_row.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/controls.h"
#include "client/presentation/widgets/heading_label.h"
#include "client/presentation/widgets/product_sheet_frame.h"

namespace nuvrel::app {
namespace {

// Green marks a successful line and a site that answers in under 1000 ms; amber marks a site that
// takes 1000 ms or longer.
const QString kGreen = QStringLiteral("#1E8E3E");
const QString kAmber = QStringLiteral("#E37400");

// Builds a wrapping label whose text can be selected with the mouse. A null role leaves the "role"
// property unset, so style rules keyed on it do not apply.
QLabel* text(const QString& value, QWidget* parent, const char* role = nullptr) {
  auto* label = new QLabel(value, parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (role != nullptr) label->setProperty("role", QString::fromLatin1(role));
  return label;
}

// Starts from text(), so it wraps and can be selected too; only the font differs.
QLabel* strong(const QString& value, QWidget* parent) {
  QLabel* label = text(value, parent);
  label->setStyleSheet(QStringLiteral("font-size: 11.25pt; font-weight: 600;"));
  return label;
}

// A coloured mark before a line: a check, a dot or a cross.
QLabel* mark(const QString& glyph, const QString& color, const QString& key, QWidget* parent) {
  // An empty key leaves the label without an object name, so it cannot be looked up by name later.
  auto* label = new QLabel(glyph, parent);
  if (!key.isEmpty()) label->setObjectName(key);
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: 10.5pt; font-weight: 700;").arg(color));
  // The fixed width keeps the text after the marks aligned, however wide each glyph is.
  label->setFixedWidth(18);
  label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  return label;
}

// Moves both labels into a new row, whatever parent they were created with, so the row owns them
// and deletes them. The line takes the width left beside the mark, which lets long text wrap.
QWidget* markedLine(QLabel* marker, QLabel* line, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  marker->setParent(row);
  line->setParent(row);
  layout->addWidget(marker);
  layout->addWidget(line, 1);
  return row;
}

// Returns the card and hands its layout back through content, which is written without a test and
// so must not be null. Callers add their widgets to that layout, not to the card itself.
QWidget* panel(QWidget* parent, QVBoxLayout** content) {
  auto* frame = new QWidget(parent);
  frame->setAttribute(Qt::WA_StyledBackground);
  frame->setProperty("surface", QStringLiteral("card"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->setSpacing(8);
  *content = layout;
  return frame;
}

// Four names are the same in every language and stay literal; the other four come from the
// translated texts.
QString siteName(const AppLocalizations& s, ConnectionSite site) {
  switch (site) {
    case ConnectionSite::kGoogle:
      return QStringLiteral("Google");
    case ConnectionSite::kYoutube:
      return QStringLiteral("YouTube");
    case ConnectionSite::kInstagram:
      return QStringLiteral("Instagram");
    case ConnectionSite::kThreads:
      return QStringLiteral("Threads");
    case ConnectionSite::kBaidu:
      return pick(s, InlineText::checkSiteBaidu);
    case ConnectionSite::kTaobao:
      return pick(s, InlineText::checkSiteTaobao);
    case ConnectionSite::kBilibili:
      return pick(s, InlineText::checkSiteBilibili);
    case ConnectionSite::kWechat:
      return pick(s, InlineText::checkSiteWechat);
  }
  // Reached only by a value outside the listed sites, which gets an empty name.
  return {};
}

// Picks the message by the first rule that matches, so the order matters. Specific failure codes
// win over the HTTP status, and 403 wins over an "ok" code. With code "ok" and status 401, an AI
// target gives checkServerReached, while the control plane falls through to
// checkAuthenticationRequired.
InlineText resultText(const ConnectionCheckResult& result, bool aiTarget) {
  const QString& code = result.code;
  if (code == QStringLiteral("diagnostic.dns_failed")) return InlineText::checkDnsFailed;
  if (code == QStringLiteral("diagnostic.tls_failed")) return InlineText::checkTlsFailed;
  if (code == QStringLiteral("diagnostic.timeout")) return InlineText::checkTimedOut;
  if (code == QStringLiteral("diagnostic.cancelled")) return InlineText::checkCancelled;
  if (code == QStringLiteral("diagnostic.redirect")) return InlineText::checkRedirected;
  if (code == QStringLiteral("diagnostic.http_error")) return InlineText::checkHttpError;
  // The status is optional; comparing an empty one with 403 is simply false, so the later rules
  // still run.
  if (result.httpStatus == 403) return InlineText::checkAccessRefused;
  // The AI services answered: only reachability was tested, not the account.
  if (aiTarget && code == QStringLiteral("ok")) return InlineText::checkServerReached;
  if (result.httpStatus == 401) return InlineText::checkAuthenticationRequired;
  // No failure code matched, but no HTTP answer was recorded either, so this cannot count as
  // connected.
  if (!result.httpStatus.has_value()) return InlineText::checkCouldNotConnect;
  return InlineText::checkConnected;
}

// Turns a failure into an empty std::any, so callers can read result() without handling an
// exception. An empty value then means that there is no context.
Future<std::any> quietly(Future<std::any> work) {
  try {
    co_return co_await work;
  } catch (...) {
    co_return std::any();
  }
}

// Does the same for yes-or-no work: a failure counts as false. Both the website launch and the
// rebuild go through it.
Future<bool> opened(Future<bool> work) {
  try {
    co_return co_await work;
  } catch (...) {
    co_return false;
  }
}

}  // namespace

// Builds the parts that stay for the page's lifetime: title, scroll area, divider and button row.
// Their content comes from render(), and the first check starts here without waiting for a click.
ConnectionCheckPage::ConnectionCheckPage(ViewScope& scope, ConnectionCheckPageInputs inputs,
                                         QWidget* parent)
    : QWidget(parent), scope_(scope), inputs_(std::move(inputs)) {
  setObjectName(QString::fromLatin1(kObjectName));
  setAttribute(Qt::WA_StyledBackground);
  setProperty("surface", QStringLiteral("sheet"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 20, 0, 16);
  column->setSpacing(0);
  auto* heading = new HeadingLabel(QStringLiteral("title"), this);
  heading->setObjectName(QStringLiteral("connection-check-title"));
  heading->setContentsMargins(24, 0, 24, 12);
  heading->setStyleSheet(QStringLiteral("font-size: 16.5pt; font-weight: 600;"));
  title_ = heading;
  column->addWidget(title_);
  scroll_ = new QScrollArea(this);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setObjectName(QStringLiteral("connection-check-body"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  column->addWidget(scroll_, 1);
  column->addWidget(makeDivider(this));
  buttons_ = new QHBoxLayout;
  buttons_->setContentsMargins(24, 12, 24, 0);
  buttons_->setSpacing(8);
  column->addLayout(buttons_);
  // A filter on the application sees events for other windows and widgets too, which is why
  // eventFilter() tests where the event is going.
  qApp->installEventFilter(this);
  // Whether a rebuild can be offered depends on the context still being current, which can change
  // outside this page, so each notice from rebuilds draws the page again.
  if (inputs_.rebuilds != nullptr) {
    const QPointer<ConnectionCheckPage> self(this);
    subscription_ = inputs_.rebuilds->stream([self] {
      if (!self.isNull()) self->render();
    });
  }
  // Texts are read from the catalogue during render(), so a new catalogue needs a full redraw.
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { render(); });
  // run() returns at once when there is no check to run; this earlier render() is what then fills
  // the page with the "unavailable" text.
  render();
  run();
}

ConnectionCheckPage::~ConnectionCheckPage() {
  *alive_ = false;
  // A rebuild sets busy_ as well, so it has to be tested first; otherwise the check would be
  // cancelled in its place.
  if (rebuilding_) {
    if (inputs_.rebuilds != nullptr) inputs_.rebuilds->cancelConnectionRebuild();
  } else if (busy_ && inputs_.check != nullptr) {
    inputs_.check->cancel();
  }
}

int ConnectionCheckPage::sheetHeight(int available) const {
  return ProductSheetFrame::heightFor(available);
}

// Returns null and creates nothing when the scope has no sheet host. Otherwise the page is made
// without a parent and handed to the host; its constructor has already started the check by then.
ConnectionCheckPage* ConnectionCheckPage::open(ViewScope& scope, ConnectionCheckPageInputs inputs) {
  SheetHost* host = scope.sheetHost();
  if (host == nullptr) return nullptr;
  auto* page = new ConnectionCheckPage(scope, std::move(inputs));
  host->present(page, SheetOptions{.dismissible = false, .draggable = false, .centered = false});
  return page;
}

// While busy the page stays: Escape reaches it as a plain key instead of closing the route.
bool ConnectionCheckPage::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends ShortcutOverride before it looks for a matching shortcut. Accepting it makes Qt
  // deliver Escape as an ordinary key press, so a shortcut bound to Escape does not fire.
  if (busy_ && event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The watched object need not be a widget; the cast then gives null and the event passes
    // through untouched.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (key->key() == Qt::Key_Escape && widget != nullptr &&
        (widget == this || isAncestorOf(widget))) {
      event->accept();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Decides whether render() shows the rebuild button and its explanation. An idle page and a
// context that is still current are needed in both cases below.
bool ConnectionCheckPage::rebuildOffered() const {
  if (busy_ || !rebuildContext_.has_value() || inputs_.rebuilds == nullptr ||
      !inputs_.rebuilds->isRebuildContextCurrent(rebuildContext_)) {
    return false;
  }
  // rebuild() has cleared the report by this time, so a failed attempt is reason enough to offer
  // another one.
  if (rebuildFailed_) return true;
  // The system must report the VPN as connected while the path through it failed or timed out. A
  // path that is kUnavailable, kChanged or kCancelled gives no offer, nor does kFailed while the
  // system says kDisconnected.
  return report_.has_value() && report_->snapshot.osStatus == ConnectionCheckStatus::kConnected &&
         (report_->vpnPath.status == VpnPathStatus::kFailed ||
          report_->vpnPath.status == VpnPathStatus::kTimedOut);
}

// Does nothing when the scope has no announcer, so callers need no test of their own.
void ConnectionCheckPage::announce(const QString& value, QWidget* source) {
  if (scope_.announcer() != nullptr) scope_.announcer()->announce(value, source);
}

// Runs in two steps, context capture and then the check, and stays busy across both. A call while
// busy is ignored, so two checks from this page cannot overlap.
void ConnectionCheckPage::run() {
  if (busy_ || inputs_.check == nullptr) return;
  busy_ = true;
  failed_ = false;
  // Old results are dropped before render(), so they are not shown beside the spinner, and the old
  // context cannot be used for a rebuild.
  report_.reset();
  rebuildContext_.reset();
  rebuildFailed_ = false;
  launchFailures_.clear();
  render();
  announce(pick(scope_.appStrings(), InlineText::checkingConnection));
  // Without a rebuild service the capture is finished already and empty, so the code below has a
  // single path to follow.
  Future<std::any> capture = Future<std::any>::ready(std::any());
  if (inputs_.rebuilds != nullptr) {
    Future<std::any> captured;
    // The call may throw before it returns a future. Storing the exception in a failed future lets
    // quietly() treat both kinds of failure alike.
    try {
      captured = inputs_.rebuilds->captureRebuildContext();
    } catch (...) {
      captured = Future<std::any>::failed(std::current_exception());
    }
    // A capture that fails or exceeds kCaptureLimit ends as an empty context: the check still
    // runs, and only the offer to rebuild is lost.
    capture = quietly(withTimeout(scope_.scheduler(), std::move(captured), kCaptureLimit));
  }
  const QPointer<ConnectionCheckPage> self(this);
  ManualConnectionCheck* check = inputs_.check;
  capture.then([self, alive = alive_, check](const Future<std::any>& done) {
    // Must come before check is used: if the page went away during the capture, the check is not
    // started at all.
    if (!*alive) return;
    const std::any context = done.result();
    Future<ConnectionCheckReport> running = check->run();
    running.then([self, alive, context](const Future<ConnectionCheckReport>& ended) {
      if (!*alive || self.isNull()) return;
      ConnectionCheckPage* page = self.data();
      if (ended.hasFailure()) {
        page->failed_ = true;
      } else {
        page->report_ = ended.result();
        // Numbers the reports, so that openWebsite() can tell whether its answer still belongs to
        // the report on screen.
        ++page->reportGeneration_;
        // The context was captured before the check ran, and it becomes usable only together with
        // the report that may justify a rebuild.
        page->rebuildContext_ = context;
      }
      // Cleared before render(), which chooses between the spinner with Cancel and the normal
      // buttons by this flag.
      page->busy_ = false;
      page->render();
      // The results widget exists only if render() had a report to draw, so finding none means the
      // check failed and that is announced instead.
      if (QWidget* results =
              page->findChild<QWidget*>(QStringLiteral("connection-check-results"))) {
        page->announce(results->accessibleDescription(), results);
      } else {
        page->announce(pick(page->scope_.appStrings(), InlineText::checksUnavailable));
      }
    });
  });
}

void ConnectionCheckPage::rebuild() {
  // Repeats the context test from rebuildOffered(), since the context can go out of date between
  // drawing the button and the click.
  if (busy_ || !rebuildContext_.has_value() || inputs_.rebuilds == nullptr ||
      !inputs_.rebuilds->isRebuildContextCurrent(rebuildContext_)) {
    return;
  }
  // Copied before the member is reset below; both the rebuild and a later request for a retry
  // context need it.
  const std::any context = rebuildContext_;
  rebuilding_ = true;
  busy_ = true;
  rebuildFailed_ = false;
  rebuildCancelled_ = false;
  report_.reset();
  rebuildContext_.reset();
  launchFailures_.clear();
  render();
  announce(pick(scope_.appStrings(), InlineText::rebuildingConnection));
  ConnectionCheckRebuilds* rebuilds = inputs_.rebuilds;
  const QPointer<ConnectionCheckPage> self(this);
  // Common ending for success, failure and cancellation. It tests the page again because the retry
  // request may finish long after the rebuild did.
  auto finish = [self, alive = alive_](bool rebuilt, std::any retry) {
    if (!*alive || self.isNull()) return;
    ConnectionCheckPage* page = self.data();
    page->rebuilding_ = false;
    page->busy_ = false;
    // A rebuild stopped by the user is not an error, so no failure message appears.
    page->rebuildFailed_ = !rebuilt && !page->rebuildCancelled_;
    // A context here lets rebuildOffered() show the button again. It is empty after success or
    // cancellation, and also when the retry request failed; in that last case the error appears
    // without a button.
    page->rebuildContext_ = std::move(retry);
    page->render();
    // A new check shows whether the rebuild helped. It works only because busy_ was cleared above;
    // run() would otherwise return at once.
    if (rebuilt && !page->rebuildCancelled_) page->run();
  };
  Future<bool> rebuilding = opened(rebuilds->rebuildConnection(context));
  rebuilding.then([self, alive = alive_, rebuilds, context, finish](const Future<bool>& done) {
    if (!*alive) return;
    const bool rebuilt = done.result();
    const bool cancelled = !self.isNull() && self->rebuildCancelled_;
    // No retry context is needed after success or cancellation, so the page is released without
    // another wait.
    if (rebuilt || cancelled) {
      finish(rebuilt, std::any());
      return;
    }
    Future<std::any> retry = quietly(rebuilds->retryRebuildContext(context));
    retry.then([finish](const Future<std::any>& next) { finish(false, next.result()); });
  });
}

void ConnectionCheckPage::cancelRebuild() {
  // Set before the call, so the ending is read as a cancellation even if it arrives while
  // cancelConnectionRebuild() is still running. The page stays busy until the rebuild itself ends.
  rebuildCancelled_ = true;
  if (inputs_.rebuilds != nullptr) inputs_.rebuilds->cancelConnectionRebuild();
}

// Opens one website at a time: a second request is ignored until the first ends. The render()
// below also disables the website buttons meanwhile.
void ConnectionCheckPage::openWebsite(const QString& target, const QUrl& uri) {
  if (openingTarget_.has_value()) return;
  openingTarget_ = target;
  launchFailures_.remove(target);
  const int generation = reportGeneration_;
  render();
  // With no opener supplied this value stands, so the click ends as a failed launch and shows the
  // error.
  Future<bool> launch = Future<bool>::ready(false);
  if (inputs_.openWebsite) {
    Future<bool> started;
    try {
      started = inputs_.openWebsite(uri);
    } catch (...) {
      started = Future<bool>::failed(std::current_exception());
    }
    // Exceptions and launches slower than kOpenLimit both become false, so openingTarget_ is
    // cleared and the buttons come back.
    launch = opened(withTimeout(scope_.scheduler(), std::move(started), kOpenLimit));
  }
  const QPointer<ConnectionCheckPage> self(this);
  launch.then([self, alive = alive_, target, generation](const Future<bool>& done) {
    if (!*alive || self.isNull()) return;
    ConnectionCheckPage* page = self.data();
    page->openingTarget_.reset();
    // A failure counts only for the report it was started from. If the launch began at generation
    // 3 and a new report made it 4, or a running check has cleared the report, the late failure is
    // dropped.
    const bool failed =
        !done.result() && generation == page->reportGeneration_ && page->report_.has_value();
    // Inserted before render(), which creates the error label that the announcement below looks up
    // as its source.
    if (failed) page->launchFailures_.insert(target);
    page->render();
    if (failed) {
      page->announce(
          pick(page->scope_.appStrings(), InlineText::checkOpenFailed),
          page->findChild<QWidget*>(QStringLiteral("connection-check-launch-error-") + target));
    }
  });
}

// The target serves as a key: it goes into the object names, selects the website and matches
// entries in launchFailures_. The row has no parent until the caller adds it to a layout.
QWidget* ConnectionCheckPage::resultRow(const QString& target, const QString& title,
                                        const ConnectionCheckResult& result) {
  const AppLocalizations s = scope_.appStrings();
  const bool ai = target != QStringLiteral("controlPlane");
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("connection-check-result-") + target);
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(strong(title, row));
  const InlineText message = resultText(result, ai);
  QLabel* line = text(pick(s, message), row, "muted");
  // Only checkConnected earns the check mark. An AI row with code "ok" reads checkServerReached or
  // checkAccessRefused, so it stays plain.
  if (message == InlineText::checkConnected) {
    layout->addWidget(markedLine(mark(QStringLiteral("\u2713"), kGreen,
                                      QStringLiteral("connection-check-ok-") + target, row),
                                 line, row));
  } else {
    layout->addWidget(line);
  }
  row->setAccessibleName(title + QStringLiteral(": ") + line->text());
  if (ai) {
    QPushButton* open =
        makeButton(ButtonVariant::outlined, QStringLiteral("open-connection-check-") + target, row);
    open->setText(QStringLiteral("\u2197  ") + pick(s, InlineText::checkOpenWebsite));
    open->setToolTip(pick(s, InlineText::checkOpenSiteTooltip, {title}));
    open->setAccessibleName(open->toolTip());
    // Disabled while either website is being opened, not just this one.
    open->setEnabled(!openingTarget_.has_value());
    // "ai" stands for ChatGPT; the other AI target leads to Claude.
    const QUrl uri(target == QStringLiteral("ai") ? QStringLiteral("https://chatgpt.com/")
                                                  : QStringLiteral("https://claude.ai/"));
    connect(open, &QPushButton::clicked, this, [this, target, uri] { openWebsite(target, uri); });
    auto* openRow = new QHBoxLayout;
    openRow->addWidget(open);
    openRow->addStretch(1);
    layout->addLayout(openRow);
    if (launchFailures_.contains(target)) {
      QLabel* failure = text(pick(s, InlineText::checkOpenFailed), row, "error");
      failure->setObjectName(QStringLiteral("connection-check-launch-error-") + target);
      layout->addWidget(failure);
    }
  }
  return row;
}

// Reads report_ without testing it, so it may be called only while a report is present, as
// render() does.
QWidget* ConnectionCheckPage::pathBlock() {
  const AppLocalizations s = scope_.appStrings();
  const VpnPathCheckResult& path = report_->vpnPath;
  auto* block = new QWidget;
  block->setObjectName(QStringLiteral("vpn-path-result"));
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 4, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(strong(pick(s, InlineText::checkVpnPath), block));
  InlineText message = InlineText::checkPathUnavailable;
  switch (path.status) {
    case VpnPathStatus::kDisconnected:
      message = InlineText::checkVpnOff;
      break;
    case VpnPathStatus::kConfirmed:
      message = InlineText::checkPathVerified;
      break;
    case VpnPathStatus::kFailed:
      message = InlineText::checkPathFailed;
      break;
    case VpnPathStatus::kTimedOut:
      message = InlineText::checkTimedOut;
      break;
    case VpnPathStatus::kUnavailable:
      message = InlineText::checkPathUnavailable;
      break;
    case VpnPathStatus::kChanged:
      message = InlineText::checkPathChanged;
      break;
    case VpnPathStatus::kCancelled:
      message = InlineText::checkCancelled;
      break;
  }
  // A confirmed path gets a richer line than the message chosen above, with the node and the time
  // where they are known.
  if (path.status == VpnPathStatus::kConfirmed) {
    // A missing name and one made of spaces are treated alike: both fall back to the text without
    // a node.
    const QString name = path.nodeName.value_or(QString()).trimmed();
    const QString line = name.isEmpty() ? pick(s, InlineText::checkPathVerified)
                                        : pick(s, InlineText::checkPathVerifiedThrough,
                                               {localizedNodeLabel(s, name)});
    layout->addWidget(
        markedLine(mark(QStringLiteral("\u2713"), kGreen, QStringLiteral("vpn-path-ok"), block),
                   text(line, block, "muted"), block));
    // Any other value adds no line, so a mismatch or an unknown exit is not mentioned here.
    if (path.egressMatch == QStringLiteral("matched")) {
      layout->addWidget(text(pick(s, InlineText::checkExitMatches), block, "muted"));
    }
    if (path.durationMs.has_value()) {
      layout->addWidget(
          text(pick(s, InlineText::checkTestRequestMs, {QString::number(*path.durationMs)}), block,
               "muted"));
    }
  } else {
    layout->addWidget(text(pick(s, message), block, "muted"));
  }
  return block;
}

// Lists the countries seen by the services and sums them up in a note. It needs a report; render()
// calls it when at least one AI location is known.
QWidget* ConnectionCheckPage::locationPanel() {
  const AppLocalizations s = scope_.appStrings();
  const QString locale = s.localeName();
  QVBoxLayout* layout = nullptr;
  QWidget* frame = panel(nullptr, &layout);
  frame->setObjectName(QStringLiteral("connection-location"));
  layout->addWidget(strong(pick(s, InlineText::checkLocationTitle), frame));
  const auto& general = report_->generalLocation;
  if (general.has_value()) {
    layout->addWidget(
        text(pick(s, InlineText::checkOtherWebsites, {countryName(general->country, locale)}),
             frame, "muted"));
  }
  // Pointers to the optionals avoid copying the locations; they stay valid because the report does
  // not change during this method.
  const std::pair<QString, const std::optional<AiEgressLocation>*> ai[] = {
      {QStringLiteral("ChatGPT"), &report_->aiLocation},
      {QStringLiteral("Claude"), &report_->claudeLocation}};
  bool differ = false;
  for (const auto& [name, location] : ai) {
    if (!location->has_value()) continue;
    layout->addWidget(text(
        pick(s, InlineText::checkLocationLine, {name, countryName((*location)->country, locale)}),
        frame, "muted"));
    // One different country is enough. With general DE, ChatGPT DE and Claude US, differ becomes
    // true, and a connected VPN gives checkSplitRouting; with DE for all three it gives
    // checkSameRegion.
    if (general.has_value() && (*location)->country != general->country) differ = true;
  }
  const ConnectionCheckStatus os = report_->snapshot.osStatus;
  // The note compares against the general location and depends on the VPN state, so it is left out
  // if either is unknown.
  if (general.has_value() &&
      (os == ConnectionCheckStatus::kConnected || os == ConnectionCheckStatus::kDisconnected)) {
    const bool connected = os == ConnectionCheckStatus::kConnected;
    const InlineText note =
        connected ? (differ ? InlineText::checkSplitRouting : InlineText::checkSameRegion)
                  : (differ ? InlineText::checkNotThroughNuvrel : InlineText::checkAllDirect);
    QLabel* line = text(pick(s, note), frame);
    line->setObjectName(QStringLiteral("connection-location-note"));
    layout->addWidget(line);
  }
  return frame;
}

QWidget* ConnectionCheckPage::sitesPanel() {
  const AppLocalizations s = scope_.appStrings();
  QVBoxLayout* layout = nullptr;
  QWidget* frame = panel(nullptr, &layout);
  frame->setObjectName(QStringLiteral("connection-sites"));
  layout->addWidget(strong(pick(s, InlineText::checkWebsiteAccess), frame));
  // Goes through the same list twice, international sites first, keeping the report's order within
  // each group. A heading appears even if its group has no sites.
  for (const bool mainland : {false, true}) {
    QLabel* heading =
        text(pick(s, mainland ? InlineText::checkMainland : InlineText::checkInternational), frame,
             "caption");
    layout->addSpacing(4);
    layout->addWidget(heading);
    for (const SiteReachability& site : report_->sites) {
      if (connectionSiteMainland(site.site) != mainland) continue;
      auto* row = new QWidget(frame);
      row->setObjectName(QStringLiteral("connection-site-") + connectionSiteName(site.site));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(8);
      // The starting values describe a fast site; the branches below change them for a slow or
      // unreachable one.
      QString glyph = QStringLiteral("\u25CF");
      QString color = kGreen;
      QString time;
      // No latency means no answer. With one, 999 shows green as "999 ms", while 1000 turns amber
      // and is given in seconds as 1.0, and 1400 as 1.4.
      if (!site.latencyMs.has_value()) {
        glyph = QStringLiteral("\u2715");
        color = QStringLiteral("#C5221F");
        time = pick(s, InlineText::checkCantConnect);
      } else if (*site.latencyMs >= 1000) {
        color = kAmber;
        time = pick(s, InlineText::checkSlowSeconds,
                    {QString::number(static_cast<double>(*site.latencyMs) / 1000.0, 'f', 1)});
      } else {
        time = QString::number(*site.latencyMs) + QStringLiteral(" ms");
      }
      QLabel* marker =
          mark(glyph, color,
               QStringLiteral("connection-site-marker-") + connectionSiteName(site.site), row);
      marker->setProperty("markerColor", color);
      QLabel* name = new QLabel(siteName(s, site.site), row);
      QLabel* value = new QLabel(time, row);
      value->setObjectName(QStringLiteral("connection-site-time-") + connectionSiteName(site.site));
      value->setProperty("role", QStringLiteral("muted"));
      line->addWidget(marker);
      line->addWidget(name, 1);
      line->addWidget(value);
      // Joins name and time, so assistive tools can read the row as one item instead of separate
      // labels.
      row->setAccessibleName(name->text() + QStringLiteral(": ") + time);
      layout->addWidget(row);
    }
  }
  return frame;
}

// Draws the whole page from the current members. The body and buttons are created anew each time,
// so pointers to them must not be kept across a call; look them up by object name instead.
void ConnectionCheckPage::render() {
  const AppLocalizations s = scope_.appStrings();
  title_->setText(pick(s, InlineText::checkConnection));
  setAccessibleName(title_->text());
  auto* body = new QWidget;
  body->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(24, 4, 24, 16);
  layout->setSpacing(12);
  if (busy_) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* spinner = new Spinner(20, body);
    spinner->setObjectName(QStringLiteral("connection-check-progress"));
    QLabel* label = text(
        pick(s, rebuilding_ ? InlineText::rebuildingConnection : InlineText::checkingConnection),
        body);
    label->setObjectName(QStringLiteral("connection-check-status"));
    row->addWidget(spinner);
    row->addWidget(label, 1);
    layout->addLayout(row);
  }
  // Covers both a check that failed and a page that was given no check.
  if (failed_ || inputs_.check == nullptr) {
    QLabel* unavailable = text(pick(s, InlineText::checksUnavailable), body, "error");
    unavailable->setObjectName(QStringLiteral("connection-check-unavailable"));
    layout->addWidget(unavailable);
  }
  if (rebuildFailed_) {
    QLabel* error = text(pick(s, InlineText::rebuildFailedRetry), body, "error");
    error->setObjectName(QStringLiteral("rebuild-connection-error"));
    layout->addWidget(error);
  }
  // Evaluated once, so the explanation in the body and the button below cannot disagree.
  const bool offered = rebuildOffered();
  if (offered) {
    QLabel* explanation = text(pick(s, InlineText::rebuildExplanation), body);
    explanation->setObjectName(QStringLiteral("rebuild-connection-explanation"));
    layout->addWidget(explanation);
  }
  if (report_.has_value()) {
    auto* results = new QWidget(body);
    results->setObjectName(QStringLiteral("connection-check-results"));
    auto* blocks = new QVBoxLayout(results);
    blocks->setContentsMargins(0, 0, 0, 0);
    blocks->setSpacing(12);
    // Reused for each card: panel() points it at the new card's layout, so widgets must be added
    // before the next panel() call.
    QVBoxLayout* inner = nullptr;
    QWidget* connection = panel(results, &inner);
    const ConnectionCheckStatus os = report_->snapshot.osStatus;
    const QString status = os == ConnectionCheckStatus::kUnknown
                               ? pick(s, InlineText::checkUnableToConfirm)
                               : s.ui(connectionCheckStatusName(os));
    QLabel* statusLine = strong(
        pick(s, InlineText::checkStatusLine, {pick(s, InlineText::checkVpnConnection), status}),
        connection);
    inner->addWidget(statusLine);
    inner->addWidget(pathBlock());
    blocks->addWidget(connection);
    QWidget* service = panel(results, &inner);
    inner->addWidget(resultRow(QStringLiteral("controlPlane"),
                               pick(s, InlineText::checkNuvrelService), report_->controlPlane));
    blocks->addWidget(service);
    QWidget* ai = panel(results, &inner);
    inner->addWidget(resultRow(QStringLiteral("ai"), QStringLiteral("ChatGPT"), report_->ai));
    inner->addWidget(makeDivider(ai));
    inner->addWidget(
        resultRow(QStringLiteral("claude"), QStringLiteral("Claude"), report_->claude));
    inner->addWidget(text(pick(s, InlineText::checkTryAiWebsite), ai, "muted"));
    blocks->addWidget(ai);
    if (report_->aiLocation.has_value() || report_->claudeLocation.has_value()) {
      blocks->addWidget(locationPanel());
    }
    if (!report_->sites.empty()) blocks->addWidget(sitesPanel());
    blocks->addWidget(text(pick(s, InlineText::checkVpnResultScope), results, "caption"));
    QStringList spoken;
    // Runs after the blocks were added, since adding them to the layout makes them children of
    // results and lets the search find their labels. run() announces the joined text when a check
    // ends.
    for (QLabel* label : results->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) spoken << label->text();
    }
    results->setAccessibleDescription(spoken.join(QLatin1Char('\n')));
    layout->addWidget(results);
  }
  layout->addWidget(text(pick(s, InlineText::checkFootnote), body, "caption"));
  layout->addStretch(1);
  // Read before the body is replaced, so that a redraw, for instance after a website launch, does
  // not throw the reader back to the top.
  const int scrollPosition =
      scroll_->verticalScrollBar() != nullptr ? scroll_->verticalScrollBar()->value() : 0;
  // The scroll area takes ownership of the new body and deletes the previous one.
  scroll_->setWidget(body);
  body_ = body;
  scroll_->verticalScrollBar()->setValue(scrollPosition);

  // takeAt() passes ownership of the layout item but not of its widget, so both are disposed of
  // here. Stretch items have no widget. deleteLater() is needed because render() may be running
  // inside a click on one of these buttons.
  while (QLayoutItem* item = buttons_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  if (busy_) {
    QPushButton* cancel =
        makeButton(ButtonVariant::outlined, QStringLiteral("cancel-connection-check"), this);
    cancel->setText(s.ui(QStringLiteral("cancel")));
    // Looks at rebuilding_ at the time of the click. Neither branch clears busy_; the page waits
    // for the cancelled work to end and is redrawn then.
    connect(cancel, &QPushButton::clicked, this, [this] {
      if (rebuilding_) {
        cancelRebuild();
      } else if (inputs_.check != nullptr) {
        inputs_.check->cancel();
      }
    });
    buttons_->addStretch(1);
    buttons_->addWidget(cancel);
    // While busy, Cancel is the only button, so the page offers no way to close it or start other
    // work.
    return;
  }
  if (offered) {
    QPushButton* rebuildButton =
        makeButton(ButtonVariant::outlined, QStringLiteral("rebuild-connection"), this);
    rebuildButton->setText(pick(s, InlineText::checkRebuildConnection));
    connect(rebuildButton, &QPushButton::clicked, this, [this] { rebuild(); });
    buttons_->addWidget(rebuildButton);
  }
  buttons_->addStretch(1);
  QPushButton* runButton =
      makeButton(ButtonVariant::outlined, QStringLiteral("confirm-connection-check"), this);
  runButton->setText(
      pick(s, report_.has_value() ? InlineText::checkAgain : InlineText::checkConnection));
  runButton->setEnabled(inputs_.check != nullptr);
  connect(runButton, &QPushButton::clicked, this, [this] { run(); });
  QPushButton* done =
      makeButton(ButtonVariant::filled, QStringLiteral("close-connection-check"), this);
  done->setText(pick(s, InlineText::checkDone));
  // Closing goes through the host that presented the page; without a host the click does nothing.
  connect(done, &QPushButton::clicked, this, [this] {
    if (scope_.sheetHost() != nullptr) scope_.sheetHost()->close(this);
  });
  buttons_->addWidget(runButton);
  buttons_->addWidget(done);
}

// Keeps its own inputs and copies them into a new page on each click, so a page starts fresh and
// shares no results with an earlier one.
ManualConnectionCheckTile::ManualConnectionCheckTile(ViewScope& scope,
                                                     ConnectionCheckPageInputs inputs,
                                                     QWidget* parent)
    : QPushButton(parent), scope_(scope), inputs_(std::move(inputs)) {
  setObjectName(QString::fromLatin1(kObjectName));
  const SupportRow row = buildSupportRow(this, QStringLiteral("\u29BF"));
  title_ = row.title;
  subtitle_ = row.subtitle;
  connect(this, &QPushButton::clicked, this,
          [this] { ConnectionCheckPage::open(scope_, inputs_); });
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
  // The labels made above get their texts here, and again whenever the catalogue changes.
  retranslate();
}

// Copies the visible texts into the accessible name and description, because the button itself has
// no text set here to be read out.
void ManualConnectionCheckTile::retranslate() {
  const AppLocalizations s = scope_.appStrings();
  title_->setText(pick(s, InlineText::checkConnection));
  subtitle_->setText(pick(s, InlineText::checkConnectionSubtitle));
  setAccessibleName(title_->text());
  setAccessibleDescription(subtitle_->text());
}

}  // namespace nuvrel::app

/*
 * Turns notices from the client's producers into events of a closed vocabulary, keeps them in
 * memory and mirrors them to a preference store. An event is built by record, which reads the
 * current attempt from the ambient context, tests the optional values against the schema, then
 * appends, prunes and asks for a write. Writes go through a single coroutine that gathers the
 * changes of a turn, and nothing reaches a store until initialize has supplied one. A clear raises
 * a generation number, and work begun under an older number is dropped. Retry links between
 * attempts live beside the log and are rebuilt from it at start.
 */
#include "client/diagnostics/connection_events.h"

#include <QDateTime>
#include <QStringView>
#include <algorithm>
#include <limits>

#include "base/encoding.h"
#include "client/diagnostics/diagnostics_report.h"
#include "client/diagnostics/recorded_failure.h"
#include "client/diagnostics/stored_event_document.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {
namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// An absent or out-of-range revision becomes the text "unknown" instead of losing its key: 1 and
// 2147483647 stay numbers, while 0 and 2147483648 do not.
Value revisionValue(const std::optional<std::int64_t>& revision) {
  if (revision.has_value() && *revision >= 1 && *revision <= ConnectionEventSchema::kMaxRevision) {
    return Value(*revision);
  }
  return Value("unknown");
}

std::string listedOrUnknown(std::string_view key, const QString& value) {
  std::string text = utf8(value);
  return ConnectionEventSchema::inValueSet(key, text) ? text : std::string("unknown");
}

// Adds candidates one at a time, keeping each only when the event stays valid, so a value
// the vocabulary refuses is left out without costing the event.
class EventBuilder {
 public:
  explicit EventBuilder(ValueMap& event) : event_(event) {}

  // The first value of a key wins; a later one is ignored. The candidate is appended first because
  // the schema judges whole events, and it is taken out again on refusal. An event that already
  // holds a refused value would fail here for later candidates too, so the fields appended without
  // a check must be valid before a builder is used.
  void add(std::string_view key, Value value) {
    if (event_.contains(key)) return;
    event_.appendUnchecked(std::string(key), std::move(value));
    if (!ConnectionEventSchema::isValid(event_, ConnectionEvents::stages())) event_.remove(key);
  }
  // An empty optional leaves its key out of the event, in contrast to the values that fall back to
  // "unknown".
  void add(std::string_view key, const std::optional<QString>& value) {
    if (value.has_value()) add(key, Value(utf8(*value)));
  }
  void add(std::string_view key, const std::optional<std::int64_t>& value) {
    if (value.has_value()) add(key, Value(*value));
  }
  void add(std::string_view key, const std::optional<bool>& value) {
    if (value.has_value()) add(key, Value(*value));
  }

 private:
  // Edits the caller's event in place, so the event must outlive the builder.
  ValueMap& event_;
};

}  // namespace

// The coroutines get a weak pointer to alive_ and test it after each wait, since the object may be
// destroyed while they sleep. The scheduler is held by reference and must outlive this object.
ConnectionEvents::ConnectionEvents(Scheduler& scheduler, WallClock wallClock)
    : scheduler_(scheduler),
      wallClock_(std::move(wallClock)),
      alive_(std::make_shared<int>(0)),
      scopeId_(newId()) {}

ConnectionEvents::~ConnectionEvents() = default;

ConnectionEvents& ConnectionEvents::instance() {
  // Never destroyed: producers may record until the very end of the process.
  static ConnectionEvents* const kInstance = new ConnectionEvents(Scheduler::defaultScheduler());
  return *kInstance;
}

std::int64_t ConnectionEvents::systemWallClock() { return QDateTime::currentMSecsSinceEpoch(); }

// A clock set before the epoch gives 0 instead of a negative time.
std::int64_t ConnectionEvents::now() const { return std::max<std::int64_t>(0, wallClock_()); }

// Built on the first call and shared by the check of new events and the loading of stored ones, so
// both accept the same stages.
const DiagnosticStageSet& ConnectionEvents::stages() {
  static const DiagnosticStageSet kStages = [] {
    DiagnosticStageSet stages;
    for (DiagnosticStage stage : allDiagnosticStages()) {
      stages.emplace(diagnosticStageName(stage));
    }
    return stages;
  }();
  return kStages;
}

const AmbientKey<AttemptContext>& ConnectionEvents::attemptKey() {
  static const AmbientKey<AttemptContext> kKey;
  return kKey;
}

// Empty when the caller runs outside an attempt. Reading it from the ambient context spares
// producers from passing the attempt along.
std::optional<AttemptContext> ConnectionEvents::currentAttempt() {
  return AmbientContext::current().get(attemptKey());
}

std::optional<QString> ConnectionEvents::currentAttemptId() {
  const std::optional<AttemptContext> attempt = currentAttempt();
  if (!attempt.has_value()) return std::nullopt;
  return attempt->attemptId;
}

std::optional<QString> ConnectionEvents::currentAction() {
  const std::optional<AttemptContext> attempt = currentAttempt();
  if (!attempt.has_value()) return std::nullopt;
  return attempt->action;
}

QString ConnectionEvents::newId() { return QString::fromStdString(randomUuidV4()); }

// Both generation tests return before any counter moves, so a dropped event uses up no sequence
// number and does not count as a network change.
void ConnectionEvents::record(DiagnosticStage stage, const QString& code, std::int64_t durationMs,
                              const EventValues& values) {
  // An observation taken before a clear describes the old scope: one made at generation 3 is
  // dropped once a clear has raised the number to 4.
  if (values.observationGeneration.has_value() && *values.observationGeneration != generation_) {
    return;
  }
  const std::optional<AttemptContext> attempt = currentAttempt();
  // Work of an attempt that began before a clear does not reach the new scope.
  if (attempt.has_value() && attempt->generation != generation_) return;

  // The count goes up before the event is built, so the event that reports the change already
  // carries the new number. It stays at its maximum once it gets there.
  if ((stage == DiagnosticStage::kNetwork || stage == DiagnosticStage::kLifecycle) &&
      values.reason == QStringLiteral("networkChanged")) {
    networkGeneration_ =
        std::min(networkGeneration_ + 1, ConnectionEventSchema::kMaxNetworkGeneration);
  }

  // The basic fields are appended without a check, so each must already be in its accepted form.
  // That is why the numbers are clamped and the code is reduced here.
  ValueMap event;
  event.reserve(24);
  event.appendUnchecked("time", Value(std::max<std::int64_t>(0, wallClock_())));
  event.appendUnchecked("stage", Value(diagnosticStageName(stage)));
  // A duration of -5 is stored as 0 and one of 700000 as 600000, so an odd measurement does not
  // cost the event.
  event.appendUnchecked("durationMs", Value(std::clamp<std::int64_t>(
                                          durationMs, 0, ConnectionEventSchema::kMaxDurationMs)));
  event.appendUnchecked("durationMeasured", Value(values.durationMeasured));
  event.appendUnchecked("code", Value(ConnectionEventSchema::code(std::string_view(utf8(code)))));
  event.appendUnchecked("source", Value("app"));
  event.appendUnchecked("producer", Value("appClient"));
  event.appendUnchecked("scopeId", Value(utf8(scopeId_)));
  if (build_.has_value()) event.appendUnchecked("build", Value(*build_));
  // Both network keys are absent until a change has been seen in this scope; clear sets the count
  // back to 0.
  if (networkGeneration_ > 0) {
    event.appendUnchecked("networkGeneration", Value(networkGeneration_));
    event.appendUnchecked("networkRelation", Value("afterObservedChange"));
  }
  // The event takes the current number before the counter moves on, so sequence_ holds the next
  // number to hand out. A clear does not reset it.
  event.appendUnchecked("sequence", Value(sequence_));
  // The numbering stops at its largest value rather than wrapping into numbers no event may
  // carry (a stored log can start it there).
  if (sequence_ < std::numeric_limits<std::int64_t>::max()) ++sequence_;
  // The status and the request id are tested directly instead of through the builder. A status of
  // 0 or 600, or a malformed id, leaves its key out and the event is still recorded.
  if (values.httpStatus.has_value() && *values.httpStatus >= 100 && *values.httpStatus <= 599) {
    event.appendUnchecked("httpStatus", Value(*values.httpStatus));
  }
  if (values.requestId.has_value()) {
    std::string id = utf8(*values.requestId);
    if (ConnectionEventSchema::isRequestId(id)) event.appendUnchecked("requestId", Value(id));
  }

  EventBuilder builder(event);
  // The node and configuration ids themselves stay out of the event; their aliases stand for them.
  // Missing parts of a context are written as "unknown", so a context without an id still yields
  // its alias keys.
  if (values.diagnosticContext.has_value()) {
    const DiagnosticContext& context = *values.diagnosticContext;
    builder.add("nodeAlias", Value(utf8(alias(context.nodeId, 'n', nodeAliases_))));
    builder.add("configurationAlias",
                Value(utf8(alias(context.configurationId, 'c', configurationAliases_))));
    builder.add("mode", Value(listedOrUnknown("mode", context.mode)));
    builder.add("protocol", Value(listedOrUnknown("protocol", context.protocol)));
    builder.add("configurationRevision", revisionValue(context.configurationRevision));
    builder.add("routingRevision", revisionValue(context.routingRevision));
    builder.add("routeEvidence", Value("unknown"));
  }
  builder.add("contextKind", values.contextKind);
  // An id given by the caller wins over that of the ambient attempt, and with neither the key is
  // left out. The action below follows the same rule, while retryOf comes from the ambient attempt
  // alone.
  builder.add("attemptId", values.attemptId.has_value()
                               ? values.attemptId
                               : (attempt ? std::optional(attempt->attemptId) : std::nullopt));
  builder.add("retryOf", attempt ? attempt->retryOf : std::nullopt);
  builder.add("action", values.action.has_value()
                            ? values.action
                            : (attempt ? std::optional(attempt->action) : std::nullopt));
  builder.add("sessionId", values.sessionId);
  builder.add("outcome", values.outcome);
  builder.add("status", values.status);
  builder.add("previousStatus", values.previousStatus);
  builder.add("networkKind", values.networkKind);
  builder.add("reason", values.reason);
  builder.add("target", values.target);
  builder.add("observedAt", values.observedAt);
  builder.add("provenance", values.provenance);
  builder.add("operation", values.operation);
  builder.add("bootstrapStage", values.bootstrapStage);
  builder.add("backendSubcode", values.backendSubcode);
  builder.add("transportCause", values.transportCause);
  builder.add("tlsCause", values.tlsCause);
  builder.add("transportDomain", values.transportDomain);
  builder.add("transportCode", values.transportCode);
  builder.add("failurePhase", values.failurePhase);
  builder.add("nodeCount", values.nodeCount);
  builder.add("selectableCount", values.selectableCount);
  builder.add("selectedAvailable", values.selectedAvailable);
  builder.add("billingPhase", values.billingPhase);
  builder.add("checkoutStatus", values.checkoutStatus);
  builder.add("checkoutPlan", values.checkoutPlan);
  builder.add("customerStatus", values.customerStatus);
  builder.add("blockReason", values.blockReason);
  builder.add("entitlementSource", values.entitlementSource);
  builder.add("entitlementState", values.entitlementState);
  builder.add("usageState", values.usageState);
  builder.add("billingBusy", values.billingBusy);
  builder.add("checkoutBusy", values.checkoutBusy);
  builder.add("billingRefreshing", values.billingRefreshing);
  builder.add("portalBusy", values.portalBusy);
  builder.add("checkoutInFlight", values.checkoutInFlight);
  builder.add("billingInFlight", values.billingInFlight);
  builder.add("pendingCheckout", values.pendingCheckout);
  builder.add("recoveryPresent", values.recoveryPresent);
  builder.add("pollAttempt", values.pollAttempt);
  builder.add("pollLimit", values.pollLimit);
  builder.add("checkoutElapsedMs", values.checkoutElapsedMs);

  // Pruning follows the append so that the new event is covered by it, and the write is requested
  // last so that it stores the pruned log. The caller does not wait for that write.
  retained_.append(std::move(event));
  prune();
  persist();
}

// The first node id of a scope becomes "<scope id>:n1", the second "<scope id>:n2", and a repeated
// id gets its earlier alias back. Nodes and configurations have separate maps, so n1 and c1 can
// exist together. Numbers come from the map's size, which is sound because entries leave only when
// clear empties the map.
QString ConnectionEvents::alias(const std::optional<QString>& id, char letter,
                                std::map<QString, QString>& aliases) {
  const QString unknown = QStringLiteral("unknown");
  if (!id.has_value() || id->isEmpty()) return unknown;
  // size() counts UTF-16 units, which are never fewer than the code points, so a short id passes
  // without conversion. A longer one is counted again in code points, where a surrogate pair
  // counts once.
  if (id->size() > kMaxAliasedIdChars && QStringView(*id).toUcs4().size() > kMaxAliasedIdChars) {
    return unknown;
  }
  // The lookup comes before the limit test, so ids that already have an alias keep it when the map
  // is full; a 257th id becomes "unknown".
  const auto found = aliases.find(*id);
  if (found != aliases.end()) return found->second;
  if (aliases.size() >= ConnectionEventSchema::kMaxAliasNumber) return unknown;
  QString made = scopeId_ + QLatin1Char(':') + QLatin1Char(letter) +
                 QString::number(static_cast<qulonglong>(aliases.size() + 1));
  aliases.emplace(*id, made);
  return made;
}

// `started` must come from the scheduler's own clock. Being steady, it is not disturbed by changes
// to the wall clock. Fractions of a millisecond are cut off.
std::int64_t ConnectionEvents::elapsedMs(std::chrono::steady_clock::time_point started) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - started).count();
}

// Records a change of status, or any report whose code is not "ok". Two reports of the same status
// with "ok" give one event, but the same status with another code gives a second. The comparison
// uses the reduced status, so two different unlisted ones both count as "unknown".
void ConnectionEvents::observeStatus(DiagnosticStage stage, const QString& status,
                                     const std::optional<QString>& code) {
  const QString safeStatus = ConnectionEventSchema::inValueSet("status", utf8(status))
                                 ? status
                                 : QStringLiteral("unknown");
  const QString safeCode =
      code.has_value() ? ConnectionEventSchema::code(*code) : QStringLiteral("ok");
  const std::string_view stageText = diagnosticStageName(stage);
  const QString stageName =
      QString::fromUtf8(stageText.data(), static_cast<qsizetype>(stageText.size()));
  const auto last = lastStatus_.find(stageName);
  if (last != lastStatus_.end() && last->second == safeStatus && safeCode == QStringLiteral("ok")) {
    return;
  }
  // Stays empty for the first status of a stage, so that event has no previousStatus.
  std::optional<QString> previous;
  if (last != lastStatus_.end()) previous = last->second;
  lastStatus_[stageName] = safeStatus;
  // The duration of 0 is a filler, and durationMeasured tells readers not to take it for a
  // measurement.
  record(stage, safeCode, 0,
         {.durationMeasured = false,
          .outcome = QStringLiteral("observed"),
          .previousStatus = previous,
          .status = safeStatus});
}

// An invalid build removes the earlier one, so later events carry no build instead of an outdated
// one.
void ConnectionEvents::observeBuild(const Value& value) {
  if (ConnectionEventSchema::validBuild(value)) {
    build_ = value.asString();
  } else {
    build_.reset();
  }
}

// Returns nullopt inside a running attempt, so nested work is counted under the outer one. If
// "connect" last failed as attempt A, the next "connect" gets a new id, the action "retry" and
// retryOf A. The attempt is only built here; the caller has to make it current.
std::optional<AttemptContext> ConnectionEvents::beginTrace(const QString& action) const {
  if (currentAttempt().has_value()) return std::nullopt;
  AttemptContext attempt{generation_, newId(), action, std::nullopt};
  const auto failed = failedAttempts_.find(action);
  if (failed != failedAttempts_.end()) {
    attempt.action = QStringLiteral("retry");
    attempt.retryOf = failed->second;
  }
  return attempt;
}

// The event takes its attempt id and action from the ambient context, so this must run while the
// attempt is still current. `action` must be the name given to beginTrace, not "retry", because
// the retry links are looked up by that name.
void ConnectionEvents::finishTrace(const AttemptContext& attempt, const QString& action,
                                   const QString& code, const QString& outcome,
                                   const std::optional<QString>& status,
                                   std::chrono::steady_clock::time_point started) {
  record(DiagnosticStage::kAction, code, elapsedMs(started),
         {.outcome = outcome, .status = status});
  // An attempt from before a clear leaves the new scope's retry links alone.
  if (attempt.generation != generation_) return;
  // A repeated failure replaces the stored id, so a retry points to the latest failed attempt. Any
  // other outcome ends the chain.
  if (outcome == QStringLiteral("failed")) {
    failedAttempts_[action] = attempt.attemptId;
  } else {
    failedAttempts_.erase(action);
  }
}

// Cancellation and a change of owner get outcomes of their own, so finishTrace leaves no retry
// link after them.
QString ConnectionEvents::traceOutcomeFor(const QString& failureCode) {
  if (failureCode == QStringLiteral("connection.cancelled")) return QStringLiteral("cancelled");
  if (failureCode == QStringLiteral("connection.owner_changed")) {
    return QStringLiteral("superseded");
  }
  return QStringLiteral("failed");
}

// Rethrows the stored exception to find its type, so `failure` must not be null. An exception of
// another type leaves the details as they were constructed.
ConnectionEvents::FailureDetails ConnectionEvents::describeFailure(
    const std::exception_ptr& failure) {
  FailureDetails details;
  try {
    std::rethrow_exception(failure);
  } catch (const NativeConnectionFailure& native) {
    details.code = QString::fromStdString(native.code());
    if (native.stage().has_value()) details.bootstrapStage = nameOf(*native.stage());
    // A subcode carried by the exception comes first. Without one, the failure's own code serves
    // as the subcode if the vocabulary lists it there.
    if (native.backendSubcode().has_value()) {
      details.backendSubcode = native.backendSubcode();
    } else if (ConnectionEventSchema::inValueSet("backendSubcode", native.code())) {
      details.backendSubcode = details.code;
    }
  } catch (const RecordedFailure& recorded) {
    details.code = QString::fromStdString(recorded.code());
  } catch (...) {
  }
  return details;
}

void ConnectionEvents::recordMeasured(DiagnosticStage stage, bool succeeded,
                                      const FailureDetails* failure,
                                      const std::optional<EnrollmentDiagnostics>& enrollment,
                                      std::chrono::steady_clock::time_point started) {
  EventValues values;
  if (stage == DiagnosticStage::kBootstrap) values.operation = QStringLiteral("bootstrap");
  QString code = succeeded ? QStringLiteral("ok") : QStringLiteral("unknown");
  // The failure's code replaces the one derived from `succeeded`, even when that flag is true.
  if (failure != nullptr) {
    code = failure->code;
    values.bootstrapStage = failure->bootstrapStage;
    values.backendSubcode = failure->backendSubcode;
  }
  // An enrollment tells which node was selected, not which one carries traffic, and contextKind
  // and provenance mark the event accordingly. It has no configuration id or routing revision, so
  // record writes those as "unknown".
  if (enrollment.has_value()) {
    values.nodeCount = enrollment->nodeCount;
    values.selectableCount = enrollment->selectableCount;
    values.diagnosticContext = DiagnosticContext{
        .known = true,
        .nodeId = enrollment->selectedNodeId,
        .configurationId = std::nullopt,
        .mode = QStringLiteral("unknown"),
        .protocol = QStringLiteral("unknown"),
        .configurationRevision = enrollment->selectedConfigurationRevision,
        .routingRevision = std::nullopt,
    };
    values.contextKind = QStringLiteral("selected");
    values.provenance = QStringLiteral("selectedIntent");
    values.selectedAvailable = enrollment->selectedAvailable;
  }
  record(stage, code, elapsedMs(started), values);
}

// ---------------------------------------------------------------------------------------
// Store.

void ConnectionEvents::prune() { retained_.prune(std::max<std::int64_t>(0, wallClock_())); }

// Without a store, persist does nothing and a running writer stops before its next write. Raising
// the number makes the current prune timer end when it next wakes.
void ConnectionEvents::releaseStore() {
  preferences_.reset();
  ++pruneTimer_;
}

void ConnectionEvents::persist() {
  if (preferences_ == nullptr) return;
  // Set before the test for a running writer, so that the writer sees the change and makes another
  // pass. Three records in one turn thus lead to one write.
  dirty_ = true;
  if (writerRunning_) return;
  writerRunning_ = true;
  // The writer belongs to no attempt, whoever happened to trigger it.
  AmbientScope detached{AmbientContext()};
  writer_ = runWriter(alive_);
}

// `alive` is a copy in the coroutine's own frame and can be read after the object is gone. Members
// may be touched only once it has been tested after a wait.
Future<void> ConnectionEvents::runWriter(std::weak_ptr<void> alive) {
  // Starting on a later turn lets every record of this turn join one write.
  co_await scheduler_.delay(std::chrono::milliseconds(0));
  if (alive.expired()) co_return;
  while (dirty_) {
    // Cleared before encoding: an event recorded during the write sets it again and gets its own
    // pass. Clearing it after the write would lose that event from the store.
    dirty_ = false;
    const std::string document = retained_.encodeDocument();
    // The local pointer keeps the store alive until the write ends, even if releaseStore drops the
    // member meanwhile.
    const std::shared_ptr<ConnectionEventPreferences> store = preferences_;
    if (store == nullptr) break;  // the store was taken away while a write was in flight
    bool stored = false;
    bool threw = false;
    try {
      stored = co_await store->setString(QString::fromLatin1(kConnectionDiagnosticsKey),
                                         QString::fromStdString(document));
    } catch (...) {
      threw = true;
    }
    if (alive.expired()) co_return;
    lastWriteSucceeded_ = stored && !threw;
    // An exception ends the writer even if changes are waiting, and the next persist starts a new
    // one. A plain false result only marks the write as failed.
    if (threw) break;
  }
  // Needed on every way out while the object lives, because persist starts no writer as long as
  // this is true.
  writerRunning_ = false;
}

// Ages the log even when no events arrive. Each timer keeps the number it was started with: after
// a second initialize the member is one higher, and the older timer ends at its next wake.
Future<void> ConnectionEvents::runPruneTimer(std::weak_ptr<void> alive, std::uint64_t timer) {
  while (true) {
    co_await scheduler_.delay(kPrunePeriod);
    if (alive.expired() || timer != pruneTimer_) co_return;
    prune();
    persist();
  }
}

// Replays the retained action events in order to rebuild the retry links. If A is a failed
// "connect" and B a failed retry of A, B is traced back to "connect" and the link points to B; had
// B succeeded, the link would be gone.
void ConnectionEvents::restoreAttempts() {
  failedAttempts_.clear();
  // Maps an attempt id to its original action, since a retry's event names only "retry" and the
  // attempt it follows.
  std::map<std::string, std::string> actions;
  for (const RetainedEvents::Entry& entry : retained_.entries()) {
    const ValueMap& event = entry.event;
    const Value* stage = event.find("stage");
    const Value* attemptId = event.find("attemptId");
    if (stage == nullptr || !stage->isString() || stage->asString() != "action" ||
        attemptId == nullptr || !attemptId->isString()) {
      continue;
    }
    const Value* actionValue = event.find("action");
    if (actionValue == nullptr || !actionValue->isString()) continue;
    std::string action = actionValue->asString();
    if (action == "retry") {
      const Value* retryOf = event.find("retryOf");
      const auto original = retryOf != nullptr && retryOf->isString()
                                ? actions.find(retryOf->asString())
                                : actions.end();
      // A retry whose earlier attempt is no longer in the log cannot be tied to an action, so it
      // is skipped.
      if (original == actions.end()) continue;
      action = original->second;
    }
    // Stored before the outcome is looked at, so a later retry can be traced through an attempt
    // that has none.
    actions[attemptId->asString()] = action;
    const Value* outcome = event.find("outcome");
    if (outcome == nullptr || !outcome->isString()) continue;
    const std::string& result = outcome->asString();
    const QString key = QString::fromStdString(action);
    if (result == "failed") {
      failedAttempts_[key] = QString::fromStdString(attemptId->asString());
    } else if (result == "succeeded" || result == "cancelled" || result == "superseded") {
      failedAttempts_.erase(key);
    }
  }
}

// The stored log is read once, with the first store that is not null; a later call changes the
// store and keeps the events in memory. The returned future is ready at once and does not stand
// for the write.
Future<void> ConnectionEvents::initialize(std::shared_ptr<ConnectionEventPreferences> preferences) {
  preferences_ = std::move(preferences);
  if (!loaded_ && preferences_ != nullptr) {
    // Set before the read, so a log that fails to load is not tried again.
    loaded_ = true;
    try {
      const std::optional<QString> text =
          preferences_->getString(QString::fromLatin1(kConnectionDiagnosticsKey));
      if (text.has_value()) StoredEventDocument::load(*text, stages(), retained_, sequence_);
    } catch (...) {
      // Whatever cannot be read costs the stored log, counted once; the next write
      // replaces it.
      retained_.addDropped(1);
    }
  }
  // Pruning comes before the links are rebuilt, so expired events create none. The write that
  // follows brings the store in line with memory.
  prune();
  restoreAttempts();
  persist();
  // The number is raised first so that a timer from an earlier call retires. The new one starts
  // outside any attempt, because it outlives the caller's work.
  ++pruneTimer_;
  AmbientScope detached{AmbientContext()};
  runPruneTimer(alive_, pruneTimer_);
  return Future<void>::ready();
}

// Memory is emptied before the first wait, so events recorded meanwhile belong to the new scope.
// The build and the sequence number carry over. With a store present, the future fails if the last
// write did not succeed.
Future<void> ConnectionEvents::clear() {
  std::weak_ptr<void> alive = alive_;
  ++generation_;
  scopeId_ = newId();
  networkGeneration_ = 0;
  nodeAliases_.clear();
  configurationAliases_.clear();
  lastStatus_.clear();
  failedAttempts_.clear();
  retained_.clear();
  // The empty log has to overwrite the stored one. If a writer is already running, it makes a
  // further pass for this.
  persist();
  if (writerRunning_) {
    // A copy of the handle, because a later persist may replace writer_ while this waits.
    const Future<void> writer = writer_;
    try {
      co_await writer;
    } catch (...) {
      // A writer that could not finish leaves lastWriteSucceeded as it was.
    }
    if (alive.expired()) co_return;
  }
  if (preferences_ != nullptr && !lastWriteSucceeded_) {
    throw StateError(QStringLiteral("Diagnostics could not be cleared"));
  }
}

// The report is built from memory and does not wait for the write requested here, so its write
// flag tells how the last finished write went.
std::string ConnectionEvents::exportReport(const ValueMap& metadata, const Value& journal,
                                           const Value& updates) {
  prune();
  persist();
  return DiagnosticsReport::build({retained_.events(), retained_.truncatedEvents(),
                                   retained_.droppedEvents(), lastWriteSucceeded_},
                                  now(), metadata, journal, updates);
}

}  // namespace nuvrel::app

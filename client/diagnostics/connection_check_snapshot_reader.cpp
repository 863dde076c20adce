/*
 * Takes one snapshot of the connection by running five independent reads side by side: two
 * statuses, the provider's session and two contexts. Each read has its own time limit, turns a
 * failure into an unknown value, and then records what it saw under the current attempt. The
 * results are joined at the end, where the OS status and the provider session together decide
 * whether the provider counts as live. The coroutines share the inputs through a shared pointer,
 * so they do not depend on the reader object staying alive.
 */
#include "client/diagnostics/connection_check_snapshot_reader.h"

#include <array>

#include "base/async/timeout.h"
#include "client/diagnostics/check_deadline.h"
#include "client/diagnostics/connection_event_schema.h"
#include "client/diagnostics/connection_events.h"

namespace nuvrel::app {
namespace {

using Inputs = std::shared_ptr<const ConnectionCheckSnapshotInputs>;

constexpr std::array<const char*, 7> kStatusNames = {"disconnected", "connecting",    "connected",
                                                     "reconnecting", "disconnecting", "failed",
                                                     "unknown"};

const QString kOk = QStringLiteral("ok");
const QString kUnavailable = QStringLiteral("diagnostic.status_unavailable");
const QString kObserved = QStringLiteral("observed");

// Starts an input and puts the read limit on it. An input that throws before it returns a future
// is turned into a failed future, so callers handle both kinds of failure at their one co_await.
template <class T>
Future<T> bounded(ConnectionEvents& events, const std::function<Future<T>()>& input) {
  Future<T> work;
  try {
    work = input();
  } catch (...) {
    work = Future<T>::failed(std::current_exception());
  }
  return withTimeout(events.scheduler(), std::move(work),
                     ConnectionCheckSnapshotReader::kReadLimit);
}

// The parameters are taken by value because they must live in the coroutine's frame across the
// co_await, after the caller's own variables may have gone.
Future<ConnectionCheckStatus> readStatus(Inputs inputs, bool app, QString operation) {
  ConnectionEvents& events = *inputs->events;
  const auto& input = app ? inputs->appStatus : inputs->osStatus;
  ConnectionCheckStatus status = ConnectionCheckStatus::kUnknown;
  std::optional<std::int64_t> observedAt;
  if (input) {
    Future<ConnectionCheckStatus> reading = bounded(events, input);
    try {
      status = co_await reading;
      // Set only after the await succeeds, so this also serves as the success flag below. An input
      // that answers kUnknown is therefore recorded as "ok" with a time, while a timeout gives the
      // same status but is recorded as unavailable.
      observedAt = events.now();
    } catch (...) {
      status = ConnectionCheckStatus::kUnknown;
    }
  }
  const QString provenance =
      !observedAt.has_value() ? QStringLiteral("unknown")
                              : (app ? QStringLiteral("appCubit") : QStringLiteral("osDiagnostic"));
  events.record(app ? DiagnosticStage::kAppStatus : DiagnosticStage::kOsStatus,
                observedAt.has_value() ? kOk : kUnavailable, 0,
                {.durationMeasured = false,
                 .observedAt = observedAt,
                 .operation = operation,
                 .outcome = kObserved,
                 .provenance = provenance,
                 .status = connectionCheckStatusName(status)});
  co_return status;
}

Future<void> readContext(Inputs inputs, bool selected, QString operation) {
  const auto& input = selected ? inputs->selectedContext : inputs->appliedContext;
  // A missing context input leaves no event at all, unlike a missing status input, which is
  // recorded as unavailable.
  if (!input) co_return;
  ConnectionEvents& events = *inputs->events;
  DiagnosticContext context{
      .known = false, .mode = QStringLiteral("unknown"), .protocol = QStringLiteral("unknown")};
  Future<DiagnosticContext> reading = bounded(events, input);
  try {
    context = co_await reading;
  } catch (...) {
    // Built afresh so that a failed read is recorded exactly like an unknown context.
    context = DiagnosticContext{
        .known = false, .mode = QStringLiteral("unknown"), .protocol = QStringLiteral("unknown")};
  }
  std::optional<std::int64_t> observedAt;
  // A read can succeed and still carry no knowledge. Only the known flag earns a time, an "ok"
  // code and a named provenance.
  if (context.known) observedAt = events.now();
  const QString provenance = !context.known ? QStringLiteral("unknown")
                                            : (selected ? QStringLiteral("selectedIntent")
                                                        : QStringLiteral("providerStatus"));
  events.record(DiagnosticStage::kConfiguration, context.known ? kOk : kUnavailable, 0,
                {.contextKind = selected ? QStringLiteral("selected") : QStringLiteral("applied"),
                 .diagnosticContext = context,
                 .durationMeasured = false,
                 .observedAt = observedAt,
                 .operation = operation,
                 .outcome = kObserved,
                 .provenance = provenance});
}

bool liveAvailability(const Value* value) {
  return value != nullptr && value->isString() &&
         (value->asString() == "available" || value->asString() == "partial");
}

// Prefers the journal the caller already asked for and calls the input only without one, so the
// provider is not asked twice. The result is empty unless the journal holds a session that passes
// every test below.
Future<std::optional<ValueMap>> readSession(Inputs inputs, std::optional<Future<Value>> journal,
                                            QString operation) {
  ConnectionEvents& events = *inputs->events;
  Future<Value> source;
  if (journal.has_value()) {
    source = withTimeout(events.scheduler(), *journal, ConnectionCheckSnapshotReader::kReadLimit);
  } else if (inputs->providerJournal) {
    source = bounded(events, inputs->providerJournal);
  } else {
    // An empty value is not a map, so having no source takes the same path as a failed read and
    // ends as unavailable.
    source = Future<Value>::ready(Value());
  }
  Value value;
  try {
    value = co_await source;
  } catch (...) {
    value = Value();
  }
  std::optional<ValueMap> session;
  // Both availability fields must say "available" or "partial"; one good field does not make up
  // for the other.
  if (value.isMap() && liveAvailability(value.get("liveAvailability")) &&
      liveAvailability(value.get("availability")) && value.get("activeSession") != nullptr) {
    // The current time is the upper bound for the session's timestamps, so a session that claims
    // to start in the future is refused.
    session = ConnectionEventSchema::session(*value.get("activeSession"), events.now());
    if (session.has_value()) {
      // The schema lets a session omit lastObservedAt, but the at() call below depends on it, so
      // such a session is discarded here.
      const Value* last = session->find("lastObservedAt");
      if (last == nullptr || !last->isInt()) session.reset();
    }
  }
  const auto text = [&](const char* key) -> std::optional<QString> {
    const Value* field = session.has_value() ? session->find(key) : nullptr;
    if (field == nullptr || !field->isString()) return std::nullopt;
    return QString::fromStdString(field->asString());
  };
  std::optional<std::int64_t> observedAt;
  // The event carries the time the provider last observed the session, not the time of this read,
  // so an old journal is not made to look fresh.
  if (session.has_value()) observedAt = session->at("lastObservedAt").asInt();
  events.record(DiagnosticStage::kProvider, session.has_value() ? kOk : kUnavailable, 0,
                {.durationMeasured = false,
                 .observedAt = observedAt,
                 .operation = operation,
                 .outcome = kObserved,
                 .provenance = session.has_value() ? QStringLiteral("providerJournal")
                                                   : QStringLiteral("unknown"),
                 .sessionId = text("sessionId"),
                 .status = text("status").value_or(QStringLiteral("unknown"))});
  co_return session;
}

Future<ConnectionCheckSnapshot> readAll(Inputs inputs, std::optional<Future<Value>> journal,
                                        QString operation) {
  // All five start before any is awaited, so they overlap.
  Future<ConnectionCheckStatus> app = readStatus(inputs, true, operation);
  Future<ConnectionCheckStatus> os = readStatus(inputs, false, operation);
  Future<std::optional<ValueMap>> provider = readSession(inputs, std::move(journal), operation);
  Future<void> selected = readContext(inputs, true, operation);
  Future<void> applied = readContext(inputs, false, operation);
  ConnectionCheckSnapshot snapshot;
  snapshot.appStatus = co_await app;
  snapshot.osStatus = co_await os;
  const std::optional<ValueMap> session = co_await provider;
  co_await selected;
  co_await applied;
  // Liveness needs agreement from both sides. With the OS at kConnected, a session with status
  // "connected" and terminalObserved false gives true; the same session gives false when the OS
  // says kDisconnected. A missing or wrongly typed field also gives false.
  if (session.has_value() && snapshot.osStatus == ConnectionCheckStatus::kConnected) {
    const Value* status = session->find("status");
    const Value* terminal = session->find("terminalObserved");
    snapshot.providerLive = status != nullptr && status->isString() &&
                            status->asString() == "connected" && terminal != nullptr &&
                            terminal->isBool() && !terminal->asBool();
  }
  co_return snapshot;
}

}  // namespace

QString connectionCheckStatusName(ConnectionCheckStatus status) {
  // The enum value is the index, so kStatusNames must keep the order of ConnectionCheckStatus; the
  // reverse lookup relies on the same order.
  return QString::fromLatin1(kStatusNames[static_cast<std::size_t>(status)]);
}

ConnectionCheckStatus connectionCheckStatusFromName(const QString& name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (name == QLatin1String(kStatusNames[i])) return static_cast<ConnectionCheckStatus>(i);
  }
  return ConnectionCheckStatus::kUnknown;
}

ConnectionCheckSnapshotReader::ConnectionCheckSnapshotReader(ConnectionCheckSnapshotInputs inputs) {
  checkDeadline(kReadLimit, kReadLimit);
  // The default is filled in before the inputs become const and shared, which is why the reads can
  // dereference events without a null test.
  if (inputs.events == nullptr) inputs.events = &ConnectionEvents::instance();
  inputs_ = std::make_shared<const ConnectionCheckSnapshotInputs>(std::move(inputs));
}

Future<ConnectionCheckSnapshot> ConnectionCheckSnapshotReader::read(
    std::optional<Future<Value>> journal, QString operation) {
  // Inside an attempt the reads join it, so their events belong with the caller's. Otherwise one
  // new attempt is opened around all five.
  if (ConnectionEvents::currentAttemptId().has_value()) {
    return readAll(inputs_, std::move(journal), std::move(operation));
  }
  const QString action = operation == QStringLiteral("diagnosticExport") ? QStringLiteral("export")
                                                                         : QStringLiteral("check");
  Inputs inputs = inputs_;
  // The lambda holds the inputs rather than this, and is mutable because the journal is moved out
  // of it.
  return inputs->events->withAttempt(
      ConnectionEvents::newId(), action,
      [inputs, journal = std::move(journal), operation = std::move(operation)]() mutable {
        return readAll(inputs, std::move(journal), operation);
      });
}

}  // namespace nuvrel::app

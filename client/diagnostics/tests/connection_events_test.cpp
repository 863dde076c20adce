/*
 * Runs the connection event log on a manual scheduler and compares the recorded maps with expected
 * keys, values and counts. The small coroutines at the top suspend for a set pause and then
 * record, return or throw, so durations and interleavings are exact numbers rather than real
 * waits. Tests start such work through `withAttempt`, `trace` or `measure`, drive it with
 * `runToCompletion`, and then read `events()` or `lastEvent()`. The log's scope, aliases, counters
 * and retry links build up within a test, so the order of calls matters, and `clear()` marks the
 * point where a new scope begins.
 */
#include "client/diagnostics/connection_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "client/diagnostics/diagnostics_visible.h"
#include "client/diagnostics/recorded_failure.h"
#include "client/diagnostics/tests/event_log_fixture.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app::test {

// A result type that describes offered nodes, as the connection engine's enrollment does.
struct FakeEnrollment {
  int offered = 0;
  int selectable = 0;
  std::optional<QString> selectedNode;
  bool selectedSelectable = false;
};

// Lives beside `FakeEnrollment` in the named namespace, outside the unnamed one, so that
// argument-dependent lookup can find it from template code that receives a `FakeEnrollment`. The
// measured bootstrap step further down relies on this: an enrollment with 5 offered and 3
// selectable nodes must come out as `nodeCount` 5 and `selectableCount` 3. The fixed revision 7
// gives that test a value it can recognise.
EnrollmentDiagnostics enrollmentDiagnostics(const FakeEnrollment& enrollment) {
  return {.nodeCount = enrollment.offered,
          .selectableCount = enrollment.selectable,
          .selectedNodeId = enrollment.selectedNode,
          .selectedConfigurationRevision = 7,
          .selectedAvailable = enrollment.selectedSelectable};
}

namespace {

using namespace std::chrono_literals;
using nuvrel::test::runToCompletion;

// Records one event after each of `steps` suspensions and answers the attempt id it saw last.
Future<QString> recordAcrossSuspensions(ManualScheduler* scheduler, ConnectionEvents* log,
                                        int steps, std::chrono::milliseconds pause) {
  // The delay comes before the record, so each event is written after a resumption, never in the
  // synchronous part of the call. That is what makes the attempt tests meaningful: the attempt id
  // has to be restored on resume for the event to carry it.
  for (int i = 0; i < steps; ++i) {
    co_await scheduler->delay(pause);
    log->record(DiagnosticStage::kAccount, QStringLiteral("ok"), 0);
  }
  // Read after the last resumption and not at the start, so the answer shows which attempt was
  // current at the end. "none" stands for running outside an attempt.
  co_return ConnectionEvents::currentAttemptId().value_or(QStringLiteral("none"));
}

template <class T>
Future<T> after(ManualScheduler* scheduler, std::chrono::milliseconds pause, T value) {
  // The coroutine frame holds its own copy of `value`, so a temporary passed by the caller stays
  // usable after the suspension.
  co_await scheduler->delay(pause);
  co_return value;
}

// `T` appears in no parameter, so callers must name it, as in `failAfter<bool>`, while `E` is
// deduced. The error is taken by value because it is thrown only after the pause, when the
// caller's object may be gone. The exception reaches the test when the future is run to
// completion.
template <class T, class E>
Future<T> failAfter(ManualScheduler* scheduler, std::chrono::milliseconds pause, E error) {
  co_await scheduler->delay(pause);
  throw error;
}

using ConnectionEventsTest = EventLogTest;

TEST_F(ConnectionEventsTest, BuildsTheBaseEventInItsOrder) {
  log().record(DiagnosticStage::kPrepare, QStringLiteral("ok"), 12);
  log().record(DiagnosticStage::kInstall, QStringLiteral("ok"), 3);
  const std::vector<ValueMap> recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, and the vector comparison below is sensitive to it.
  // Moving a key in the base event fails this test even if the values stay right.
  for (const auto& [key, value] : recorded[0]) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "stage", "durationMs", "durationMeasured",
                                            "code", "source", "producer", "scopeId", "sequence"}));
  // No scheduler time passes in this test, so the event still bears the starting wall clock.
  EXPECT_EQ(recorded[0].at("time"), Value(kStartWallMs));
  EXPECT_EQ(recorded[0].at("stage"), Value("prepare"));
  EXPECT_EQ(recorded[0].at("scopeId"), Value(log().scopeId().toStdString()));
  EXPECT_EQ(recorded[0].at("sequence"), Value(0));
  EXPECT_EQ(recorded[1].at("sequence"), Value(1));
  EXPECT_TRUE(ConnectionEventSchema::isUuid(log().scopeId()));
}

struct RecordCase {
  const char* name;
  // Takes the log as an argument, so a case in the table describes a call that runs only when the
  // loop reaches it.
  std::function<void(ConnectionEvents&)> record;
  std::string key;
  std::optional<Value> expected;  // nullopt: the key is left out
};

// Each case records one event and looks at one key. Bad input is handled in three ways here: a
// duration is clamped (-5 becomes 0, 900000 becomes 600000), a code or context value turns into
// "unknown", and an optional field is left out. In none of them may the event itself be lost or
// become invalid.
TEST_F(ConnectionEventsTest, KeepsOnlyWhatTheVocabularyAccepts) {
  using S = DiagnosticStage;
  const QString ok = QStringLiteral("ok");
  const std::vector<RecordCase> cases = {
      {"negative duration", [&](ConnectionEvents& l) { l.record(S::kPrepare, ok, -5); },
       "durationMs", Value(0)},
      {"duration over the limit", [&](ConnectionEvents& l) { l.record(S::kPrepare, ok, 900000); },
       "durationMs", Value(600000)},
      {"code outside the accepted ones",
       [&](ConnectionEvents& l) { l.record(S::kTunnelStart, QStringLiteral("vpn.conflict"), 0); },
       "code", Value("unknown")},
      {"disconnect code",
       [&](ConnectionEvents& l) {
         // The "disconnect." prefix is expected to be dropped, leaving the accepted code
         // "vpn.no_network" instead of "unknown".
         l.record(S::kOsStatus, QStringLiteral("disconnect.vpn.no_network"), 0);
       },
       "code", Value("vpn.no_network")},
      {"httpStatus 600",
       [&](ConnectionEvents& l) { l.record(S::kPrepare, ok, 0, {.httpStatus = 600}); },
       "httpStatus", std::nullopt},
      {"httpStatus 503",
       [&](ConnectionEvents& l) { l.record(S::kPrepare, ok, 0, {.httpStatus = 503}); },
       "httpStatus", Value(503)},
      {"requestId in upper case",
       [&](ConnectionEvents& l) {
         l.record(S::kPrepare, ok, 0,
                  {.requestId = QStringLiteral("0123456789ABCDEF0123456789ABCDEF")});
       },
       "requestId", std::nullopt},
      {"reason outside its list",
       [&](ConnectionEvents& l) {
         l.record(S::kLifecycle, ok, 0, {.reason = QStringLiteral("statusBarConnectRequested")});
       },
       "reason", std::nullopt},
      {"a free-text value in an enumerated key",
       [&](ConnectionEvents& l) {
         l.record(S::kAccount, ok, 0, {.operation = QStringLiteral("user@example.com")});
       },
       "operation", std::nullopt},
      {"attempt id that is no UUID",
       [&](ConnectionEvents& l) {
         l.record(S::kBilling, ok, 0, {.attemptId = QStringLiteral("device-1234")});
       },
       "attemptId", std::nullopt},
      {"a token as the session id",
       [&](ConnectionEvents& l) {
         l.record(S::kProvider, ok, 0, {.sessionId = QStringLiteral("n2.eyJhbGciOi.secret")});
       },
       "sessionId", std::nullopt},
      {"a destination domain as the target",
       [&](ConnectionEvents& l) {
         l.record(S::kReachability, ok, 0, {.target = QStringLiteral("api.example.com")});
       },
       "target", std::nullopt},
      {"observedAt after the event",
       [&](ConnectionEvents& l) {
         // The manual clock stands still in this test, so the event's own time is `kStartWallMs`
         // and one millisecond more already lies in its future. The next case, one millisecond
         // earlier, must be kept unchanged.
         l.record(S::kProvider, ok, 0, {.observedAt = kStartWallMs + 1});
       },
       "observedAt", std::nullopt},
      {"observedAt before the event",
       [&](ConnectionEvents& l) {
         l.record(S::kProvider, ok, 0, {.observedAt = kStartWallMs - 1});
       },
       "observedAt", Value(kStartWallMs - 1)},
      {"node count over the limit",
       [&](ConnectionEvents& l) { l.record(S::kInventory, ok, 0, {.nodeCount = 501}); },
       "nodeCount", std::nullopt},
      {"billing flag",
       [&](ConnectionEvents& l) { l.record(S::kBilling, ok, 0, {.portalBusy = true}); },
       "portalBusy", Value(true)},
      {"unknown context mode",
       [&](ConnectionEvents& l) {
         // The protocol is an accepted one, as the next case shows, so a wrong mode is tested on
         // its own. It must be replaced by "unknown" rather than remove the key.
         l.record(
             S::kPrepare, ok, 0,
             {.diagnosticContext = DiagnosticContext{.known = true,
                                                     .mode = QStringLiteral("gaming"),
                                                     .protocol = QStringLiteral("vless_ws_tls"),
                                                     .configurationRevision = 0}});
       },
       "mode", Value("unknown")},
      {"context protocol",
       [&](ConnectionEvents& l) {
         l.record(
             S::kPrepare, ok, 0,
             {.diagnosticContext = DiagnosticContext{.known = true,
                                                     .mode = QStringLiteral("ai"),
                                                     .protocol = QStringLiteral("vless_ws_tls")}});
       },
       "protocol", Value("vless_ws_tls")},
      {"context revision out of range",
       [&](ConnectionEvents& l) {
         // A revision of 0 also becomes "unknown" with the key present, unlike the out-of-range
         // `nodeCount` above, which disappears.
         l.record(S::kPrepare, ok, 0,
                  {.diagnosticContext = DiagnosticContext{.configurationRevision = 0}});
       },
       "configurationRevision", Value("unknown")},
  };
  for (const RecordCase& c : cases) {
    c.record(log());
    const ValueMap event = lastEvent();
    // Points into the local `event`, so it is valid for this iteration only. Null means that the
    // key is absent, which is different from a key holding "unknown".
    const Value* value = event.find(c.key);
    if (c.expected.has_value()) {
      // Must be an ASSERT: the next line dereferences the pointer, and a mere EXPECT would go on
      // with null.
      ASSERT_NE(value, nullptr) << c.name;
      EXPECT_EQ(*value, *c.expected) << c.name;
    } else {
      EXPECT_EQ(value, nullptr) << c.name;
    }
    EXPECT_TRUE(ConnectionEventSchema::isValid(event, ConnectionEvents::stages())) << c.name;
  }
  // The log is not cleared between cases, so the total proves that each call added exactly one
  // event, including those whose field was refused.
  EXPECT_EQ(events().size(), cases.size());
}

TEST_F(ConnectionEventsTest, ReplacesNodeAndConfigurationIdsByScopeAliases) {
  // Returns a copy of the event just recorded, so a caller can keep one, as `again` does, while
  // later calls add more. Leaving out the configuration passes an empty id.
  auto recordNode = [this](const QString& node, const QString& configuration = {}) {
    log().record(DiagnosticStage::kSelectNode, QStringLiteral("ok"), 0,
                 {.diagnosticContext = DiagnosticContext{
                      .known = true, .nodeId = node, .configurationId = configuration}});
    return lastEvent();
  };
  const std::string scope = log().scopeId().toStdString();
  EXPECT_EQ(text(recordNode("node-a", "sha256:abc"), "nodeAlias"), scope + ":n1");
  EXPECT_EQ(text(recordNode("node-b"), "nodeAlias"), scope + ":n2");
  // A known id must get its first alias back: node-a is still n1 although node-b took n2 in
  // between. Configurations are numbered apart from nodes, hence c1.
  const ValueMap again = recordNode("node-a", "sha256:abc");
  EXPECT_EQ(text(again, "nodeAlias"), scope + ":n1");
  EXPECT_EQ(text(again, "configurationAlias"), scope + ":c1");
  // An empty id and one of 4097 characters get "unknown" and must not use up a number, or the
  // count below would be off.
  EXPECT_EQ(text(recordNode(""), "nodeAlias"), "unknown");
  EXPECT_EQ(text(recordNode(QString(4097, QLatin1Char('x'))), "nodeAlias"), "unknown");
  // Adds 254 new ids after node-a and node-b, so node-3 gets n3 and node-256 gets n256. That fills
  // the scope: node-257 is answered with "unknown", while node-b, already known, still resolves to
  // n2.
  for (int i = 3; i <= 256; ++i) recordNode(QStringLiteral("node-%1").arg(i));
  EXPECT_EQ(text(lastEvent(), "nodeAlias"), scope + ":n256");
  EXPECT_EQ(text(recordNode("node-257"), "nodeAlias"), "unknown");
  EXPECT_EQ(text(recordNode("node-b"), "nodeAlias"), scope + ":n2");

  // No raw id leaves the log, in any event.
  for (const ValueMap& event : events()) {
    const std::string json = writeJson(Value(event));
    // The hyphen matters: the key `nodeAlias` is legitimately in the text, whereas "node-" occurs
    // only in the raw ids used here.
    EXPECT_EQ(json.find("node-"), std::string::npos);
    EXPECT_EQ(json.find("sha256"), std::string::npos);
  }

  // Clearing starts a new scope id and a new numbering. node-b was n2 before and is now the first
  // node seen, so it becomes n1; aliases from two scopes therefore cannot be matched by their
  // number.
  runToCompletion(scheduler_, log().clear());
  const std::string newScope = log().scopeId().toStdString();
  EXPECT_NE(newScope, scope);
  EXPECT_EQ(text(recordNode("node-b"), "nodeAlias"), newScope + ":n1");
}

TEST_F(ConnectionEventsTest, CountsNetworkChangesForTheWholeScope) {
  log().record(DiagnosticStage::kNetwork, QStringLiteral("ok"), 0,
               {.networkKind = QStringLiteral("wifi")});
  // A network event without the reason "networkChanged" does not count, and before the first
  // change the key is missing rather than 0.
  EXPECT_EQ(field(lastEvent(), "networkGeneration"), nullptr);
  log().record(DiagnosticStage::kLifecycle, QStringLiteral("ok"), 0,
               {.outcome = QStringLiteral("observed"), .reason = QStringLiteral("networkChanged")});
  EXPECT_EQ(lastEvent().at("networkGeneration"), Value(1));
  EXPECT_EQ(lastEvent().at("networkRelation"), Value("afterObservedChange"));
  // The counter belongs to the scope and not to the event that raised it: an unrelated billing
  // event must carry the current value as well.
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  EXPECT_EQ(lastEvent().at("networkGeneration"), Value(1));
  log().record(DiagnosticStage::kNetwork, QStringLiteral("ok"), 0,
               {.reason = QStringLiteral("networkChanged")});
  EXPECT_EQ(lastEvent().at("networkGeneration"), Value(2));
  // Another stage with the same reason is not a network change.
  log().record(DiagnosticStage::kProvider, QStringLiteral("ok"), 0,
               {.reason = QStringLiteral("networkChanged")});
  EXPECT_EQ(lastEvent().at("networkGeneration"), Value(2));
  runToCompletion(scheduler_, log().clear());
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  // Clearing takes the counter back to absent, the same state as before the first change.
  EXPECT_EQ(field(lastEvent(), "networkGeneration"), nullptr);
}

// An observation can be tagged with the generation in which it was made. After one clear the log
// is at generation 1, so the record tagged 0 is dropped entirely and the one tagged 1 is kept.
TEST_F(ConnectionEventsTest, IgnoresObservationsOfAnEarlierGeneration) {
  runToCompletion(scheduler_, log().clear());
  ASSERT_EQ(log().generation(), 1);
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0, {.observationGeneration = 0});
  EXPECT_TRUE(events().empty());
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0, {.observationGeneration = 1});
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ConnectionEventsTest, KeepsTheAttemptAcrossSuspensionsAndApartFromOthers) {
  const QString first = ConnectionEvents::newId();
  const QString second = ConnectionEvents::newId();
  // The pauses differ so that the wake-ups mix. Counted from a common start, the first attempt
  // wakes at 10, 20 and 30 ms, the second at 15, 30 and 45 ms, and the work outside any attempt at
  // 12 ms. An attempt id kept in a plain global would end up on the wrong events.
  Future<QString> a = log().withAttempt(first, QStringLiteral("account"), [&] {
    return recordAcrossSuspensions(&scheduler_, &log(), 3, 10ms);
  });
  Future<QString> b = log().withAttempt(second, QStringLiteral("billing"), [&] {
    return recordAcrossSuspensions(&scheduler_, &log(), 3, 15ms);
  });
  // Nothing of either attempt leaks to the code that started them.
  EXPECT_EQ(ConnectionEvents::currentAttemptId(), std::nullopt);
  Future<QString> outside = recordAcrossSuspensions(&scheduler_, &log(), 1, 12ms);

  EXPECT_EQ(runToCompletion(scheduler_, a), first);
  EXPECT_EQ(runToCompletion(scheduler_, b), second);
  EXPECT_EQ(runToCompletion(scheduler_, outside), QStringLiteral("none"));

  std::map<std::string, int> byAttempt;
  std::map<std::string, std::set<std::string>> actions;
  for (const ValueMap& event : events()) {
    // `text` yields "<absent>" for a missing key, so the event recorded outside both attempts is
    // counted under that name and not lost.
    byAttempt[text(event, "attemptId")]++;
    actions[text(event, "attemptId")].insert(text(event, "action"));
  }
  EXPECT_EQ(byAttempt[first.toStdString()], 3);
  EXPECT_EQ(byAttempt[second.toStdString()], 3);
  EXPECT_EQ(byAttempt["<absent>"], 1);
  EXPECT_EQ(actions[first.toStdString()], std::set<std::string>{"account"});
  EXPECT_EQ(actions[second.toStdString()], std::set<std::string>{"billing"});
}

TEST_F(ConnectionEventsTest, InterleavedTracesKeepTheirOwnAttempts) {
  auto steps = [&](std::chrono::milliseconds pause) {
    // `pause` is a parameter of the enclosing lambda and is gone once `steps` returns, so both
    // inner lambdas must copy it. A reference would dangle when the trace calls them.
    return [&, pause] {
      return log().measure(DiagnosticStage::kPrepare, [&, pause] {
        return recordAcrossSuspensions(&scheduler_, &log(), 4, pause);
      });
    };
  };
  // Four pauses make 28 ms for "connect" and 20 ms for "restore", so from a common start the
  // second trace ends while the first is still running. Awaiting "connect" first thus also covers
  // a future that finished before anyone waited for it.
  Future<QString> connect = log().trace(QStringLiteral("connect"), steps(7ms));
  Future<QString> restore = log().trace(QStringLiteral("restore"), steps(5ms));
  const QString connectId = runToCompletion(scheduler_, connect);
  const QString restoreId = runToCompletion(scheduler_, restore);
  ASSERT_NE(connectId, restoreId);

  std::map<std::string, std::set<std::string>> actionsByAttempt;
  std::map<std::string, int> eventsByAttempt;
  for (const ValueMap& event : events()) {
    actionsByAttempt[text(event, "attemptId")].insert(text(event, "action"));
    eventsByAttempt[text(event, "attemptId")]++;
  }
  // Exactly two keys also rules out events without an attempt id, which would show up as a third,
  // "<absent>".
  EXPECT_EQ(actionsByAttempt.size(), 2u);
  EXPECT_EQ(actionsByAttempt[connectId.toStdString()], std::set<std::string>{"connect"});
  EXPECT_EQ(actionsByAttempt[restoreId.toStdString()], std::set<std::string>{"restore"});
  // Start, four steps, the measured step and the end of each attempt.
  EXPECT_EQ(eventsByAttempt[connectId.toStdString()], 7);
  EXPECT_EQ(eventsByAttempt[restoreId.toStdString()], 7);
}

TEST_F(ConnectionEventsTest, DropsEventsOfAttemptsFromBeforeAClear) {
  Future<QString> stale =
      log().withAttempt(ConnectionEvents::newId(), QStringLiteral("billing"),
                        [&] { return recordAcrossSuspensions(&scheduler_, &log(), 2, 10ms); });
  runToCompletion(scheduler_, log().clear());
  // The work itself is not cancelled by the clear: it runs to its end and makes both record calls.
  // Their events must be dropped because the attempt began in the earlier scope.
  runToCompletion(scheduler_, stale);
  EXPECT_TRUE(events().empty());

  // A failed trace from before the clear leaves no retry link in the new scope.
  Future<bool> failing = log().trace(QStringLiteral("connect"), [&] {
    return failAfter<bool>(&scheduler_, 10ms, NativeConnectionFailure("connection.start_failed"));
  });
  runToCompletion(scheduler_, log().clear());
  // The failure must still reach the caller. What the clear suppresses is the end event and the
  // entry in `failedAttempts()`; with that entry, the next "connect" would name an attempt that
  // the new scope does not contain.
  EXPECT_THROW(runToCompletion(scheduler_, failing), NativeConnectionFailure);
  EXPECT_TRUE(log().failedAttempts().empty());
  EXPECT_TRUE(events().empty());
}

// Follows one chain of four "connect" traces: A fails, B fails as a retry of A, C succeeds as a
// retry of B, and D is a plain "connect" again. Each link points to the attempt directly before
// it, not to the first failure.
TEST_F(ConnectionEventsTest, LinksRetriesOfFailedTraces) {
  const QString connect = QStringLiteral("connect");
  auto traceFailing = [&](const char* code) {
    // `code` is copied since the parameter ends with this call, while the trace may invoke the
    // lambda later.
    return log().trace(connect, [&, code] {
      return failAfter<bool>(&scheduler_, 5ms, NativeConnectionFailure(code));
    });
  };
  auto endOf = [&] { return lastEvent(); };

  EXPECT_THROW(runToCompletion(scheduler_, traceFailing("connection.start_failed")),
               NativeConnectionFailure);
  const std::vector<ValueMap> firstAttempt = events();
  ASSERT_EQ(firstAttempt.size(), 2u);
  const std::string failedId = text(firstAttempt[0], "attemptId");
  EXPECT_EQ(text(firstAttempt[0], "outcome"), "started");
  // A start event has nothing to time yet, so its duration is marked as not measured. The end
  // event below carries the 5 ms that the scheduler advanced.
  EXPECT_EQ(firstAttempt[0].at("durationMeasured"), Value(false));
  EXPECT_EQ(text(firstAttempt[1], "outcome"), "failed");
  EXPECT_EQ(text(firstAttempt[1], "code"), "connection.start_failed");
  EXPECT_EQ(firstAttempt[1].at("durationMs"), Value(5));
  EXPECT_EQ(text(firstAttempt[1], "attemptId"), failedId);

  // The next attempt is a retry of the failed one, and a failed retry is retried in turn.
  EXPECT_THROW(runToCompletion(scheduler_, traceFailing("connection.node_unavailable")),
               NativeConnectionFailure);
  EXPECT_EQ(text(endOf(), "action"), "retry");
  EXPECT_EQ(text(endOf(), "retryOf"), failedId);
  const std::string retryId = text(endOf(), "attemptId");
  EXPECT_NE(retryId, failedId);

  EXPECT_TRUE(runToCompletion(scheduler_,
                              log().trace(connect, [&] { return after(&scheduler_, 1ms, true); })));
  EXPECT_EQ(text(endOf(), "action"), "retry");
  // Compared with the id of the second attempt, which shows that a failed retry replaces the link
  // to the original failure.
  EXPECT_EQ(text(endOf(), "retryOf"), retryId);
  EXPECT_EQ(text(endOf(), "outcome"), "succeeded");
  EXPECT_EQ(text(endOf(), "code"), "ok");

  // After the success the link is gone.
  EXPECT_TRUE(runToCompletion(scheduler_,
                              log().trace(connect, [&] { return after(&scheduler_, 1ms, true); })));
  EXPECT_EQ(text(endOf(), "action"), "connect");
  EXPECT_EQ(field(endOf(), "retryOf"), nullptr);
}

TEST_F(ConnectionEventsTest, EndsTracesByTheirFailureCode) {
  struct Case {
    const char* code;
    const char* outcome;
    bool retryNext;
  };
  const std::vector<Case> cases = {
      {"connection.cancelled", "cancelled", false},
      {"connection.owner_changed", "superseded", false},
      {"connection.prepare_timeout", "failed", true},
  };
  for (const Case& c : cases) {
    // Clearing before each case empties `failedAttempts()`, so the check at the end of the loop
    // reflects this case alone.
    runToCompletion(scheduler_, log().clear());
    EXPECT_THROW(runToCompletion(scheduler_, log().trace(QStringLiteral("connect"),
                                                         [&] {
                                                           return failAfter<bool>(
                                                               &scheduler_, 1ms,
                                                               NativeConnectionFailure(c.code));
                                                         })),
                 NativeConnectionFailure);
    EXPECT_EQ(text(lastEvent(), "outcome"), c.outcome) << c.code;
    EXPECT_EQ(text(lastEvent(), "code"), c.code) << c.code;
    // A cancelled or superseded attempt leaves no link, so the next "connect" would not be
    // labelled a retry. The timeout, which counts as a failure, does leave one.
    EXPECT_EQ(log().failedAttempts().contains(QStringLiteral("connect")), c.retryNext) << c.code;
  }
}

TEST_F(ConnectionEventsTest, JudgesTraceResultsByTheCallbacks) {
  // The result 0 makes `success` answer false, because 0 > 0 does not hold, so a trace that threw
  // nothing still ends as "failed". The code and status then come from their callbacks. The caller
  // gets the 0 back unchanged.
  TraceCallbacks<int> callbacks{
      .success = [](const int& result) { return std::optional<bool>(result > 0); },
      .outcome = {},
      .failureCode = [] { return std::optional<QString>(QStringLiteral("connection.not_ready")); },
      .status = [] { return std::optional<QString>(QStringLiteral("failed")); }};
  EXPECT_EQ(runToCompletion(scheduler_, log().trace(
                                            QStringLiteral("connect"),
                                            [&] { return after(&scheduler_, 1ms, 0); }, callbacks)),
            0);
  EXPECT_EQ(text(lastEvent(), "outcome"), "failed");
  EXPECT_EQ(text(lastEvent(), "code"), "connection.not_ready");
  EXPECT_EQ(text(lastEvent(), "status"), "failed");

  // A Boolean false result fails without a code of its own.
  EXPECT_FALSE(runToCompletion(scheduler_, log().trace(QStringLiteral("disconnect"), [&] {
    return after(&scheduler_, 1ms, false);
  })));
  EXPECT_EQ(text(lastEvent(), "outcome"), "failed");
  EXPECT_EQ(text(lastEvent(), "code"), "unknown");

  // An outcome callback wins; "superseded" takes the failure code, not "ok".
  TraceCallbacks<void> superseded{
      .success = {},
      .outcome = [] { return std::optional<QString>(QStringLiteral("superseded")); },
      .failureCode = [] { return std::optional<QString>(QStringLiteral("ok")); },
      .status = {}};
  // The operation returns a future that is already complete, so the callbacks are also exercised
  // without a suspension.
  runToCompletion(scheduler_,
                  log().trace(
                      QStringLiteral("restore"),
                      [&]() -> Future<void> { return Future<void>::ready(); }, superseded));
  EXPECT_EQ(text(lastEvent(), "outcome"), "superseded");
  EXPECT_EQ(text(lastEvent(), "code"), "ok");
  // The outcome "superseded" leaves no retry link when it comes from a callback either, just as
  // when it comes from a failure code.
  EXPECT_FALSE(log().failedAttempts().contains(QStringLiteral("restore")));
}

TEST_F(ConnectionEventsTest, NestedTracesRecordNothingOfTheirOwn) {
  const QString outerId = ConnectionEvents::newId();
  // Being inside an attempt is enough to make a trace nested, even if that attempt was opened by
  // `withAttempt` and not by another trace. The inner one then writes neither start nor end, and
  // the log stays empty.
  Future<bool> nested = log().withAttempt(outerId, QStringLiteral("check"), [&] {
    return log().trace(QStringLiteral("connect"), [&] { return after(&scheduler_, 1ms, true); });
  });
  EXPECT_TRUE(runToCompletion(scheduler_, nested));
  EXPECT_TRUE(events().empty());

  Future<bool> outer = log().trace(QStringLiteral("connect"), [&] {
    return log().trace(QStringLiteral("disconnect"), [&] {
      return log().measure(DiagnosticStage::kLocalStop,
                           [&] { return after(&scheduler_, 2ms, true); });
    });
  });
  EXPECT_TRUE(runToCompletion(scheduler_, outer));
  const std::vector<ValueMap> recorded = events();
  ASSERT_EQ(recorded.size(), 3u);  // start, the measured step, end
  EXPECT_EQ(text(recorded[1], "stage"), "localStop");
  for (const ValueMap& event : recorded) {
    EXPECT_EQ(text(event, "attemptId"), text(recorded[0], "attemptId"));
    // The measured step ran inside the "disconnect" trace, yet it must carry the id and action of
    // the outermost one, "connect".
    EXPECT_EQ(text(event, "action"), "connect");
  }
}

TEST_F(ConnectionEventsTest, MeasuresOutcomesAndFailures) {
  using S = DiagnosticStage;
  // The error type is deduced, and `decltype(error)` checks that `measure` rethrows that same type
  // instead of wrapping it. Capturing `error` by reference is sound because the work is run to
  // completion before this lambda returns. The `int` result is never produced.
  auto measureFailure = [&](S stage, auto error) {
    Future<int> work =
        log().measure(stage, [&] { return failAfter<int>(&scheduler_, 4ms, error); });
    EXPECT_THROW(runToCompletion(scheduler_, work), decltype(error));
    return lastEvent();
  };

  const ValueMap withSubcode = measureFailure(
      S::kBootstrap,
      NativeConnectionFailure("connection.unavailable", QStringLiteral("connection.node_capacity"),
                              NativeBootstrapStage::registration));
  // The general code and the more exact subcode must stay in separate keys. The enumerator
  // `registration` is written as "register".
  EXPECT_EQ(text(withSubcode, "code"), "connection.unavailable");
  EXPECT_EQ(text(withSubcode, "backendSubcode"), "connection.node_capacity");
  EXPECT_EQ(text(withSubcode, "bootstrapStage"), "register");
  EXPECT_EQ(text(withSubcode, "operation"), "bootstrap");
  EXPECT_EQ(withSubcode.at("durationMs"), Value(4));
  EXPECT_EQ(withSubcode.at("durationMeasured"), Value(true));

  // Without a subcode of its own, the failure's main code is expected in `backendSubcode` too.
  // `operation` is absent here, in contrast to the bootstrap step above.
  const ValueMap codeAsSubcode =
      measureFailure(S::kToken, NativeConnectionFailure("connection.conflict"));
  EXPECT_EQ(text(codeAsSubcode, "backendSubcode"), "connection.conflict");
  EXPECT_EQ(field(codeAsSubcode, "operation"), nullptr);

  const ValueMap unlistedSubcode =
      measureFailure(S::kInstall, NativeConnectionFailure("connection.install_failed",
                                                          QStringLiteral("account 42 is blocked")));
  // Free text in the subcode must drop the key altogether, so that wording from a backend does not
  // enter the log.
  EXPECT_EQ(field(unlistedSubcode, "backendSubcode"), nullptr);

  // A `RecordedFailure` keeps its code, while the `StateError` with "customer.unavailable" is
  // reduced to "unknown".
  EXPECT_EQ(text(measureFailure(S::kSelectNode, RecordedFailure("device.revoked")), "code"),
            "device.revoked");
  EXPECT_EQ(
      text(measureFailure(S::kRestore, StateError(QStringLiteral("x"), "customer.unavailable")),
           "code"),
      "unknown");

  // A false result raises nothing but is not recorded as "ok"; `measure` treats it like a Boolean
  // trace result.
  EXPECT_FALSE(runToCompletion(
      scheduler_, log().measure(S::kPause, [&] { return after(&scheduler_, 1ms, false); })));
  EXPECT_EQ(text(lastEvent(), "code"), "unknown");

  const FakeEnrollment enrollment{.offered = 5,
                                  .selectable = 3,
                                  .selectedNode = QStringLiteral("node-secret"),
                                  .selectedSelectable = true};
  runToCompletion(scheduler_, log().measure(S::kBootstrap,
                                            [&] { return after(&scheduler_, 1ms, enrollment); }));
  const ValueMap enrolled = lastEvent();
  EXPECT_EQ(text(enrolled, "code"), "ok");
  EXPECT_EQ(enrolled.at("nodeCount"), Value(5));
  EXPECT_EQ(enrolled.at("selectableCount"), Value(3));
  EXPECT_EQ(enrolled.at("selectedAvailable"), Value(true));
  // The earlier steps in this test named no node, so this one is the first in the scope and
  // becomes n1. The raw id "node-secret" must not appear in its place.
  EXPECT_EQ(text(enrolled, "nodeAlias"), log().scopeId().toStdString() + ":n1");
  EXPECT_EQ(enrolled.at("configurationRevision"), Value(7));
  EXPECT_EQ(text(enrolled, "contextKind"), "selected");
  EXPECT_EQ(text(enrolled, "provenance"), "selectedIntent");
  // The enrollment describes nodes but supplies no mode, so the selected context reports
  // "unknown".
  EXPECT_EQ(text(enrolled, "mode"), "unknown");
}

TEST_F(ConnectionEventsTest, ObservesOnlyStatusChanges) {
  const QString connected = QStringLiteral("connected");
  log().observeStatus(DiagnosticStage::kAppStatus, connected);
  log().observeStatus(DiagnosticStage::kAppStatus, connected);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(field(lastEvent(), "previousStatus"), nullptr);
  EXPECT_EQ(text(lastEvent(), "outcome"), "observed");

  // The status is the same, but the code is new, and that alone counts as a change.
  // `previousStatus` therefore equals the current status in this event.
  log().observeStatus(DiagnosticStage::kAppStatus, connected, QStringLiteral("vpn.no_network"));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(text(lastEvent(), "code"), "vpn.no_network");
  EXPECT_EQ(text(lastEvent(), "previousStatus"), "connected");

  // Each stage keeps its own last status; an unknown status is recorded as such.
  log().observeStatus(DiagnosticStage::kOsStatus, connected);
  log().observeStatus(DiagnosticStage::kAppStatus, QStringLiteral("invalid"));
  ASSERT_EQ(events().size(), 4u);
  EXPECT_EQ(text(lastEvent(), "status"), "unknown");
  // The OS status recorded in between must not affect this value: the previous status is the last
  // one of the app stage.
  EXPECT_EQ(text(lastEvent(), "previousStatus"), "connected");
}

TEST_F(ConnectionEventsTest, TakesOnlyBuildNumbersFromTheHost) {
  log().observeBuild(Value("1204"));
  log().record(DiagnosticStage::kUpdate, QStringLiteral("ok"), 0);
  EXPECT_EQ(text(lastEvent(), "build"), "1204");
  for (const Value& bad : {Value("0"), Value(1204), Value()}) {
    // Sets a good build again before each bad one. The missing key then proves that a bad value
    // erases the stored build; without this line, the second and third rounds would pass even if
    // bad values were merely ignored. The number 1204 is refused although the string "1204" is
    // accepted.
    log().observeBuild(Value("1204"));
    log().observeBuild(bad);
    log().record(DiagnosticStage::kUpdate, QStringLiteral("ok"), 0);
    EXPECT_EQ(field(lastEvent(), "build"), nullptr);
  }
}

// Surrounding white space is tolerated, as "  staging\n" shows, but case is not: "Staging" stays
// hidden. An empty name hides diagnostics as well, so a missing setting does not expose them.
TEST(DiagnosticsVisibleTest, ShowsDiagnosticsOnlyInStaging) {
  const std::vector<std::pair<QString, bool>> cases = {
      {"staging", true},      {"  staging\n", true}, {"production", false},
      {"development", false}, {"", false},           {"Staging", false},
  };
  for (const auto& [name, visible] : cases) {
    EXPECT_EQ(diagnosticsVisibleFor(name), visible) << name.toStdString();
  }
}

TEST(ConnectionEventsIdTest, MakesVersionFourIds) {
  const QString id = ConnectionEvents::newId();
  EXPECT_TRUE(ConnectionEventSchema::isUuid(id)) << id.toStdString();
  // Two calls in a row must differ, since attempts are told apart by these ids alone.
  EXPECT_NE(id, ConnectionEvents::newId());
}

}  // namespace
}  // namespace nuvrel::app::test

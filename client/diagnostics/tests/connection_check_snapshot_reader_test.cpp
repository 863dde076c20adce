/*
 * Checks how the snapshot reader turns app status, OS status, provider journal and configuration
 * contexts into both a snapshot and logged events. Each test fills the inputs, runs a read on the
 * fixture's scheduler and then looks up the resulting events by stage. Time moves through that
 * scheduler, which lets the give-up limit be tested to the millisecond.
 */
#include "client/diagnostics/connection_check_snapshot_reader.h"

#include <gtest/gtest.h>

#include "client/diagnostics/tests/event_log_fixture.h"

namespace nuvrel::app::test {
namespace {

using namespace std::chrono_literals;
using nuvrel::test::runToCompletion;

const std::string kSession = "0b7f7f0e-2f43-4f6c-9c55-2f1f2a6e9a10";

class SnapshotReaderTest : public EventLogTest {
 protected:
  SnapshotReaderTest() { initialize(); }

  ConnectionCheckSnapshotInputs inputs() {
    ConnectionCheckSnapshotInputs in;
    in.events = &log();
    return in;
  }

  ConnectionCheckSnapshot read(const ConnectionCheckSnapshotInputs& in,
                               std::optional<Future<Value>> journal = std::nullopt,
                               QString operation = QStringLiteral("manualCheck")) {
    // The reader is a local, so the read has to finish before this helper returns; runToCompletion
    // sees to that.
    ConnectionCheckSnapshotReader reader(in);
    return runToCompletion(scheduler_, reader.read(std::move(journal), std::move(operation)));
  }

  // Returns the first event of the stage, so a test that reads repeatedly must clear the log in
  // between.
  std::optional<ValueMap> eventOf(const char* stage) const {
    for (const ValueMap& e : events()) {
      if (text(e, "stage") == stage) return e;
    }
    return std::nullopt;
  }

  // Builds a journal whose session began 5 s ago and was last observed 100 ms ago. `withLast`
  // false leaves the last observation out altogether.
  Value journal(const char* live, const char* availability, bool withLast = true) {
    ValueMap session{{"sessionId", kSession},
                     {"startedAt", wallMs() - 5000},
                     {"status", "connected"},
                     {"terminalObserved", false}};
    if (withLast) session.set("lastObservedAt", wallMs() - 100);
    return Value(ValueMap{
        {"liveAvailability", live}, {"availability", availability}, {"activeSession", session}});
  }

  static std::function<Future<ConnectionCheckStatus>()> status(ConnectionCheckStatus s) {
    // Each call makes a new future that is already ready, so the source answers without the clock
    // moving.
    return [s] { return Future<ConnectionCheckStatus>::ready(s); };
  }
};

TEST_F(SnapshotReaderTest, AMissingOsInputIsUnknownAndUnobserved) {
  ConnectionCheckSnapshotInputs in = inputs();
  in.appStatus = status(ConnectionCheckStatus::kConnected);
  const ConnectionCheckSnapshot snapshot = read(in);
  EXPECT_EQ(snapshot.osStatus, ConnectionCheckStatus::kUnknown);
  EXPECT_EQ(snapshot.appStatus, ConnectionCheckStatus::kConnected);
  const ValueMap os = *eventOf("osStatus");
  EXPECT_EQ(text(os, "provenance"), "unknown");
  EXPECT_EQ(text(os, "code"), "diagnostic.status_unavailable");
  // A status nobody observed carries no time at all, not a zero or the present time.
  EXPECT_EQ(field(os, "observedAt"), nullptr);
  const ValueMap app = *eventOf("appStatus");
  EXPECT_EQ(text(app, "provenance"), "appCubit");
  EXPECT_EQ(text(app, "status"), "connected");
  // Exact equality is possible because the source answers at once.
  EXPECT_EQ(field(app, "observedAt")->asInt(), wallMs());
  EXPECT_EQ(text(app, "action"), "check");
  EXPECT_EQ(text(app, "operation"), "manualCheck");
  // No context inputs: no configuration events.
  EXPECT_FALSE(eventOf("configuration").has_value());
}

TEST_F(SnapshotReaderTest, TheJournalIsUsedOnlyWhenLiveAndAvailable) {
  struct Case {
    const char* live;
    const char* availability;
    bool withLast;
    bool session;
  };
  // The cases show that "partial" in either field still yields the session. An unavailable live
  // journal does not, nor does a session without a last observation, even when both fields say
  // "available".
  for (const Case& c :
       {Case{"partial", "available", true, true}, Case{"available", "partial", true, true},
        Case{"unavailable", "available", true, false},
        Case{"available", "available", false, false}}) {
    SCOPED_TRACE(std::string(c.live) + "/" + c.availability + (c.withLast ? "" : " no last"));
    // Without this, eventOf would find the provider event of the previous case.
    log().clear();
    drain();
    ConnectionCheckSnapshotInputs in = inputs();
    in.osStatus = status(ConnectionCheckStatus::kConnected);
    const ConnectionCheckSnapshot snapshot =
        read(in, Future<Value>::ready(journal(c.live, c.availability, c.withLast)));
    EXPECT_EQ(snapshot.providerLive, c.session);
    const ValueMap provider = *eventOf("provider");
    EXPECT_EQ(text(provider, "code"), c.session ? "ok" : "diagnostic.status_unavailable");
    // "<absent>" stands for a field the event does not have, so a refused journal must not leak
    // its session id.
    EXPECT_EQ(text(provider, "sessionId"), c.session ? kSession : "<absent>");
    EXPECT_EQ(text(provider, "provenance"), c.session ? "providerJournal" : "unknown");
  }
}

TEST_F(SnapshotReaderTest, AnExportReadOutsideAnAttemptRunsAsAnExportAttempt) {
  // No attempt surrounds this read, so the action can only come from the operation name, and the
  // event must still carry an attempt id.
  read(inputs(), std::nullopt, QStringLiteral("diagnosticExport"));
  const ValueMap os = *eventOf("osStatus");
  EXPECT_EQ(text(os, "action"), "export");
  EXPECT_EQ(text(os, "operation"), "diagnosticExport");
  EXPECT_NE(text(os, "attemptId"), "<absent>");
}

TEST_F(SnapshotReaderTest, InsideAnAttemptTheReadJoinsIt) {
  const QString id = ConnectionEvents::newId();
  ConnectionCheckSnapshotReader reader(inputs());
  Future<ConnectionCheckSnapshot> reading =
      log().withAttempt(id, QStringLiteral("check"), [&] { return reader.read(); });
  runToCompletion(scheduler_, reading);
  EXPECT_EQ(text(*eventOf("appStatus"), "attemptId"), id.toStdString());
}

TEST_F(SnapshotReaderTest, SilentSourcesGiveUpAfterTwoSeconds) {
  // Four sources stay silent: both statuses, the selected context and the journal. Waiting for
  // them in turn would take 8000 ms, so an end at 2000 ms shows that the waits overlap.
  Completer<ConnectionCheckStatus> never;
  Completer<Value> silentJournal;
  Completer<DiagnosticContext> silentContext;
  ConnectionCheckSnapshotInputs in = inputs();
  in.appStatus = [never] { return never.future(); };
  in.osStatus = [never] { return never.future(); };
  in.selectedContext = [silentContext] { return silentContext.future(); };
  in.appliedContext = [] {
    return Future<DiagnosticContext>::ready(DiagnosticContext{
        .known = true, .nodeId = QStringLiteral("node-1"), .mode = "ai", .protocol = "unknown"});
  };
  ConnectionCheckSnapshotReader reader(in);
  const auto started = scheduler_.now();
  Future<ConnectionCheckSnapshot> reading = reader.read(silentJournal.future());
  // One millisecond short of the limit the read must still be waiting; the next step reaches it
  // exactly.
  scheduler_.advance(1999ms);
  EXPECT_FALSE(reading.isReady());
  scheduler_.advance(1ms);
  drain();
  ASSERT_TRUE(reading.isReady());
  EXPECT_EQ(scheduler_.now() - started, 2000ms);
  EXPECT_EQ(reading.result().osStatus, ConnectionCheckStatus::kUnknown);
  std::vector<std::string> kinds;
  for (const ValueMap& e : events()) {
    if (text(e, "stage") != "configuration") continue;
    // Joins context kind, code and provenance into one string, so that the context that answered
    // and the one that timed out can be compared together.
    kinds.push_back(text(e, "contextKind") + ":" + text(e, "code") + ":" + text(e, "provenance"));
  }
  // Sorted because the order of the two configuration events is not what is tested.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"applied:ok:providerStatus",
                                             "selected:diagnostic.status_unavailable:unknown"}));
}

}  // namespace
}  // namespace nuvrel::app::test

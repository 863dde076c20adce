/*
 * Runs the event log through loading, recording, pruning, writing and clearing on a virtual clock,
 * with a fake store that can hold, refuse or fail writes. A test puts a text in
 * preferences_->stored, calls initialize to load it, and calls drain to run the turns in which the
 * writer works; until then a record is only in memory. restart begins a new log over the same
 * store, so write counts and stored text carry over. Whole logs are written, not additions, which
 * is why the tests count writes and read the last one.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <limits>
#include <string>

#include "client/diagnostics/retained_events.h"
#include "client/diagnostics/shared_preferences_connection_event_preferences.h"
#include "client/diagnostics/stored_event_document.h"
#include "client/diagnostics/tests/event_log_fixture.h"
#include "client/platform/in_memory_preferences_store.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app::test {
namespace {

using namespace std::chrono_literals;
using nuvrel::test::runToCompletion;

constexpr std::int64_t kDayMs = 86400000;
const std::string kStoredScope = "5b0c6a0e-3f5e-4d8a-9b1e-2c7d8f9a0b1c";

// Has no producer or scopeId, which an app event may leave out. With source extension the event is
// refused on loading, as CountsWhatItRefusesToLoad shows.
ValueMap storedEvent(std::int64_t time, std::int64_t sequence, std::string source = "app") {
  ValueMap event{{"time", Value(time)},        {"stage", Value("prepare")},
                 {"durationMs", Value(3)},     {"durationMeasured", Value(true)},
                 {"code", Value("ok")},        {"source", Value(std::move(source))},
                 {"sequence", Value(sequence)}};
  return event;
}

// The counters are Values, not integers, so that tests can store negative, oversized and
// floating-point ones.
QString document(const ValueList& events, Value truncated = Value(0), Value dropped = Value(0)) {
  return QString::fromStdString(writeJson(Value(ValueMap{{"schemaVersion", Value(2)},
                                                         {"events", Value(events)},
                                                         {"truncatedEvents", truncated},
                                                         {"droppedEvents", dropped}})));
}

ValueList eventsAt(int count, std::int64_t time) {
  ValueList events;
  for (int i = 0; i < count; ++i) events.emplace_back(storedEvent(time, i));
  return events;
}

class ConnectionEventStoreTest : public EventLogTest {
 protected:
  std::int64_t writeCount() const { return static_cast<std::int64_t>(preferences_->writes.size()); }
  // At least one write must have happened, so call this after drain: back() on an empty vector is
  // undefined.
  Value lastDocument() const {
    const std::string text = preferences_->writes.back().toStdString();
    return parseJson(text);
  }
};

TEST_F(ConnectionEventStoreTest, ReadsStoredTextsUpToTheByteLimit) {
  const QString base = document(ValueList{Value(storedEvent(kStartWallMs, 0))});
  // The limit counts UTF-8 bytes. A text one byte over it is refused whole and costs a single
  // dropped event.
  for (const auto& [size, loaded] : {std::pair{StoredEventDocument::kMaxTextBytes, true},
                                     std::pair{StoredEventDocument::kMaxTextBytes + 1, false}}) {
    restart();
    // Spaces after a JSON value are allowed, so the padding changes the length and nothing else.
    // The text is ASCII, so one character is one byte, which the next line confirms.
    preferences_->stored = base + QString(size - base.size(), QLatin1Char(' '));
    ASSERT_EQ(preferences_->stored->toUtf8().size(), size);
    initialize();
    drain();
    EXPECT_EQ(log().retained().size(), loaded ? 1u : 0u) << size;
    EXPECT_EQ(log().retained().droppedEvents(), loaded ? 0 : 1) << size;
    // The cleaned log replaces the stored one at once.
    EXPECT_EQ(lastDocument().get("droppedEvents")->asInt(), loaded ? 0 : 1);
    EXPECT_EQ(preferences_->lastEvents().size(), loaded ? 1u : 0u);
  }
}

// One event too many refuses the whole document; the loader does not keep the newest 2000.
TEST_F(ConnectionEventStoreTest, ReadsDocumentsOfAtMostTwoThousandEvents) {
  for (const auto& [count, loaded] : {std::pair{2000, 2000u}, std::pair{2001, 0u}}) {
    restart();
    // The document's own counters are not read when its events are refused.
    preferences_->stored = document(eventsAt(count, kStartWallMs), Value(3), Value(5));
    initialize();
    EXPECT_EQ(log().retained().size(), loaded) << count;
    EXPECT_EQ(log().retained().droppedEvents(), loaded ? 5 : 1) << count;
    EXPECT_EQ(log().retained().truncatedEvents(), loaded ? 3 : 0) << count;
    // Events numbered 0 to 1999 make 2000 the next number. A refused document leaves the numbering
    // at 0.
    EXPECT_EQ(log().sequence(), loaded ? 2000 : 0) << count;
  }
}

TEST_F(ConnectionEventStoreTest, CountsWhatItRefusesToLoad) {
  ValueMap fromFuture = storedEvent(kStartWallMs + 60000, 1);
  ValueMap badKey = storedEvent(kStartWallMs, 2);
  badKey.set("email", Value("someone@example.com"));
  // Of these five entries only the first loads. The unknown key, the extension source, the bare
  // text and the event one minute ahead are refused, so a stored counter of 5 becomes 5 + 4 = 9.
  const ValueList mixed{Value(storedEvent(kStartWallMs, 0)), Value(badKey),
                        Value(storedEvent(kStartWallMs, 3, "extension")), Value("event"),
                        Value(fromFuture)};
  struct Case {
    const char* name;
    std::optional<QString> stored;
    bool readThrows;
    std::size_t kept;
    std::int64_t dropped;
  };
  // A counter that is negative, too large or a float is read as 0 without costing the document. A
  // document that cannot be used counts as one dropped event. The last row stores a plain list,
  // the version-1 form, so its one dropped event comes from the failing read.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, false, 0, 0},
      {"stored counters plus refused events", document(mixed, Value(0), Value(5)), false, 1, 9},
      {"negative stored counter", document(ValueList{}, Value(0), Value(-1)), false, 0, 0},
      {"stored counter over the limit", document(ValueList{}, Value(0), Value(2000000000)), false,
       0, 0},
      {"stored counter as a float", document(ValueList{}, Value(0), Value(4.0)), false, 0, 0},
      {"not JSON", QStringLiteral("{\"schemaVersion\":2,"), false, 0, 1},
      {"another version", QStringLiteral(R"({"schemaVersion":3,"events":[]})"), false, 0, 1},
      {"events not a list", QStringLiteral(R"({"schemaVersion":2,"events":{}})"), false, 0, 1},
      {"a bare string", QStringLiteral(R"("events")"), false, 0, 1},
      {"a store that cannot be read", QStringLiteral("[]"), true, 0, 1},
  };
  for (const Case& c : cases) {
    restart();
    preferences_->stored = c.stored;
    preferences_->readThrows = c.readThrows;
    initialize();
    drain();
    EXPECT_EQ(log().retained().size(), c.kept) << c.name;
    EXPECT_EQ(log().retained().droppedEvents(), c.dropped) << c.name;
    EXPECT_EQ(lastDocument().get("droppedEvents")->asInt(), c.dropped) << c.name;
  }
}

TEST_F(ConnectionEventStoreTest, CompletesVersionOneEvents) {
  // Version 1 stored a bare list without counters. The third event carries durationMeasured, a key
  // version 1 did not have, and is the one dropped.
  preferences_->stored = QStringLiteral(
      R"([{"time":1767225500000,"stage":"prepare","durationMs":0,"code":"ok"},)"
      R"({"time":1767225500001,"stage":"token","durationMs":40,"code":"auth.unavailable",)"
      R"("httpStatus":503},)"
      R"({"time":1767225500002,"stage":"token","durationMs":1,"code":"ok","durationMeasured":true}])");
  // Takes number 0, so the two loaded events, which have no numbers of their own, get 1 and 2 and
  // the next record gets 3. It also stays ahead of them in the log.
  log().record(DiagnosticStage::kLifecycle, QStringLiteral("ok"), 0);  // before initialize
  initialize();
  const std::vector<ValueMap> loaded = events();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(log().retained().droppedEvents(), 1);
  EXPECT_EQ(text(loaded[0], "stage"), "lifecycle");
  EXPECT_EQ(loaded[1].at("sequence"), Value(1));
  // Completed from the duration: 0 ms counts as not measured, the 40 ms of the next event as
  // measured.
  EXPECT_EQ(loaded[1].at("durationMeasured"), Value(false));
  EXPECT_EQ(loaded[2].at("sequence"), Value(2));
  EXPECT_EQ(loaded[2].at("durationMeasured"), Value(true));
  EXPECT_EQ(text(loaded[2], "source"), "app");
  EXPECT_EQ(loaded[2].at("httpStatus"), Value(503));
  log().record(DiagnosticStage::kLifecycle, QStringLiteral("ok"), 0);
  EXPECT_EQ(lastEvent().at("sequence"), Value(3));
}

TEST_F(ConnectionEventStoreTest, PrunesByAgeAtTheBoundary) {
  const std::int64_t now = kStartWallMs;
  // The limit is inclusive: an event exactly kMaxAgeMs old stays and one a millisecond older goes.
  preferences_->stored = document(ValueList{
      Value(storedEvent(now - RetainedEvents::kMaxAgeMs - 1, 0)),  // 7 days and 1 ms: removed
      Value(storedEvent(now - RetainedEvents::kMaxAgeMs, 1)),      // stays
      Value(storedEvent(now, 2)),
      Value(storedEvent(now + 60000, 3)),  // from the future: dropped and counted
  });
  initialize();
  const std::vector<ValueMap> kept = events();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].at("sequence"), Value(1));
  EXPECT_EQ(kept[1].at("sequence"), Value(2));
  // The one is the event from the future. Removal by age is counted in neither counter.
  EXPECT_EQ(log().retained().droppedEvents(), 1);
  EXPECT_EQ(log().retained().truncatedEvents(), 0);
  // The numbering continues past every loaded event, pruned or not.
  EXPECT_EQ(log().sequence(), 4);

  // The timer prunes without new events: after a week of virtual time both are gone.
  const std::int64_t writesBefore = writeCount();
  scheduler_.advance(std::chrono::milliseconds(kDayMs));
  EXPECT_EQ(events().size(), 1u);
  scheduler_.advance(std::chrono::milliseconds(6 * kDayMs));
  EXPECT_TRUE(events().empty());
  // One write for each prune that removed an event, none for the minutes between.
  EXPECT_EQ(writeCount() - writesBefore, 2);
  // Pruning must give back the bytes of what it removes; a remainder would make the size limit cut
  // later events too soon.
  EXPECT_EQ(log().retained().retainedBytes(), RetainedEvents::kEmptyBytes);
}

TEST_F(ConnectionEventStoreTest, TruncatesTheOldestEventsOverTheCount) {
  initialize();
  // 2001 records with a limit of 2000: the event numbered 0 goes, so the log starts at 1. The
  // limit holds in memory before anything is written.
  for (int i = 0; i < 2001; ++i) log().record(DiagnosticStage::kInventory, QStringLiteral("ok"), 0);
  EXPECT_EQ(log().retained().size(), RetainedEvents::kMaxEvents);
  EXPECT_EQ(log().retained().truncatedEvents(), 1);
  EXPECT_EQ(events().front().at("sequence"), Value(1));
  drain();
  EXPECT_EQ(lastDocument().get("truncatedEvents")->asInt(), 1);
  EXPECT_EQ(preferences_->lastEvents().size(), RetainedEvents::kMaxEvents);
}

TEST(RetainedEventsTest, TruncatesTheOldestEventsOverTheSize) {
  // Events whose texts fill the size bound exactly: 2 + (size + 1) * 2 == 522,240.
  auto sized = [](std::int64_t time, std::size_t jsonBytes) {
    // The prefix ends with the opening quote of p; the closing quote and brace are the 2 taken off
    // below. The JSON text is then exactly jsonBytes long.
    const std::string prefix = R"({"time":)" + std::to_string(time) + R"(,"p":")";
    const std::size_t padding = jsonBytes - prefix.size() - 2;
    return ValueMap{{"time", Value(time)}, {"p", Value(std::string(padding, 'x'))}};
  };
  // An event costs its JSON bytes and one for the separator. (522240 - 2) / 2 - 1 = 261118, and 2
  // + 2 * 261119 = 522240 again.
  const std::size_t half = (RetainedEvents::kMaxBytes - RetainedEvents::kEmptyBytes) / 2 - 1;
  RetainedEvents events;
  events.append(sized(1000, half));
  events.append(sized(1001, half));
  ASSERT_EQ(events.retainedBytes(), RetainedEvents::kMaxBytes);
  // At 2000 the events are about a second old, so age removes nothing and only size can.
  events.prune(2000);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events.truncatedEvents(), 0);

  // The JSON of this event has 13 bytes, 14 with the separator, which puts the log over the limit.
  // Removing the oldest event is enough, leaving 2 + 261119 + 14 = 261135 bytes.
  events.append(ValueMap{{"time", Value(1002)}});
  events.prune(2000);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events.truncatedEvents(), 1);
  EXPECT_EQ(events.entries().front().timeMs, 1001);
  EXPECT_EQ(events.retainedBytes(),
            RetainedEvents::kEmptyBytes + static_cast<std::int64_t>(half) + 1 + 14);
  // The stored text stays within what a later start reads.
  EXPECT_LE(static_cast<std::int64_t>(events.encodeDocument().size()),
            StoredEventDocument::kMaxTextBytes);
}

TEST_F(ConnectionEventStoreTest, WritesOnceForManyRecordsInOneTurn) {
  // Before initialize nothing is written.
  log().record(DiagnosticStage::kLifecycle, QStringLiteral("ok"), 0);
  drain();
  EXPECT_EQ(writeCount(), 0);

  initialize();
  drain();
  ASSERT_EQ(writeCount(), 1);
  EXPECT_EQ(preferences_->lastEvents().size(), 1u);
  for (int i = 0; i < 10; ++i) log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  EXPECT_EQ(writeCount(), 1);  // the writer starts on a later turn
  drain();
  EXPECT_EQ(writeCount(), 2);
  EXPECT_EQ(preferences_->lastEvents().size(), 11u);
}

TEST_F(ConnectionEventStoreTest, CollectsChangesMadeDuringAWriteIntoTheNext) {
  // A held write stays unfinished until release or failHeld, which lets the test record while the
  // writer waits.
  preferences_->mode = FakeEventPreferences::WriteMode::kHold;
  initialize();
  drain();
  // With nothing stored, initialize still writes the empty log; that is the held write.
  ASSERT_EQ(preferences_->held.size(), 1u);
  for (int i = 0; i < 5; ++i) log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  drain();
  EXPECT_EQ(preferences_->held.size(), 1u);  // one writer at a time
  preferences_->release();
  drain();
  // The writer starts again by itself after release, because the log changed while it waited. The
  // five records share this one write.
  ASSERT_EQ(preferences_->held.size(), 1u);
  EXPECT_EQ(preferences_->lastEvents().size(), 5u);
  preferences_->release();
  drain();
  EXPECT_FALSE(log().writerRunning());
  EXPECT_EQ(writeCount(), 2);
}

TEST_F(ConnectionEventStoreTest, ClearWaitsForTheWriteInFlightAndThenTheEmptyLog) {
  preferences_->mode = FakeEventPreferences::WriteMode::kHold;
  initialize();
  drain();
  preferences_->release();
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  drain();
  ASSERT_EQ(preferences_->held.size(), 1u);  // the write of that event is in flight

  // Memory is emptied at once, but the future must wait for two writes: the one in flight still
  // holds the old event, and only the one after it leaves the store empty. Ready after the first
  // release would mean the event is still stored.
  Future<void> cleared = log().clear();
  EXPECT_TRUE(events().empty());
  drain();
  EXPECT_FALSE(cleared.isReady());
  preferences_->release();
  drain();
  EXPECT_FALSE(cleared.isReady());  // now the empty log is being written
  ASSERT_EQ(preferences_->held.size(), 1u);
  preferences_->release();
  runToCompletion(scheduler_, cleared);
  const Value stored = lastDocument();
  EXPECT_TRUE(stored.get("events")->asList().empty());
  EXPECT_EQ(stored.get("droppedEvents")->asInt(), 0);
  EXPECT_EQ(stored.get("truncatedEvents")->asInt(), 0);
}

TEST_F(ConnectionEventStoreTest, ReportsOnlyTheLastWriteThroughClear) {
  initialize();
  preferences_->mode = FakeEventPreferences::WriteMode::kRefuse;
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  try {
    runToCompletion(scheduler_, log().clear());
    ADD_FAILURE() << "clear succeeded with a store that refuses writes";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Diagnostics could not be cleared"));
  }
  // A failed clear still empties memory; the events are not put back.
  EXPECT_TRUE(events().empty());

  // A write that throws stops the writer, even with changes still to write; the next record
  // starts a new one, and its success makes the earlier failure forgotten.
  preferences_->mode = FakeEventPreferences::WriteMode::kHold;
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  drain();
  const std::size_t writesBefore = preferences_->writes.size();
  // Leaves a change unwritten while the first write is held, so a writer that went on after the
  // failure would show as one more write.
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  preferences_->failHeld();
  drain();
  EXPECT_FALSE(log().writerRunning());
  EXPECT_FALSE(log().lastWriteSucceeded());
  EXPECT_EQ(preferences_->writes.size(), writesBefore);
  preferences_->mode = FakeEventPreferences::WriteMode::kSave;
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  drain();
  EXPECT_TRUE(log().lastWriteSucceeded());
  runToCompletion(scheduler_, log().clear());
}

TEST_F(ConnectionEventStoreTest, StopsWritingWhenTheStoreIsTakenAwayDuringAWrite) {
  preferences_->mode = FakeEventPreferences::WriteMode::kHold;
  initialize();
  drain();
  ASSERT_EQ(preferences_->held.size(), 1u);
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);  // a change still to write
  // The write in flight cannot be called back, so the change recorded above is what must not reach
  // the old store. The fixture still holds the store, so the test can release that write.
  runToCompletion(scheduler_, log().initialize(nullptr));
  preferences_->release();
  drain();
  EXPECT_FALSE(log().writerRunning());
  EXPECT_EQ(writeCount(), 1);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ConnectionEventStoreTest, ClearsInMemoryWithoutAStore) {
  log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0);
  runToCompletion(scheduler_, log().clear());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log().generation(), 1);
  EXPECT_EQ(log().sequence(), 1);  // numbering survives a clear
}

TEST_F(ConnectionEventStoreTest, PrunesEverySixtySecondsWithOneTimerAndWritesOnlyAChange) {
  initialize();
  drain();
  initialize();  // a second call replaces the store and restarts the timer, reading nothing
  drain();
  EXPECT_EQ(preferences_->reads, 1);
  log().record(DiagnosticStage::kPrepare, QStringLiteral("ok"), 3);
  drain();
  const std::int64_t writes = writeCount();
  // Nothing changes: the minutes pass without a write.
  scheduler_.advance(180s);
  EXPECT_EQ(writeCount(), writes);
  EXPECT_EQ(events().size(), 1u);
  // The event ages out: the next prune removes it and writes once.
  wallOffsetMs_ = 7 * kDayMs;
  scheduler_.advance(59s);
  EXPECT_EQ(writeCount(), writes);
  scheduler_.advance(1s);
  EXPECT_EQ(writeCount(), writes + 1);
  EXPECT_TRUE(preferences_->lastEvents().empty());
  scheduler_.advance(600s);
  EXPECT_EQ(writeCount(), writes + 1);
}

TEST_F(ConnectionEventStoreTest, AStoredLogThatNeedsNoCleaningIsNotWrittenBack) {
  initialize();
  for (int i = 0; i < 3; ++i) log().record(DiagnosticStage::kPrepare, QStringLiteral("ok"), i);
  drain();
  const std::int64_t writes = writeCount();
  // The new log reads what the first one saved, and the write count runs on across the restart.
  restart();
  initialize();
  drain();
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(writeCount(), writes);
  // An export with nothing new writes nothing either.
  (void)log().exportReport({}, Value(), Value());
  drain();
  EXPECT_EQ(writeCount(), writes);
  log().record(DiagnosticStage::kInstall, QStringLiteral("ok"), 1);
  drain();
  EXPECT_EQ(writeCount(), writes + 1);
}

// A log written by the previous version (kept in its user-defaults file) is read whole, and the
// export holds the same events.
TEST_F(ConnectionEventStoreTest, ReadsTheLogThePreviousVersionStored) {
  const QString fixture = qEnvironmentVariable("NUVREL_SOURCE_DIR") +
                          QStringLiteral("/testing/fixtures/user-defaults-with-event-log.conf");
  ASSERT_TRUE(QFile::exists(fixture));
  const QString stored = QSettings(fixture, QSettings::IniFormat)
                             .value(QStringLiteral("ui.connection-diagnostics-v1"))
                             .toString();
  const ValueList expected = parseJson(stored.toStdString()).get("events")->asList();
  ASSERT_GE(expected.size(), 100u);
  preferences_->stored = stored;
  // Events ahead of the clock would be dropped and events over seven days old pruned; an hour
  // later keeps them clear of both.
  wallOffsetMs_ = 3600000;  // an hour after the previous version wrote it
  initialize();
  drain();
  const std::vector<ValueMap> loaded = events();
  ASSERT_EQ(loaded.size(), expected.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_EQ(Value(loaded[i]), expected[i]) << i;
  const Value report = parseJson(log().exportReport({}, Value(), Value()));
  const Value* exported = report.get("events");
  ASSERT_NE(exported, nullptr);
  ASSERT_TRUE(exported->isList());
  std::size_t app = 0;
  for (const Value& event : exported->asList()) {
    // get returns null for an absent key, so that is checked before the text is read. Only events
    // with source app are counted, so others in the report would not disturb the comparison.
    if (event.get("source") != nullptr && event.get("source")->asString() == "app") ++app;
  }
  EXPECT_EQ(app, expected.size());
}

TEST_F(ConnectionEventStoreTest, KeepsNumberingAtTheLargestStoredSequence) {
  // A stored log at the end of the numbering: later events keep the largest number instead of
  // wrapping into one that no event may carry, and stay complete.
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  // From kLargest - 1 the next number is reached by adding one; from kLargest another step would
  // overflow a signed integer, so the number stays.
  for (const std::int64_t stored : {kLargest - 1, kLargest}) {
    restart();
    preferences_->stored = document(ValueList{Value(storedEvent(kStartWallMs, stored))});
    initialize();
    EXPECT_EQ(log().sequence(), kLargest) << stored;
    for (int i = 0; i < 2; ++i) {
      log().record(DiagnosticStage::kBilling, QStringLiteral("ok"), 0,
                   {.outcome = QStringLiteral("observed")});
      EXPECT_EQ(lastEvent().at("sequence"), Value(kLargest)) << stored;
      EXPECT_EQ(text(lastEvent(), "outcome"), "observed") << stored;
    }
    drain();
    EXPECT_EQ(preferences_->lastEvents().size(), 3u) << stored;
  }
}

TEST_F(ConnectionEventStoreTest, RetriesAnActionThatFailedBeforeARestart) {
  const std::string connectId = "9d7a3c1e-2b4f-4e6a-8c0d-1f2e3a4b5c6d";
  const std::string disconnectId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::string retryId = "2b3c4d5e-6f70-4a8b-9c0d-1e2f3a4b5c6d";
  auto action = [&](const std::string& id, const char* name, const char* outcome,
                    std::optional<std::string> retryOf, std::int64_t sequence) {
    // One second before the start, so that loading does not refuse it as an event from the future.
    ValueMap event = storedEvent(kStartWallMs - 1000, sequence);
    event.set("stage", Value("action"));
    event.set("attemptId", Value(id));
    event.set("action", Value(name));
    event.set("outcome", Value(outcome));
    if (retryOf) event.set("retryOf", Value(*retryOf));
    return Value(event);
  };
  preferences_->stored = document(ValueList{
      action(connectId, "connect", "started", std::nullopt, 0),
      action(connectId, "connect", "failed", std::nullopt, 1),
      action(disconnectId, "disconnect", "failed", std::nullopt, 2),
      // A retry resolves to the action of the attempt it retried.
      action(retryId, "retry", "succeeded", disconnectId, 3),
  });
  initialize();
  // The failed connect remains. The failed disconnect is settled by the retry that succeeded,
  // because retryOf leads from the retry to the disconnect attempt; under its own name, retry, it
  // would settle nothing.
  EXPECT_EQ(
      log().failedAttempts(),
      (std::map<QString, QString>{{QStringLiteral("connect"), QString::fromStdString(connectId)}}));

  // The caller asks for connect again; the log turns it into a retry because a failed connect was
  // loaded, and links it to that attempt.
  Future<bool> next =
      log().trace(QStringLiteral("connect"), [&] { return Future<bool>::ready(true); });
  EXPECT_TRUE(runToCompletion(scheduler_, next));
  EXPECT_EQ(text(lastEvent(), "action"), "retry");
  EXPECT_EQ(text(lastEvent(), "retryOf"), connectId);
}

TEST_F(ConnectionEventStoreTest, LoadsAndWritesThroughThePreferencesStore) {
  auto store = std::make_shared<InMemoryPreferencesStore>();
  store->seed(QString::fromLatin1(kConnectionDiagnosticsKey),
              document(ValueList{Value(storedEvent(kStartWallMs, 8))}));
  auto preferences =
      runToCompletion(scheduler_, SharedPreferencesConnectionEventPreferences::open(store));
  runToCompletion(scheduler_, log().initialize(preferences));
  drain();
  EXPECT_EQ(log().retained().size(), 1u);
  EXPECT_EQ(log().sequence(), 9);
  const auto& written =
      std::get<QString>(store->entries().at(QString::fromLatin1(kConnectionDiagnosticsKey)));
  EXPECT_TRUE(written.startsWith(QStringLiteral(R"({"schemaVersion":2,"events":[{"time":)")));

  // A store that cannot be read costs one dropped event, not the start.
  auto broken = std::make_shared<InMemoryPreferencesStore>();
  // Set before open, which still completes: the failure shows when the log is read.
  broken->setFailure("preferences.unavailable");
  auto unreadable =
      runToCompletion(scheduler_, SharedPreferencesConnectionEventPreferences::open(broken));
  // The first log has already loaded, and a second initialize on it would read nothing.
  restart();
  runToCompletion(scheduler_, log().initialize(unreadable));
  EXPECT_EQ(log().retained().droppedEvents(), 1);
}

}  // namespace
}  // namespace nuvrel::app::test

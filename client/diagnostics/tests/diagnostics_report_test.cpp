/*
 * Builds diagnostics reports from made-up logs and journals and checks the JSON that comes out.
 * Helpers make events of a given age before kNow and wrap them in journals; build() then makes the
 * report and parses its text back, so the tests see what a reader of the export sees. The app log
 * and the update journal both feed source app, told apart by producer, while the extension journal
 * feeds source extension, so sources and producerCoverage are checked separately. The last test
 * exports a live log from the EventLogTest fixture instead.
 */
#include "client/diagnostics/diagnostics_report.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "client/diagnostics/tests/event_log_fixture.h"
#include "testing/diagnostics/report_inputs.h"

namespace nuvrel::app::test {
namespace {

using nuvrel::test::reportEvent;
constexpr std::int64_t kNow = 1767000000000;

// Positive ages lie in the past and negative ones after the export: an age of 1000 gives kNow -
// 1000, an age of -1 gives kNow + 1.
ValueMap extensionEvent(std::int64_t ageMs, std::int64_t sequence = 0) {
  return reportEvent("extension", kNow - ageMs, sequence);
}

ValueMap updateEvent(std::int64_t ageMs, std::int64_t sequence = 0) {
  ValueMap event = reportEvent("app", kNow - ageMs, sequence);
  event.set("producer", "hostUpdate");
  return event;
}

ValueMap appEvent(std::int64_t ageMs, std::int64_t sequence) {
  ValueMap event = reportEvent("app", kNow - ageMs, sequence);
  event.set("producer", "appClient");
  return event;
}

// Serves for the extension journal and the update journal alike. Both counters start at 0, so a
// test that expects a prior loss has to set it.
ValueMap journalOf(ValueList events, const char* availability = "available") {
  return ValueMap{{"events", std::move(events)},
                  {"truncatedEvents", 0},
                  {"droppedEvents", 0},
                  {"availability", availability}};
}

// An update journal that reports itself unavailable and holds no events. The report treats it
// differently from a null one, which leaves the log's sequence numbers as they are.
ValueMap updatesFallback() {
  return ValueMap{{"events", ValueList{}},
                  {"availability", "unavailable"},
                  {"truncatedEvents", 0},
                  {"droppedEvents", 0}};
}

ValueMap build(const ReportLogState& log, const Value& journal, const Value& updates,
               const ValueMap& metadata = {}) {
  return parseJson(DiagnosticsReport::build(log, kNow, metadata, journal, updates)).asMap();
}

// Returns a reference into doc, so doc must outlive it.
const ValueMap& coverageOf(const ValueMap& doc, const char* producer) {
  return doc.at("producerCoverage").asMap().at(producer).asMap();
}

std::vector<std::int64_t> sequences(const ValueMap& doc, const char* source) {
  std::vector<std::int64_t> result;
  for (const Value& event : doc.at("events").asList()) {
    if (event.get("source")->asString() == source) result.push_back(event.get("sequence")->asInt());
  }
  return result;
}

TEST(DiagnosticsReportTest, BothJournalsNullKeepTheLogAndItsSequences) {
  // The gap between 7 and 9 shows whether the numbers were kept: renumbering would give 0 and 1.
  const ReportLogState log{{appEvent(3000, 7), appEvent(2000, 9)}, 0, 0, true};
  const ValueMap doc = build(log, Value(), Value());
  std::vector<std::string> keys;
  for (const auto& entry : doc) keys.push_back(entry.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schemaVersion", "environment", "appVersion", "appBuild",
                                      "osVersion", "osBuild", "platform", "exportedAt",
                                      "coverageStart", "coverageEnd", "truncatedEvents",
                                      "droppedEvents", "sources", "producerCoverage", "events"}));
  EXPECT_EQ(doc.at("sources"), Value(ValueMap{{"app", "available"}, {"extension", "unavailable"}}));
  EXPECT_EQ(sequences(doc, "app"), (std::vector<std::int64_t>{7, 9}));
  for (const char* producer : {"hostUpdate", "extension", "unknown"}) {
    EXPECT_EQ(coverageOf(doc, producer).at("retainedEvents"), Value(0));
    // Without a journal the losses can't be known, so these counters read unknown; a 0 would claim
    // that nothing was lost.
    EXPECT_EQ(coverageOf(doc, producer).at("droppedEvents"), Value("unknown"));
    EXPECT_EQ(coverageOf(doc, producer).at("truncatedEvents"), Value("unknown"));
  }
  EXPECT_EQ(coverageOf(doc, "appClient").at("retainedEvents"), Value(2));
  EXPECT_EQ(doc.at("exportedAt"), Value(kNow));
  EXPECT_EQ(doc.at("coverageStart"), Value(kNow - 3000));
}

TEST(DiagnosticsReportTest, TheUpdateFallbackMarksTheAppSourceAndRenumbers) {
  const ReportLogState log{{appEvent(3000, 7), appEvent(2000, 9)}, 0, 0, true};
  const ValueMap doc = build(log, Value(), Value(updatesFallback()));
  // The log is available but the update journal is not, and the two share source app, so the
  // source drops to partial while the coverage of appClient stays available.
  EXPECT_EQ(doc.at("sources").get("app")->asString(), "partial");
  EXPECT_EQ(coverageOf(doc, "hostUpdate").at("droppedEvents"), Value("unknown"));
  EXPECT_EQ(coverageOf(doc, "hostUpdate").at("availability"), Value("unavailable"));
  EXPECT_EQ(coverageOf(doc, "appClient").at("availability"), Value("available"));
  // A supplied update journal, even an empty one, has the app events numbered afresh from 0: 7 and
  // 9 become 0 and 1.
  EXPECT_EQ(sequences(doc, "app"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(doc.at("droppedEvents"), Value(0));
}

TEST(DiagnosticsReportTest, MergesInOneTotalOrder) {
  // Three app events share the time kNow - 1000 with one extension event, and the log holds 5
  // ahead of 4, so time alone can't settle the order.
  const ReportLogState log{{appEvent(1000, 5), appEvent(1000, 4)}, 0, 0, true};
  const ValueMap doc = build(log, Value(journalOf({extensionEvent(1000), extensionEvent(3000)})),
                             Value(ValueMap{{"events", ValueList{updateEvent(1000, 0)}},
                                            {"availability", "available"},
                                            {"truncatedEvents", 0},
                                            {"droppedEvents", 0}}));
  std::vector<std::string> order;
  for (const Value& event : doc.at("events").asList()) {
    order.push_back(event.get("source")->asString() + ":" + event.get("producer")->asString());
  }
  // Same time: app before extension, then by sequence (the update event's 0 first).
  EXPECT_EQ(order,
            (std::vector<std::string>{"extension:extension", "app:hostUpdate", "app:appClient",
                                      "app:appClient", "extension:extension"}));
  EXPECT_EQ(sequences(doc, "app"), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(doc.at("sources").get("app")->asString(), "available");
}

// inExtension picks the journal that carries the event, and with it the source and the producer
// that must be charged for the drop.
struct DropCase {
  const char* name;
  bool inExtension;
  ValueMap event;
};

TEST(DiagnosticsReportTest, RefusedJournalEventsAreDroppedAndCounted) {
  const std::vector<DropCase> cases = {
      {"extension event from the app", true, reportEvent("app", kNow - 1000, 0)},
      {"host-only stage", true,
       [] {
         ValueMap e = extensionEvent(1000);
         e.set("stage", "authRevoked");
         return e;
       }()},
      {"update event of stage network", false,
       [] {
         ValueMap e = updateEvent(1000);
         e.set("stage", "network");
         return e;
       }()},
      {"update event from the future", false, updateEvent(-1)},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The other journal is empty but available, so a partial source and a count of 1 can come just
    // from the refused event.
    const Value journal = journalOf(c.inExtension ? ValueList{c.event} : ValueList{});
    ValueMap updates = journalOf(c.inExtension ? ValueList{} : ValueList{c.event});
    const ValueMap doc = build({}, journal, Value(updates));
    EXPECT_EQ(doc.at("droppedEvents"), Value(1));
    EXPECT_TRUE(doc.at("events").asList().empty());
    const char* source = c.inExtension ? "extension" : "app";
    EXPECT_EQ(doc.at("sources").get(source)->asString(), "partial");
    EXPECT_EQ(coverageOf(doc, c.inExtension ? "extension" : "hostUpdate").at("droppedEvents"),
              Value(1));
  }
}

TEST(DiagnosticsReportTest, TheAgeLimitKeepsAMinuteOfMargin) {
  const std::int64_t limit = DiagnosticsReport::kMaxAgeMs;
  // Seven days are 604800000 ms; taking off 60000 ms leaves 604740000.
  ASSERT_EQ(limit, 604740000);
  // The bound is exclusive: an age equal to limit is out, one millisecond less is in. One such
  // pair goes through the log and one through the extension journal, so two of the four events
  // remain.
  const ReportLogState log{{appEvent(limit, 0), appEvent(limit - 1, 1)}, 0, 0, true};
  const ValueMap doc =
      build(log, Value(journalOf({extensionEvent(limit), extensionEvent(limit - 1)})), Value());
  ASSERT_EQ(doc.at("events").asList().size(), 2u);
  for (const Value& event : doc.at("events").asList()) {
    EXPECT_EQ(event.get("time")->asInt(), kNow - limit + 1);
  }
  // The journal's over-age event is dropped; the log's is what the next prune removes.
  EXPECT_EQ(doc.at("droppedEvents"), Value(1));
  EXPECT_EQ(coverageOf(doc, "appClient").at("droppedEvents"), Value(0));
  EXPECT_EQ(doc.at("sources").get("app")->asString(), "available");
}

TEST(DiagnosticsReportTest, TheOldestOfTwoThousandAndOneAppEventsIsTruncated) {
  ReportLogState log;
  // Ages run from 5000 down to 3000, so event 0 is the oldest and the one over the cap of 2000.
  // Its loss adds 1 to the 4 set below, and coverage then starts at age 4999.
  for (int i = 0; i < 2001; ++i) log.events.push_back(appEvent(5000 - i, i));
  log.truncatedEvents = 4;
  const ValueMap doc = build(log, Value(), Value());
  EXPECT_EQ(doc.at("events").asList().size(), 2000u);
  EXPECT_EQ(doc.at("truncatedEvents"), Value(5));
  EXPECT_EQ(coverageOf(doc, "appClient").at("truncatedEvents"), Value(5));
  EXPECT_EQ(doc.at("coverageStart"), Value(kNow - 4999));
}

TEST(DiagnosticsReportTest, ProducerCountersStopAtTheirLimit) {
  // An app event in the extension journal is refused, which asks for one more drop on a counter
  // already at its maximum.
  ValueMap journal = journalOf({reportEvent("app", kNow - 10, 0)});
  journal.set("droppedEvents", DiagnosticsReport::kMaxCounter);
  const ValueMap doc = build({}, Value(journal), Value());
  EXPECT_EQ(coverageOf(doc, "extension").at("droppedEvents"),
            Value(DiagnosticsReport::kMaxCounter));
  // The document's total is not held at the producer's limit: it takes in the journal's
  // kMaxCounter and the refused event as well.
  EXPECT_EQ(doc.at("droppedEvents"), Value(DiagnosticsReport::kMaxCounter + 1));
}

TEST(DiagnosticsReportTest, ASnapshotWithoutAValidCaptureTimeIgnoresTheJournalWhole) {
  // A missing time, a time one millisecond after the export, a text and a negative number each
  // make the snapshot unusable.
  for (const Value& captured : {Value(), Value(kNow + 1), Value("1"), Value(-1)}) {
    ValueMap journal = journalOf({extensionEvent(1000)});
    journal.set("liveAvailability", "available");
    if (!captured.isNull()) journal.set("capturedAt", captured);
    const ValueMap doc = build({}, Value(journal), Value());
    EXPECT_TRUE(doc.at("events").asList().empty());
    EXPECT_FALSE(doc.contains("extensionSnapshot"));
    EXPECT_EQ(doc.at("sources").get("extension")->asString(), "unavailable");
    // Ignoring a journal is not a loss: its one event isn't counted as dropped, unlike an event
    // refused from an accepted journal.
    EXPECT_EQ(doc.at("droppedEvents"), Value(0));
  }
}

TEST(DiagnosticsReportTest, AKeptSnapshotAndSessionAreWritten) {
  ValueMap journal = journalOf({extensionEvent(1000)});
  journal.set("capturedAt", kNow - 50);
  journal.set("liveAvailability", "partial");
  journal.set("activeSession", ValueMap{{"sessionId", nuvrel::test::kReportSession},
                                        {"startedAt", kNow - 9000},
                                        {"status", "connected"},
                                        {"terminalObserved", false}});
  const ValueMap doc = build({}, Value(journal), Value());
  EXPECT_EQ(doc.at("extensionSnapshot"),
            Value(ValueMap{{"capturedAt", kNow - 50}, {"liveAvailability", "partial"}}));
  EXPECT_EQ(doc.at("activeSession").get("startedAt")->asInt(), kNow - 9000);
  // The journal says available but its live part says partial, and here the weaker of the two is
  // reported.
  EXPECT_EQ(doc.at("sources").get("extension")->asString(), "partial");
}

TEST(DiagnosticsReportTest, NoEventsMeansNoCoverageKeys) {
  const ValueMap doc = build({}, Value(), Value());
  EXPECT_FALSE(doc.contains("coverageStart"));
  EXPECT_FALSE(doc.contains("coverageEnd"));
  // The top level leaves the keys out, while each producer's entry keeps them with unknown, so a
  // reader must handle both forms.
  EXPECT_EQ(coverageOf(doc, "appClient").at("coverageStart"), Value("unknown"));
  EXPECT_EQ(coverageOf(doc, "appClient").at("lastObservedAt"), Value("unknown"));
}

TEST(DiagnosticsReportTest, MetadataValuesOutsideTheirFormsBecomeUnknown) {
  const ValueMap metadata{{"environment", "staging"}, {"appVersion", "1.2.3.4"},
                          {"appBuild", "318"},        {"osVersion", "14"},
                          {"osBuild", "23F79a"},      {"platform", "linux"}};
  const ValueMap doc = build({}, Value(), Value(), metadata);
  EXPECT_EQ(doc.at("environment"), Value("staging"));
  EXPECT_EQ(doc.at("appVersion"), Value("unknown"));
  EXPECT_EQ(doc.at("appBuild"), Value("318"));
  EXPECT_EQ(doc.at("osVersion"), Value("14"));
  EXPECT_EQ(doc.at("osBuild"), Value("23F79a"));
  EXPECT_EQ(doc.at("platform"), Value("unknown"));
}

TEST(DiagnosticsReportTest, TheWholeReportStaysWithinOneMebibyte) {
  // Two full sources: each within its own cap, together over the report's limit.
  ReportLogState log;
  ValueList extension;
  for (int i = 0; i < 2000; ++i) {
    ValueMap event = appEvent(100000 - i, i);
    event.set("requestId", std::string(32, 'a'));
    log.events.push_back(event);
    ValueMap ext = extensionEvent(100000 - i, i);
    ext.set("requestId", std::string(32, 'b'));
    ext.set("sessionId", nuvrel::test::kReportSession);
    ext.set("operation", "manualCheck");
    ext.set("provenance", "providerJournal");
    extension.emplace_back(std::move(ext));
  }
  const std::string text =
      DiagnosticsReport::build(log, kNow, {}, Value(journalOf(std::move(extension))), Value());
  EXPECT_LE(text.size(), static_cast<std::size_t>(DiagnosticsReport::kMaxReportBytes));
  const ValueMap doc = parseJson(text).asMap();
  const std::int64_t kept = static_cast<std::int64_t>(doc.at("events").asList().size());
  EXPECT_LT(kept, 4000);
  // What doesn't fit counts as truncated, so kept and truncated must add up to 4000; with 3000
  // kept, the counter would read 1000.
  EXPECT_EQ(doc.at("truncatedEvents").asInt(), 4000 - kept);
  const std::int64_t appKept = coverageOf(doc, "appClient").at("retainedEvents").asInt();
  const std::int64_t extKept = coverageOf(doc, "extension").at("retainedEvents").asInt();
  EXPECT_EQ(coverageOf(doc, "appClient").at("truncatedEvents").asInt(), 2000 - appKept);
  EXPECT_EQ(coverageOf(doc, "extension").at("truncatedEvents").asInt(), 2000 - extKept);
  EXPECT_EQ(doc.at("coverageStart"), doc.at("events").asList().front().asMap().at("time"));
}

using ExportReportTest = EventLogTest;

// The fallback journal makes the report renumber app events, so comparing with the events taken
// before shows that the export leaves the log's own entries alone.
TEST_F(ExportReportTest, TheLogExportsItsEventsWithoutChangingThem) {
  initialize();
  log().record(DiagnosticStage::kAction, QStringLiteral("ok"), 0);
  log().record(DiagnosticStage::kAction, QStringLiteral("ok"), 0);
  const std::vector<ValueMap> before = events();
  const ValueMap doc = parseJson(log().exportReport({}, Value(), Value(updatesFallback()))).asMap();
  EXPECT_EQ(doc.at("events").asList().size(), 2u);
  EXPECT_EQ(doc.at("exportedAt").asInt(), wallMs());
  EXPECT_EQ(events(), before);
}

}  // namespace
}  // namespace nuvrel::app::test

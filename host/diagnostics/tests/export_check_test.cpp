/*
 * Tests the last check before a report is saved: the text is parsed, held against schema two or
 * the older schema one, and written back with sorted keys. The helpers build one full valid
 * report, and most cases change a single part of it and state whether it still passes. Further
 * tests cover the size limit, number tokens, the proposed file names and the session check.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "host/diagnostics/diagnostics_export_controller.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/tests/diagnostics_fixtures.h"

namespace nuvrel::host {
namespace {

using test::event;
using test::kNow;
using test::with;
using test::without;
using J = NativeDiagnosticsJournal;
using C = DiagnosticsExportController;

// Start, end, last and the two counters are plain values because each may be a number or the text
// "unknown".
ValueMap coverage(std::int64_t retained, Value start, Value end, Value last,
                  const char* availability, Value dropped, Value truncated) {
  return ValueMap{{"retainedEvents", retained},   {"coverageStart", start},
                  {"coverageEnd", end},           {"lastObservedAt", last},
                  {"availability", availability}, {"droppedEvents", dropped},
                  {"truncatedEvents", truncated}};
}

// The entry for a producer without events: a count of 0 and "unknown" for the rest.
ValueMap none() {
  return coverage(0, "unknown", "unknown", "unknown", "unknown", "unknown", "unknown");
}

// A report as the client's builder writes it, with every optional key: one client event and
// one extension event.
ValueMap report() {
  const ValueMap app =
      with(with(event("app", 3000, 0), "producer", "appClient"), "scopeId", test::kScope);
  // Observed at kNow - 2500 but stamped kNow - 2000. The two times differ so that the tests can
  // tell which of them a coverage field is taken from.
  const ValueMap ext = with(event("extension", 2000, 0), "observedAt", kNow - 2500);
  ValueMap doc = parseJson(test::reportOf({app, ext}, kNow - 500)).asMap();
  // The span runs from the earliest event time to the latest, here the client event and the
  // extension event.
  doc.set("coverageStart", kNow - 3000);
  doc.set("coverageEnd", kNow - 2000);
  // Start and end follow the event's time, lastObservedAt follows observedAt where there is one.
  // So the extension has kNow - 2000 twice and then kNow - 2500, while the client event, without
  // observedAt, has kNow - 3000 three times.
  doc.set(
      "producerCoverage",
      ValueMap{{"appClient", coverage(1, kNow - 3000, kNow - 3000, kNow - 3000, "available", 0, 0)},
               {"hostUpdate", none()},
               {"extension", coverage(1, kNow - 2000, kNow - 2000, kNow - 2500, "available", 0, 0)},
               {"unknown", none()}});
  doc.set("activeSession", test::session());
  doc.set("extensionSnapshot",
          ValueMap{{"capturedAt", kNow - 1000}, {"liveAvailability", "available"}});
  return doc;
}

// Copies the nested maps, changes one key of one producer and puts them back. The producer must
// already be in the report.
ValueMap withCoverage(ValueMap doc, const char* producer, const char* key, Value value) {
  ValueMap all = doc.at("producerCoverage").asMap();
  all.set(producer, with(all.at(producer).asMap(), key, std::move(value)));
  return with(std::move(doc), "producerCoverage", all);
}

// Goes through JSON text rather than the map, so a case meets the same parsing as a real export.
bool accepted(const ValueMap& doc) {
  return J::exportDocument(writeJson(Value(doc)), kNow).has_value();
}

TEST(ExportCheckTest, AValidReportIsSavedWithItsKeysSorted) {
  const std::string text = writeJson(Value(report()));
  const std::optional<std::string> saved = C::validatedExport(text, kNow);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, writeJson(Value(report()), JsonStyle::SortedKeys));
  // Shows that the input was not sorted already; otherwise the comparison above would prove
  // nothing.
  EXPECT_NE(*saved, text);
}

TEST(ExportCheckTest, NumberTokensAreSavedAsReceived) {
  std::string text = writeJson(Value(report()));
  const std::string time = "\"time\":" + std::to_string(kNow - 3000);
  ASSERT_NE(text.find(time), std::string::npos);
  // The same number in another spelling. It must pass as an integer and still be saved with its
  // ".0".
  text.replace(text.find(time), time.size(), time + ".0");
  // 14 is the length of the text being replaced, from the opening quote to the 0.
  text.replace(text.find("\"durationMs\":0"), 14, "\"durationMs\":0E0");
  const std::optional<std::string> saved = C::validatedExport(text, kNow);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(time + ".0"), std::string::npos);
  EXPECT_NE(saved->find("\"durationMs\":0E0"), std::string::npos);
  // The expected text comes from sorting the received text itself, since parsing and writing it
  // again could respell the numbers.
  EXPECT_EQ(*saved, sortJsonKeys(text));
}

TEST(ExportCheckTest, SchemaTwoMutations) {
  // Some cases turn on one step. The client has one event, so a retained count of 2 is wrong. The
  // extension's last observation is kNow - 2500, so kNow - 2000 is refused although it is the
  // event's time. A snapshot at kNow - 499 is one millisecond later than the export at kNow - 500.
  // A counter of 1000000001 is one above the cap. Leaving out a producer is refused, but leaving
  // out the whole coverage is not.
  const struct {
    const char* name;
    ValueMap doc;
    bool ok;
  } cases[] = {
      {"as built", report(), true},
      {"no producer coverage", without(report(), "producerCoverage"), true},
      {"no environment", without(report(), "environment"), true},
      {"sources unknown",
       with(report(), "sources", ValueMap{{"app", "unknown"}, {"extension", "available"}}), false},
      {"sources third key",
       with(report(), "sources",
            ValueMap{{"app", "available"}, {"extension", "available"}, {"update", "available"}}),
       false},
      {"retained count wrong", withCoverage(report(), "appClient", "retainedEvents", 2), false},
      {"empty producer with 0", withCoverage(report(), "hostUpdate", "coverageStart", 0), false},
      {"producer with events and unknown",
       withCoverage(report(), "extension", "coverageStart", "unknown"), false},
      {"lastObservedAt not the largest",
       withCoverage(report(), "extension", "lastObservedAt", kNow - 2000), false},
      {"producer counter over the cap",
       withCoverage(report(), "appClient", "droppedEvents", 1000000001), false},
      {"three producers",
       with(report(), "producerCoverage",
            without(report().at("producerCoverage").asMap(), "unknown")),
       false},
      {"snapshot after exportedAt",
       with(report(), "extensionSnapshot",
            ValueMap{{"capturedAt", kNow - 499}, {"liveAvailability", "available"}}),
       false},
      {"android", with(report(), "platform", "android"), false},
      {"exportedAt ahead", with(report(), "exportedAt", kNow + 1), false},
      {"schema 3", with(report(), "schemaVersion", 3), false},
      {"session in the future", with(report(), "activeSession", test::session(kNow + 1)), false},
      {"unknown key", with(report(), "notes", "x"), false},
      {"osBuild lowercase", with(report(), "osBuild", "23f79"), false},
      {"osBuild", with(report(), "osBuild", "23F79"), true},
      {"event aged past seven days",
       with(report(), "events", ValueList{with(event("app", 604800000), "producer", "appClient")}),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.doc), c.ok) << c.name;
}

TEST(ExportCheckTest, SizeAndStrictness) {
  // Padded with spaces to exactly the limit, then one byte more.
  std::string text = writeJson(Value(report()));
  // Spaces after the opening brace do not change the document, so size alone decides between the
  // two results.
  text.insert(1, 1048576 - text.size(), ' ');
  ASSERT_EQ(text.size(), 1048576u);
  EXPECT_TRUE(J::exportDocument(text, kNow));
  text.insert(1, " ");
  EXPECT_FALSE(J::exportDocument(text, kNow));
  std::string repeated = writeJson(Value(report()));
  // A second "platform" with the same value as the first: a repeated key is refused even when the
  // two agree.
  repeated.insert(1, R"("platform":"macos",)");
  EXPECT_FALSE(J::exportDocument(repeated, kNow));
  EXPECT_FALSE(C::validatedExport("[1]", kNow));
  EXPECT_FALSE(C::validatedExport("{", kNow));
}

// A schema one document, which has no export time, sources or coverage.
ValueMap legacy(ValueList events) {
  return ValueMap{{"schemaVersion", 1},         {"appVersion", "1.0"}, {"appBuild", "7"},
                  {"osVersion", "14.5.0"},      {"osBuild", "23F79"},  {"platform", "ios"},
                  {"events", std::move(events)}};
}

// The four keys that a schema one event carries at the least; it has no source or sequence.
ValueMap legacyEvent(std::int64_t ageMs) {
  return ValueMap{
      {"time", kNow - ageMs}, {"stage", "authError"}, {"durationMs", 5}, {"code", "ok"}};
}

TEST(ExportCheckTest, SchemaOne) {
  const auto ok = [](const ValueMap& doc) {
    return C::validatedExport(writeJson(Value(doc)), kNow).has_value();
  };
  // Schema one allows less than one day, 24 * 3600 * 1000 = 86400000 ms, where schema two allows
  // seven.
  EXPECT_TRUE(ok(legacy({legacyEvent(86399999)})));
  EXPECT_FALSE(ok(legacy({legacyEvent(86400000)})));
  EXPECT_TRUE(ok(legacy({with(legacyEvent(1), "requestId", std::string(32, 'a'))})));
  EXPECT_FALSE(ok(legacy({with(legacyEvent(1), "requestId", std::string(32, 'A'))})));
  // The stage "update" is good in schema two but not here, so the two schemas do not share one
  // stage list.
  EXPECT_FALSE(ok(legacy({with(legacyEvent(1), "stage", "update")})));
  // 200 events are the most a schema one report may hold, and one more refuses the whole report.
  EXPECT_TRUE(ok(legacy(ValueList(200, Value(legacyEvent(1))))));
  EXPECT_FALSE(ok(legacy(ValueList(201, Value(legacyEvent(1))))));
  // Schema two may carry an environment; here the same key counts as unknown.
  EXPECT_FALSE(ok(with(legacy({}), "environment", "production")));
}

TEST(ExportCheckTest, FileNames) {
  // A null name marks input that must give no file name. The build "../x" would otherwise put a
  // path step into the proposed name.
  const struct {
    const char* platform;
    const char* environment;
    const char* version;
    const char* build;
    const char* name;
  } cases[] = {
      {"macos", "production", "1.4.2", "318",
       "Nuvrel-diagnostics-macos-production-v1.4.2-build318.json"},
      {"unknown", "unknown", "unknown", "unknown",
       "Nuvrel-diagnostics-unknown-unknown-vunknown-buildunknown.json"},
      {"android", "production", "1", "1", nullptr},
      {"macos", "beta", "1", "1", nullptr},
      {"macos", "staging", "1.2.3.4", "1", nullptr},
      {"macos", "staging", "1", "../x", nullptr},
  };
  for (const auto& c : cases) {
    const auto name =
        C::exportFileName(QString::fromLatin1(c.platform), QString::fromLatin1(c.environment),
                          QString::fromLatin1(c.version), QString::fromLatin1(c.build));
    if (c.name == nullptr) {
      EXPECT_FALSE(name) << c.platform << c.environment << c.version << c.build;
    } else {
      // Compares the optional itself, so a missing name fails the expectation and is not
      // dereferenced.
      EXPECT_EQ(name, QString::fromLatin1(c.name));
    }
  }
}

TEST(ExportCheckTest, SessionCheck) {
  EXPECT_TRUE(J::validateSession(test::session()));
  // The mode may be absent, but when present it must be a listed word. The other keys are fixed: a
  // missing or an extra one is refused.
  EXPECT_TRUE(J::validateSession(with(test::session(), "mode", "full")));
  EXPECT_FALSE(J::validateSession(with(test::session(), "mode", "split")));
  EXPECT_FALSE(J::validateSession(without(test::session(), "terminalObserved")));
  EXPECT_FALSE(J::validateSession(with(test::session(), "extra", 1)));
  EXPECT_FALSE(J::validateSession(Value()));
}

}  // namespace
}  // namespace nuvrel::host

/*
 * Tests the host's rules for single events, event lists, version fields and availability values,
 * and the small value readers that those rules rest on. Tables pin the edges of each range, mostly
 * with one key changed in a valid event. The last test compares the host with the client's schema:
 * it generates random events and requires that the host accepts whatever the client accepts.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "client/diagnostics/connection_event_schema.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/tests/diagnostics_fixtures.h"
#include "packages/diagnostic_vocabulary/diagnostic_vocabulary.h"

namespace nuvrel::host {
namespace {

using test::event;
using test::kNow;
using test::kScope;
using test::with;
using J = NativeDiagnosticsJournal;

// One event and its two expected results: with the age rule applied and without it. They differ
// just where the event is otherwise valid but too old or ahead of the clock.
struct EventCase {
  const char* name;
  ValueMap event;
  bool withAge;
  bool withoutAge;
};

// The counts are pinned so that adding or removing a word of the shared vocabulary fails here and
// has to be a deliberate change on the host's side too.
TEST(HostEventCheckTest, TheVocabularyHasTheHostsStagesAndCodes) {
  EXPECT_EQ(J::eventStages().size(), 33u);
  EXPECT_EQ(J::eventCodes().size(), 137u);
  EXPECT_EQ(J::requiredEventKeys().size(), 7u);
  EXPECT_EQ(J::optionalEventKeys().size(), 59u);
  EXPECT_EQ(J::sessionStatuses().size(), 7u);
  EXPECT_EQ(J::eventReasons().size(), 53u);
  EXPECT_EQ(app::diagnosticValueSets().size(), 30u);
}

TEST(HostEventCheckTest, EventTable) {
  const std::string upper = "5F0C4A5E-0A3B-4C1D-8E2F-1A2B3C4D5E6F";
  // Seven days are 7 * 24 * 3600 * 1000 = 604800000 ms, and an event must be younger than that, so
  // 604799999 passes and 604800000 does not. Whole numbers may arrive as doubles, but a fraction
  // or a boolean is no integer. Transport codes span the signed 32-bit range. An alias is the
  // event's own scope, a colon, a letter and a number without leading zeros.
  const std::vector<EventCase> cases = {
      {"plain", event(), true, true},
      {"host stage", with(event(), "stage", "authError"), true, true},
      {"host code", with(event(), "code", "customer.device_not_found"), true, true},
      {"disconnect prefix", with(event(), "code", "disconnect.vpn.no_network"), false, false},
      {"time 1.0 style", with(event(), "time", static_cast<double>(kNow - 1000)), true, true},
      {"time fraction", with(event(), "time", static_cast<double>(kNow) - 0.5), false, false},
      {"time negative", with(event(), "time", -1), false, false},
      {"age 604799999", with(event(), "time", kNow - 604799999), true, true},
      {"age 604800000", with(event(), "time", kNow - 604800000), false, true},
      {"one ms ahead", with(event(), "time", kNow + 1), false, true},
      {"transportCode min", with(event(), "transportCode", std::int64_t{-2147483648LL}), true,
       true},
      {"transportCode max", with(event(), "transportCode", std::int64_t{2147483647LL}), true, true},
      {"transportCode over", with(event(), "transportCode", std::int64_t{2147483648LL}), false,
       false},
      {"transportCode -1.0", with(event(), "transportCode", -1.0), true, true},
      {"transportCode true", with(event(), "transportCode", true), false, false},
      {"durationMeasured 1", with(event(), "durationMeasured", 1), false, false},
      {"durationMs 600001", with(event(), "durationMs", 600001), false, false},
      {"sequence 10^15", with(event(), "sequence", std::int64_t{1000000000000000LL}), true, true},
      {"unknown key", with(event(), "note", "x"), false, false},
      {"attempt upper", with(event(), "attemptId", upper), false, false},
      {"producer without scope", with(event(), "producer", "hostUpdate"), false, false},
      {"producer extension on app", with(with(event(), "producer", "extension"), "scopeId", kScope),
       false, false},
      {"alias 256", with(with(event(), "scopeId", kScope), "nodeAlias", kScope + ":n256"), true,
       true},
      {"alias 07", with(with(event(), "scopeId", kScope), "nodeAlias", kScope + ":n07"), false,
       false},
      {"alias wrong letter", with(with(event(), "scopeId", kScope), "nodeAlias", kScope + ":c1"),
       false, false},
      {"networkGeneration without producer", with(event(), "networkGeneration", 1), false, false},
      {"requestId upper", with(event(), "requestId", std::string(32, 'A')), false, false},
      {"enumerated off list", with(event(), "reason", "rebooted"), false, false},
      {"build max", with(event(), "build", "18446744073709551615"), true, true},
      {"build max+1", with(event(), "build", "18446744073709551616"), false, false},
  };
  for (const EventCase& c : cases) {
    EXPECT_EQ(J::validateEvent(c.event, kNow, true), c.withAge) << c.name;
    EXPECT_EQ(J::validateEvent(c.event, kNow, false), c.withoutAge) << c.name;
  }
  // An empty list is valid, while one entry that is not an event spoils a list whose other entry
  // is fine.
  EXPECT_TRUE(J::validateEvents({}, kNow));
  EXPECT_FALSE(J::validateEvents({Value(event()), Value(1)}, kNow));
}

TEST(HostEventCheckTest, ValueTests) {
  const Value lower(std::string("5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f"));
  // This form takes a pointer, as a map lookup returns it, so a missing key arrives as null and
  // must count as no id.
  EXPECT_TRUE(isAttemptId(&lower));
  for (const char* bad :
       {"5F0C4A5E-0A3B-4C1D-8E2F-1A2B3C4D5E6F", "5f0c4a5e-0a3b-1c1d-8e2f-1a2b3c4d5e6f",
        "5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f\n"}) {
    const Value v(bad);
    EXPECT_FALSE(isAttemptId(&v)) << bad;
  }
  EXPECT_FALSE(isAttemptId(nullptr));
  // The largest unsigned 64-bit number. One more is refused instead of wrapping round, and so are
  // zero and a leading zero.
  EXPECT_TRUE(isBuildNumber(std::string_view("18446744073709551615")));
  EXPECT_FALSE(isBuildNumber(std::string_view("18446744073709551616")));
  EXPECT_FALSE(isBuildNumber(std::string_view("0")));
  EXPECT_FALSE(isBuildNumber(std::string_view("012")));
  // The last value is 2^63, one above the largest signed 64-bit integer. A double can hold it, so
  // the reader has to test the range before it converts.
  const Value three(3.0), half(0.5), yes(true), big(9223372036854775808.0);
  EXPECT_EQ(jsonInteger(&three), 3);
  EXPECT_FALSE(jsonInteger(&half));
  EXPECT_FALSE(jsonInteger(&yes));
  EXPECT_FALSE(jsonInteger(&big));
  EXPECT_EQ(jsonBool(&yes), true);
  // The two readers do not stand in for each other: a number is no boolean, and a boolean is no
  // number.
  EXPECT_FALSE(jsonBool(&three));

  const ValueMap options{{"configJSON", "{}"}};
  EXPECT_EQ(copyDiagnosticAttemptId(options, &lower).at("diagnosticAttemptId"), lower);
  const Value upper(std::string("5F0C4A5E-0A3B-4C1D-8E2F-1A2B3C4D5E6F"));
  // A missing, non-text or upper-case id leaves the options unchanged and raises no error.
  for (const Value* v : {static_cast<const Value*>(nullptr), &three, &upper}) {
    EXPECT_EQ(copyDiagnosticAttemptId(options, v), options);
  }
}

TEST(HostEventCheckTest, VersionFields) {
  const ValueMap ok{{"appVersion", "1.4.2"}, {"appBuild", "318"}, {"osVersion", "unknown"}};
  // The keys to check are named by the caller. Each must be present and well formed, so with no
  // keys even an empty map passes.
  EXPECT_TRUE(J::versionFieldsValid({"appVersion", "appBuild", "osVersion"}, ok));
  EXPECT_TRUE(J::versionFieldsValid({}, ValueMap{}));
  EXPECT_TRUE(J::versionFieldsValid({"osVersion"}, ValueMap{{"osVersion", "14"}}));
  EXPECT_FALSE(J::versionFieldsValid({"osVersion"}, ValueMap{}));
  EXPECT_FALSE(J::versionFieldsValid({"osVersion"}, ValueMap{{"osVersion", "1.2.3.4"}}));
  // 41 digits, to show that a long run of digits is not taken as a version.
  EXPECT_FALSE(J::versionFieldsValid({"osVersion"}, ValueMap{{"osVersion", std::string(41, '1')}}));
  EXPECT_TRUE(J::availabilityValuesValid(ValueMap{{"app", "partial"}}));
  // The word "unknown" passes as a version above but not as an availability.
  EXPECT_FALSE(J::availabilityValuesValid(ValueMap{{"app", "unknown"}}));
}

// Random events the client's schema accepts all pass the host's check without the age rule.
TEST(HostEventCheckTest, EveryEventTheClientKeepsPassesTheHost) {
  app::DiagnosticStageSet stages(app::kDiagnosticClientStages.begin(),
                                 app::kDiagnosticClientStages.end());
  // A fixed seed repeats the same sequence of raw random numbers on each run, so a failure can be
  // reproduced.
  std::mt19937 random(26);
  // The list must not be empty: size() - 1 would wrap round to a huge upper bound.
  const auto pick = [&random](const auto& list) {
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
  };
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    // Even rounds give app events and odd rounds extension events, and the round number serves as
    // the sequence.
    ValueMap e = event(i % 2 == 0 ? "app" : "extension", 1000, i);
    e.set("stage", std::string(pick(app::kDiagnosticClientStages)));
    e.set("code", std::string(pick(app::diagnosticAcceptedCodes())));
    for (const auto& set : app::diagnosticValueSets()) {
      // Each optional key joins with a chance of one in four. Source and producer keep the values
      // from event(), because they have to agree with each other and with the scope.
      if (random() % 4 == 0 && set.key != "source" && set.key != "producer") {
        e.set(std::string(set.key), std::string(pick(set.values)));
      }
    }
    // Null is tried on purpose: the two checks must agree on keys that may be present without a
    // value.
    if (random() % 3 == 0) e.set("nodeAlias", Value());
    if (random() % 3 == 0) e.set("configurationRevision", Value());
    if (random() % 3 == 0) e.set("transportCode", -static_cast<std::int64_t>(random() % 1000));
    if (random() % 3 == 0) e.set("build", std::to_string(random() % 100000 + 1));
    // Events the client refuses are skipped, so the test claims one direction only: the host may
    // accept more than the client, but not less.
    if (!app::ConnectionEventSchema::isValid(e, stages)) continue;
    ++accepted;
    EXPECT_TRUE(J::validateEvent(e, kNow, false)) << writeJson(Value(e));
  }
  // Guards against an empty proof. If nearly all of the 3000 events were skipped, the loop would
  // pass without having tested much.
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace nuvrel::host

/*
 * Tables of small edits drive the checks on connection events, session summaries, codes, build
 * numbers, UUIDs and request ids. An event or session row starts from a map that is valid as it
 * stands, applies its changes through withChanges and compares whether a value came back, so a
 * refusal points at the named change. The tests share only constants and helpers and depend on no
 * order. The vocabulary test pins list sizes, so a key, value or code added to the schema means a
 * new number there too.
 */
#include "client/diagnostics/connection_event_schema.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/diagnostics/connection_events.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"

namespace nuvrel::app {
namespace {

const std::string kScope = "0f8e3a52-9c1d-4b7e-8a26-1d5c9e7f3b40";
// As well formed as kScope, so the alias row that uses it is refused for not matching the event's
// scopeId and not for its shape.
const std::string kOtherScope = "7a1c2b3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";

struct Change {
  std::string key;
  std::optional<Value> value;  // nullopt removes the key
};

Change set(std::string key, Value value) { return {std::move(key), std::move(value)}; }
Change drop(std::string key) { return {std::move(key), std::nullopt}; }

// A valid version-2 event of the application's own log.
ValueMap baseEvent() {
  // producer needs scopeId beside it, so dropping only scopeId makes this event invalid. The alias
  // rows without a scope therefore drop both keys, which leaves an event that is still valid.
  return ValueMap{{"time", Value(1000)},
                  {"stage", Value("action")},
                  {"durationMs", Value(0)},
                  {"durationMeasured", Value(false)},
                  {"code", Value("ok")},
                  {"source", Value("app")},
                  {"producer", Value("appClient")},
                  {"scopeId", Value(kScope)},
                  {"sequence", Value(0)}};
}

ValueMap withChanges(ValueMap event, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    // Value() is a null that is present, so it takes this branch and stays in the map; only
    // nullopt removes the key. The rows with a null nodeAlias or mode test the first, the rows
    // with a missing time or sequence the second.
    if (change.value.has_value()) {
      event.set(change.key, *change.value);
    } else {
      event.remove(change.key);
    }
  }
  return event;
}

// Shared by the version-2, version-1 and session tables. valid says whether the checker returns a
// value for the changed map, and name is printed when that does not hold.
struct EventCase {
  const char* name;
  std::vector<Change> changes;
  bool valid;
};

// Limits are tested in pairs, the last accepted value beside the first refused one, as durationMs
// 600000 and 600001. Rows with several changes show keys that depend on each other:
// networkRelation afterObservedChange needs a networkGeneration, and a networkGeneration needs a
// producer.
TEST(ConnectionEventSchemaTest, AcceptsAndRefusesEvents) {
  // A node alias is the event's scope, a colon, the letter n and a number from 1 to 256 without
  // sign or leading zero. The text stops before the number so that rows can append one: 256
  // passes, while 0, 257, 07 and +7 do not.
  const std::string alias = kScope + ":n";
  // An event is refused, not repaired, when its code would change in normalising:
  // disconnect.vpn.no_network would become vpn.no_network. Null is accepted for nodeAlias but not
  // for mode. observedAt may equal the base time of 1000 but not pass it. 2147483648 is written as
  // std::int64_t because it does not fit a 32-bit int, even before a minus sign is applied.
  const std::vector<EventCase> cases = {
      {"base event", {}, true},
      {"code unknown", {set("code", "unknown")}, true},
      {"code that normalising changes", {set("code", "disconnect.vpn.no_network")}, false},
      {"connection code kept by the engine filter", {set("code", "connection.cancelled")}, true},
      {"code outside the accepted ones", {set("code", "customer.nope")}, false},
      {"code not a string", {set("code", 1)}, false},
      {"key outside the vocabulary", {set("email", "a@b.c")}, false},
      {"durationMs at its limit", {set("durationMs", 600000)}, true},
      {"durationMs over its limit", {set("durationMs", 600001)}, false},
      {"durationMs negative", {set("durationMs", -1)}, false},
      {"httpStatus 99", {set("httpStatus", 99)}, false},
      {"httpStatus 100", {set("httpStatus", 100)}, true},
      {"httpStatus 599", {set("httpStatus", 599)}, true},
      {"httpStatus 600", {set("httpStatus", 600)}, false},
      {"time written as a float", {set("time", 1.0)}, false},
      {"time negative", {set("time", -1)}, false},
      {"time missing", {drop("time")}, false},
      {"stage outside the stages", {set("stage", "checkout")}, false},
      {"sequence missing", {drop("sequence")}, false},
      {"durationMeasured missing", {drop("durationMeasured")}, false},
      {"durationMeasured not a boolean", {set("durationMeasured", 1)}, false},
      {"source missing", {drop("source")}, false},
      {"source outside its set", {set("source", "host")}, false},
      {"nodeAlias 256", {set("nodeAlias", alias + "256")}, true},
      {"nodeAlias 1", {set("nodeAlias", alias + "1")}, true},
      {"nodeAlias 0", {set("nodeAlias", alias + "0")}, false},
      {"nodeAlias 257", {set("nodeAlias", alias + "257")}, false},
      {"nodeAlias with a leading zero", {set("nodeAlias", alias + "07")}, false},
      {"nodeAlias with a sign", {set("nodeAlias", alias + "+7")}, false},
      {"nodeAlias without a number", {set("nodeAlias", alias)}, false},
      {"nodeAlias with the configuration letter", {set("nodeAlias", kScope + ":c1")}, false},
      {"nodeAlias of another scope", {set("nodeAlias", kOtherScope + ":n1")}, false},
      {"nodeAlias unknown without a scope",
       {drop("producer"), drop("scopeId"), set("nodeAlias", "unknown")},
       true},
      {"nodeAlias without a scope",
       {drop("producer"), drop("scopeId"), set("nodeAlias", alias + "1")},
       false},
      {"nodeAlias null", {set("nodeAlias", Value())}, true},
      {"nodeAlias a raw node id", {set("nodeAlias", "node-frankfurt-7")}, false},
      {"configurationAlias 1", {set("configurationAlias", kScope + ":c1")}, true},
      {"configurationAlias with the node letter",
       {set("configurationAlias", kScope + ":n1")},
       false},
      {"producer extension from the app", {set("producer", "extension")}, false},
      {"producer extension from the extension",
       {set("producer", "extension"), set("source", "extension")},
       true},
      {"producer appClient from the extension", {set("source", "extension")}, false},
      {"extension event without a producer", {drop("producer"), set("source", "extension")}, true},
      {"producer without a scope", {drop("scopeId")}, false},
      {"scopeId in upper case", {set("scopeId", "0F8E3A52-9C1D-4B7E-8A26-1D5C9E7F3B40")}, false},
      {"networkGeneration with producer", {set("networkGeneration", 1)}, true},
      {"networkGeneration without producer",
       {drop("producer"), set("networkGeneration", 1)},
       false},
      {"networkGeneration 0", {set("networkGeneration", 0)}, false},
      {"networkGeneration at its limit", {set("networkGeneration", 1000000000)}, true},
      {"networkGeneration over its limit", {set("networkGeneration", 1000000001)}, false},
      {"networkRelation unknown alone", {set("networkRelation", "unknown")}, true},
      {"networkRelation afterObservedChange alone",
       {set("networkRelation", "afterObservedChange")},
       false},
      {"networkRelation afterObservedChange with a generation",
       {set("networkRelation", "afterObservedChange"), set("networkGeneration", 3)},
       true},
      {"observedAt equal to time", {set("observedAt", 1000)}, true},
      {"observedAt after time", {set("observedAt", 1001)}, false},
      {"requestId in lower case", {set("requestId", "0123456789abcdef0123456789abcdef")}, true},
      {"requestId in upper case", {set("requestId", "0123456789ABCDEF0123456789ABCDEF")}, false},
      {"requestId too short", {set("requestId", "0123456789abcdef")}, false},
      {"attemptId version 4", {set("attemptId", "3b241101-e2bb-4255-8caf-4136c566a962")}, true},
      {"attemptId version 1", {set("attemptId", "3b241101-e2bb-1255-8caf-4136c566a962")}, false},
      {"attemptId wrong variant",
       {set("attemptId", "3b241101-e2bb-4255-7caf-4136c566a962")},
       false},
      {"retryOf not a string", {set("retryOf", 7)}, false},
      {"configurationRevision unknown", {set("configurationRevision", "unknown")}, true},
      {"configurationRevision 0", {set("configurationRevision", 0)}, false},
      {"routingRevision at its limit", {set("routingRevision", 2147483647)}, true},
      {"routingRevision over its limit", {set("routingRevision", std::int64_t{2147483648})}, false},
      {"build at its limit", {set("build", "18446744073709551615")}, true},
      {"build over its limit", {set("build", "18446744073709551616")}, false},
      {"targetBuild as a number", {set("targetBuild", 42)}, false},
      {"reason outside its set", {set("reason", "statusBarConnectRequested")}, false},
      {"reason in its set", {set("reason", "appStarted")}, true},
      {"status in another case", {set("status", "Connected")}, false},
      {"previousStatus shares the status list", {set("previousStatus", "reconnecting")}, true},
      {"enumerated value null", {set("mode", Value())}, false},
      {"transportCode at the lower limit", {set("transportCode", -std::int64_t{2147483648})}, true},
      {"transportCode over the upper limit",
       {set("transportCode", std::int64_t{2147483648})},
       false},
      {"nodeCount 500", {set("nodeCount", 500)}, true},
      {"selectableCount 501", {set("selectableCount", 501)}, false},
      {"billing flag as a string", {set("billingBusy", "true")}, false},
      {"selectedAvailable boolean", {set("selectedAvailable", true)}, true},
      {"pollLimit 10000", {set("pollLimit", 10000)}, true},
      {"pollAttempt 10001", {set("pollAttempt", 10001)}, false},
      {"checkoutElapsedMs over its limit", {set("checkoutElapsedMs", 600001)}, false},
  };
  for (const EventCase& c : cases) {
    const ValueMap event = withChanges(baseEvent(), c.changes);
    const std::optional<ValueMap> result =
        ConnectionEventSchema::validate(Value(event), ConnectionEvents::stages());
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (result.has_value()) {
      // An accepted event comes back equal to the input: validating neither adds defaults nor
      // removes keys.
      EXPECT_EQ(*result, event) << c.name;
    }
  }
}

TEST(ConnectionEventSchemaTest, ChecksVersionOneEvents) {
  // Lacks durationMeasured, source and sequence, which the version-2 rules require. httpStatus and
  // requestId may be added to it, but durationMeasured and source are refused even with values
  // that version 2 accepts.
  const ValueMap legacy{{"time", Value(5)},
                        {"stage", Value("prepare")},
                        {"durationMs", Value(12)},
                        {"code", Value("ok")}};
  const std::vector<EventCase> cases = {
      {"minimal version-1 event", {}, true},
      {"with httpStatus and requestId",
       {set("httpStatus", 503), set("requestId", "00000000000000000000000000000000")},
       true},
      {"with durationMeasured", {set("durationMeasured", true)}, false},
      {"with source", {set("source", "app")}, false},
      {"without code", {drop("code")}, false},
  };
  for (const EventCase& c : cases) {
    const Value event(withChanges(legacy, c.changes));
    EXPECT_EQ(ConnectionEventSchema::validate(event, ConnectionEvents::stages(), true).has_value(),
              c.valid)
        << c.name;
  }
  // A version-1 event lacks the keys every current event has.
  EXPECT_FALSE(ConnectionEventSchema::validate(Value(legacy), ConnectionEvents::stages()));
  // A value that is not a map gives an empty result, not an exception; a bare text stands here and
  // an empty list on the next line.
  EXPECT_FALSE(ConnectionEventSchema::validate(Value("event"), ConnectionEvents::stages()));
  EXPECT_FALSE(ConnectionEventSchema::validate(Value(ValueList{}), ConnectionEvents::stages()));
}

// A leading disconnect. is taken off when the rest is an accepted code, and what is not accepted
// becomes unknown. So disconnect.vpn.no_network gives vpn.no_network, while disconnect. alone
// leaves an empty text and gives unknown. Letter case counts, and a known first part is not
// enough: vpn.conflict is unknown although vpn.no_network is accepted.
TEST(ConnectionEventSchemaTest, NormalisesCodes) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"disconnect.vpn.no_network", "vpn.no_network"},
      {"disconnect.totally.unknown", "unknown"},
      {"connection.cancelled", "connection.cancelled"},
      {"routing.selection_changed", "routing.selection_changed"},
      {"unknown", "unknown"},
      {"ok", "ok"},
      {"policy.apply_failed", "policy.apply_failed"},
      {"vpn.conflict", "unknown"},
      {"disconnect.", "unknown"},
      {"", "unknown"},
      {"Connection.cancelled", "unknown"},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(ConnectionEventSchema::code(code), expected) << code.toStdString();
  }
}

TEST(ConnectionEventSchemaTest, AcceptsExactlyTheVocabulary) {
  EXPECT_EQ(ConnectionEventSchema::allKeys().size(), 66u);
  EXPECT_EQ(ConnectionEventSchema::enumeratedKeys().size(), 30u);
  EXPECT_EQ(ConnectionEventSchema::valueSet("reason").size(), 53u);
  EXPECT_EQ(ConnectionEventSchema::valueSet("billingPhase").size(), 40u);
  EXPECT_EQ(ConnectionEventSchema::valueSet("backendSubcode").size(), 34u);
  // previousStatus must take exactly the values of status, so a status added to one list belongs
  // in the other as well.
  EXPECT_EQ(ConnectionEventSchema::valueSet("previousStatus"),
            ConnectionEventSchema::valueSet("status"));

  // The schema's own codes and the engine's kept codes are disjoint and all come back
  // unchanged: 126 accepted codes in all.
  std::set<std::string> accepted;
  // Each own code must survive normalising unchanged; otherwise validate would refuse an event
  // that carries it.
  for (std::string_view code : ConnectionEventSchema::ownCodes()) {
    EXPECT_EQ(ConnectionEventSchema::code(code), code);
    // A set keeps one copy of a code, so a code present in both lists would lower the total
    // checked below.
    accepted.emplace(code);
  }
  for (const QString& code : runtimeConnectFailureCodes()) {
    EXPECT_EQ(ConnectionEventSchema::code(code), code);
    accepted.insert(code.toStdString());
  }
  EXPECT_EQ(accepted.size(), 126u);
}

TEST(ConnectionEventSchemaTest, ChecksBuildNumbers) {
  // A build is a decimal text from 1 to 18446744073709551615, the largest unsigned 64-bit number.
  // One more would wrap to 0 in a plain 64-bit conversion, and the row of nines has as many digits
  // as the limit, so checking the length is not enough. The number 42 is refused because builds
  // are carried as text.
  const std::vector<std::pair<Value, bool>> cases = {
      {Value("1"), true},
      {Value("1234567890123456789"), true},
      {Value("18446744073709551615"), true},
      {Value("18446744073709551616"), false},
      {Value("99999999999999999999"), false},
      {Value("100000000000000000000"), false},
      {Value("0"), false},
      {Value("042"), false},
      {Value(""), false},
      {Value("12a"), false},
      {Value(42), false},
      {Value(), false},
  };
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(ConnectionEventSchema::validBuild(value), valid)
        << (value.isString() ? value.asString() : "non-string");
  }
}

TEST(ConnectionEventSchemaTest, ChecksSessionSummaries) {
  // The present is an argument of session, so the future rows need no clock: 10000 is accepted as
  // a start and 10001 is not.
  constexpr std::int64_t kNow = 10000;
  // mode and lastObservedAt are optional. The row with lastObservedAt 9000 is accepted although
  // the session starts at 10000, so both times are compared with the present and not with each
  // other.
  const ValueMap session{{"sessionId", Value(kScope)},
                         {"startedAt", Value(kNow)},
                         {"status", Value("connected")},
                         {"terminalObserved", Value(false)}};
  const std::vector<EventCase> cases = {
      {"minimal summary", {}, true},
      {"with mode and last observation", {set("mode", "full"), set("lastObservedAt", 9000)}, true},
      {"started in the future", {set("startedAt", kNow + 1)}, false},
      {"observed in the future", {set("lastObservedAt", kNow + 1)}, false},
      {"status outside its set", {set("status", "paused")}, false},
      {"mode outside its set", {set("mode", "gaming")}, false},
      {"terminalObserved missing", {drop("terminalObserved")}, false},
      {"extra key", {set("nodeId", "x")}, false},
      {"sessionId not a version-4 UUID", {set("sessionId", "session")}, false},
  };
  for (const EventCase& c : cases) {
    EXPECT_EQ(
        ConnectionEventSchema::session(Value(withChanges(session, c.changes)), kNow).has_value(),
        c.valid)
        << c.name;
  }
}

TEST(ConnectionEventSchemaTest, MatchesLowerCaseVersionFourUuids) {
  // The match must cover the whole text: the row ending in a line break guards against a pattern
  // closed with a dollar sign, which also matches before a final line break. The fourth row fails
  // on its variant, since the fourth group starts with c and not with 8, 9, a or b.
  const std::vector<std::pair<QString, bool>> cases = {
      {"3b241101-e2bb-4255-8caf-4136c566a962", true},
      {"3B241101-E2BB-4255-8CAF-4136C566A962", false},
      {"3b241101-e2bb-1255-8caf-4136c566a962", false},
      {"3b241101-e2bb-4255-caf0-4136c566a962", false},
      {"3b241101-e2bb-4255-8caf-4136c566a962\n", false},
      {"3b241101e2bb42558caf4136c566a962", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(ConnectionEventSchema::uuid().match(text).hasMatch(), valid) << text.toStdString();
    EXPECT_EQ(ConnectionEventSchema::isUuid(text), valid) << text.toStdString();
  }
}

TEST(ConnectionEventSchemaTest, TakesOnlyASingleWellFormedRequestId) {
  const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(safeDiagnosticRequestId(QStringList{id}), id);
  EXPECT_EQ(safeDiagnosticRequestId(std::nullopt), std::nullopt);
  EXPECT_EQ(safeDiagnosticRequestId(QStringList{}), std::nullopt);
  // Two values are refused even when they are equal, since the function does not choose between
  // them.
  EXPECT_EQ(safeDiagnosticRequestId(QStringList{id, id}), std::nullopt);
  EXPECT_EQ(safeDiagnosticRequestId(QStringList{id.toUpper()}), std::nullopt);
  // One digit more makes 33, so a valid start is not enough.
  EXPECT_EQ(safeDiagnosticRequestId(QStringList{id + QStringLiteral("0")}), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::app

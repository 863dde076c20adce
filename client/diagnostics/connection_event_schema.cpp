/*
 * Decides which diagnostic events and provider sessions are well formed, using rules built once
 * from the shared diagnostic vocabulary. An event is checked in two steps: each field against the
 * rule of its key, then the fields against one another, because their order in the map is not to
 * be relied on. Unknown keys are refused, so nothing outside the vocabulary gets through. Checking
 * never alters a value; turning a raw code into an accepted one is a separate step that must come
 * before validation.
 */
#include "client/diagnostics/connection_event_schema.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding.h"
#include "packages/diagnostic_vocabulary/diagnostic_vocabulary.h"
#include "packages/runtime_environment/runtime_connect_failure_code.h"

namespace nuvrel::app {
namespace {

using Strings = std::vector<std::string_view>;
using Rule = DiagnosticKeyKind;

struct KeyRule {
  Rule rule;
  std::unordered_set<std::string_view> values;  // enumerated keys only
  bool legacy = false;                          // allowed in a version-1 event
};

struct Vocabulary {
  // Keys and values are views, and the value sets are pointers, into the lists of the vocabulary
  // package. Those lists must therefore stay in place for as long as this object is used.
  std::unordered_map<std::string_view, KeyRule> rules;
  // The schema's own codes and the ones the connection engine's filter keeps, so that checking
  // a code is one lookup.
  std::unordered_set<std::string> acceptedCodes;
  // Smaller than what validation accepts: code() returns these unchanged and sends all others
  // through the connection engine's filter.
  std::unordered_set<std::string_view> ownCodes;
  Strings enumeratedKeys;
  Strings allKeys;
  std::unordered_map<std::string_view, const Strings*> valueSets;
};

// Built on first use and constant from then on; C++ makes this initialization run once even when
// threads race for it.
const Vocabulary& vocabulary() {
  static const Vocabulary kVocabulary = [] {
    Vocabulary v;
    std::unordered_map<std::string_view, const Strings*> values;
    for (const DiagnosticValueSet& set : diagnosticValueSets()) {
      values.emplace(set.key, &set.values);
      v.enumeratedKeys.push_back(set.key);
      v.valueSets.emplace(set.key, &set.values);
    }
    for (const DiagnosticEventKey& key : diagnosticEventKeys()) {
      KeyRule rule{key.kind, {}, key.legacy};
      if (key.kind == Rule::kEnumerated) {
        // at() throws if an enumerated key has no value set, so a gap in the vocabulary shows at
        // first use instead of as a rule that refuses every value.
        const Strings& list = *values.at(key.name);
        rule.values.insert(list.begin(), list.end());
      }
      v.rules.emplace(key.name, std::move(rule));
      v.allKeys.push_back(key.name);
    }
    v.ownCodes.insert(diagnosticOwnCodes().begin(), diagnosticOwnCodes().end());
    for (std::string_view code : diagnosticAcceptedCodes()) v.acceptedCodes.emplace(code);
    return v;
  }();
  return kVocabulary;
}

// Both ends are included, and the type is tested first because asInt() is meant for integers only.
bool intIn(const Value& value, std::int64_t min, std::int64_t max) {
  return value.isInt() && value.asInt() >= min && value.asInt() <= max;
}

bool nonNegativeInt(const Value& value) { return value.isInt() && value.asInt() >= 0; }

// Accepts a null pointer and answers false, which lets the cross-field checks pass fields that
// were absent.
bool isString(const Value* value, std::string_view text) {
  return value != nullptr && value->isString() && value->asString() == text;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "<scope id>:<letter><k>" with k in 1..256 written plainly, or "unknown"; null passes too.
bool validAlias(const Value& alias, const Value* scopeId, char letter) {
  if (alias.isNull()) return true;
  if (!alias.isString()) return false;
  const std::string& text = alias.asString();
  if (text == "unknown") return true;
  // A numbered alias means something only within its scope, so without a scope id just null and
  // "unknown" pass.
  if (scopeId == nullptr || !scopeId->isString()) return false;
  const std::string& scope = scopeId->asString();
  // The length test comes first and guards the two index reads after it. With a 36-character scope
  // id the text needs at least 39 characters: the scope, the colon, the letter and one digit.
  if (text.size() <= scope.size() + 2 || text.compare(0, scope.size(), scope) != 0 ||
      text[scope.size()] != ':' || text[scope.size() + 1] != letter) {
    return false;
  }
  const std::string_view number = std::string_view(text).substr(scope.size() + 2);
  // At least one character is left here, so front() is valid. A leading zero is refused to give
  // each number a single spelling: "7" passes, "07" and "0" do not. Three digits also keep the sum
  // below small.
  if (number.size() > 3 || number.front() == '0') return false;
  std::size_t k = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    // Builds the number digit by digit: "256" goes 2, 25, 256. "257" gets this far too and is
    // refused only by the range test.
    k = k * 10 + static_cast<std::size_t>(c - '0');
  }
  return k >= 1 && k <= ConnectionEventSchema::kMaxAliasNumber;
}

// Null and "unknown" are both allowed for a revision that could not be determined; a number must
// lie between 1 and the maximum.
bool validRevision(const Value& value) {
  return value.isNull() || isString(&value, "unknown") ||
         intIn(value, 1, ConnectionEventSchema::kMaxRevision);
}

bool isUuidValue(const Value& value) {
  return value.isString() && ConnectionEventSchema::isUuid(value.asString());
}

}  // namespace

bool ConnectionEventSchema::isValid(const ValueMap& event, const DiagnosticStageSet& stages,
                                    bool legacy) {
  const Vocabulary& vocab = vocabulary();
  // These point into the event itself and stay null for absent keys. They are collected for the
  // checks after the loop, which need more than one field.
  const Value* time = nullptr;
  const Value* source = nullptr;
  const Value* producer = nullptr;
  const Value* scopeId = nullptr;
  const Value* observedAt = nullptr;
  const Value* networkGeneration = nullptr;
  const Value* networkRelation = nullptr;
  const Value* nodeAlias = nullptr;
  const Value* configurationAlias = nullptr;
  bool hasStage = false, hasCode = false, hasDuration = false, hasMeasured = false,
       hasSequence = false;

  for (const auto& [key, value] : event) {
    const auto found = vocab.rules.find(key);
    if (found == vocab.rules.end()) return false;
    const KeyRule& rule = found->second;
    // A version-1 event may use only the keys marked for it, even when the key and its value would
    // be fine in a current event.
    if (legacy && !rule.legacy) return false;
    switch (rule.rule) {
      case Rule::kTime:
        if (!nonNegativeInt(value)) return false;
        time = &value;
        break;
      case Rule::kStage:
        if (!value.isString() || stages.find(value.asString()) == stages.end()) return false;
        hasStage = true;
        break;
      case Rule::kCode:
        // Normalising leaves exactly the accepted codes unchanged ("disconnect." is never
        // part of one).
        if (!value.isString() || !vocab.acceptedCodes.contains(value.asString())) return false;
        hasCode = true;
        break;
      case Rule::kDurationMs:
        if (!intIn(value, 0, kMaxDurationMs)) return false;
        hasDuration = true;
        break;
      case Rule::kBoolean:
        if (!value.isBool()) return false;
        // Other boolean keys are optional; only this one is required later, so only its presence
        // is noted.
        if (key == "durationMeasured") hasMeasured = true;
        break;
      case Rule::kSequence:
        if (!nonNegativeInt(value)) return false;
        hasSequence = true;
        break;
      case Rule::kEnumerated:
        if (!value.isString() || !rule.values.contains(value.asString())) return false;
        if (key == "source") source = &value;
        if (key == "producer") producer = &value;
        if (key == "networkRelation") networkRelation = &value;
        break;
      case Rule::kScopeId:
        if (!isUuidValue(value)) return false;
        scopeId = &value;
        break;
      // An alias can only be judged against the scope id, which may come later in the map, so both
      // aliases are kept for the end.
      case Rule::kNodeAlias:
        nodeAlias = &value;
        break;
      case Rule::kConfigurationAlias:
        configurationAlias = &value;
        break;
      case Rule::kRevision:
        if (!validRevision(value)) return false;
        break;
      case Rule::kNetworkGeneration:
        if (!intIn(value, 1, kMaxNetworkGeneration)) return false;
        networkGeneration = &value;
        break;
      case Rule::kObservedAt:
        if (!nonNegativeInt(value)) return false;
        observedAt = &value;
        break;
      case Rule::kTransportCode:
        if (!intIn(value, -2147483648LL, 2147483647LL)) return false;
        break;
      case Rule::kHttpStatus:
        if (!intIn(value, 100, 599)) return false;
        break;
      case Rule::kRequestId:
        if (!value.isString() || !isRequestId(value.asString())) return false;
        break;
      case Rule::kUuid:
        if (!isUuidValue(value)) return false;
        break;
      case Rule::kNodeCount:
        if (!intIn(value, 0, 500)) return false;
        break;
      case Rule::kBuild:
        if (!validBuild(value)) return false;
        break;
      case Rule::kPoll:
        if (!intIn(value, 0, 10000)) return false;
        break;
      case Rule::kElapsed:
        if (!intIn(value, 0, kMaxDurationMs)) return false;
        break;
    }
  }

  // Needed in every version. The next test adds what only current events must have, since
  // version-1 events may lack it.
  if (time == nullptr || !hasStage || !hasCode || !hasDuration) return false;
  if (!legacy && (!hasMeasured || !hasSequence || source == nullptr)) return false;
  // Something cannot be observed after the event that reports it: with time 1000, an observedAt of
  // 1000 passes and 1001 fails.
  if (observedAt != nullptr && observedAt->asInt() > time->asInt()) return false;
  // A producer needs a scope id, and producer and source must agree on being "extension": either
  // both are or neither is. An absent source counts as not "extension".
  if (producer != nullptr &&
      (scopeId == nullptr || isString(producer, "extension") != isString(source, "extension"))) {
    return false;
  }
  // A generation number needs a producer, and through the rule above a scope id as well. A claim
  // that the network changed needs the generation it refers to.
  if (networkGeneration != nullptr && producer == nullptr) return false;
  if (isString(networkRelation, "afterObservedChange") && networkGeneration == nullptr) {
    return false;
  }
  if (nodeAlias != nullptr && !validAlias(*nodeAlias, scopeId, 'n')) return false;
  if (configurationAlias != nullptr && !validAlias(*configurationAlias, scopeId, 'c')) {
    return false;
  }
  return true;
}

std::optional<ValueMap> ConnectionEventSchema::validate(const Value& value,
                                                        const DiagnosticStageSet& stages,
                                                        bool legacy) {
  // The type test must come first, because asMap() needs a map. On success the caller gets its own
  // copy of the event.
  if (!value.isMap() || !isValid(value.asMap(), stages, legacy)) return std::nullopt;
  return value.asMap();
}

// Strips one leading "disconnect." and looks the rest up among the schema's own codes, so an own
// code gives the same result with or without the prefix. Anything else gets whatever the engine's
// filter returns for it, not the raw input.
std::string ConnectionEventSchema::code(std::string_view code) {
  constexpr std::string_view kDisconnectPrefix = "disconnect.";
  if (code.starts_with(kDisconnectPrefix)) code.remove_prefix(kDisconnectPrefix.size());
  if (vocabulary().ownCodes.contains(code)) return std::string(code);
  return safeRuntimeConnectFailureCode(
             QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())))
      .toStdString();
}

QString ConnectionEventSchema::code(const QString& code) {
  const std::string utf8 = code.toStdString();
  return QString::fromStdString(ConnectionEventSchema::code(std::string_view(utf8)));
}

bool ConnectionEventSchema::validBuild(std::string_view text) {
  // The largest unsigned 64-bit number, 20 digits long. Build numbers are compared as text because
  // they may not fit the signed integers used elsewhere.
  constexpr std::string_view kLargest = "18446744073709551615";
  if (text.empty() || text.size() > kLargest.size() || text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // With no leading zeros, fewer digits mean a smaller number, and at equal length text order is
  // number order. So "18446744073709551616" fails on its last digit, while any 19-digit number
  // passes.
  return text.size() < kLargest.size() || text <= kLargest;
}

bool ConnectionEventSchema::validBuild(const Value& value) {
  return value.isString() && validBuild(std::string_view(value.asString()));
}

// Accepts only the keys named here, and one unknown or malformed field refuses the whole session.
// lastObservedAt and mode are checked when present but not required, so callers that need them
// must test for them.
std::optional<ValueMap> ConnectionEventSchema::session(const Value& value, std::int64_t nowMs) {
  if (!value.isMap()) return std::nullopt;
  const Vocabulary& vocab = vocabulary();
  bool hasId = false, hasStarted = false, hasStatus = false, hasTerminal = false;
  for (const auto& [key, field] : value.asMap()) {
    if (key == "sessionId") {
      if (!isUuidValue(field)) return std::nullopt;
      hasId = true;
    } else if (key == "startedAt" || key == "lastObservedAt") {
      // Both ends are included, so a timestamp equal to nowMs passes and one a millisecond later
      // does not.
      if (!intIn(field, 0, nowMs)) return std::nullopt;
      if (key == "startedAt") hasStarted = true;
    } else if (key == "status" || key == "mode") {
      // Uses the same value sets as events do. at() requires both keys to be in the vocabulary and
      // throws otherwise.
      if (!field.isString() || !vocab.rules.at(key).values.contains(field.asString())) {
        return std::nullopt;
      }
      if (key == "status") hasStatus = true;
    } else if (key == "terminalObserved") {
      if (!field.isBool()) return std::nullopt;
      hasTerminal = true;
    } else {
      return std::nullopt;
    }
  }
  if (!hasId || !hasStarted || !hasStatus || !hasTerminal) return std::nullopt;
  return value.asMap();
}

const QRegularExpression& ConnectionEventSchema::uuid() {
  // Whole-text anchors: a plain "$" would also match before a final line break.
  static const QRegularExpression kUuid(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  return kUuid;
}

// Narrows the general shape to version 4: character 14 is the version digit and character 19 the
// variant. The shape test has to stay first, as it is what makes these two positions valid to
// read.
bool ConnectionEventSchema::isUuid(std::string_view text) {
  // ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
  return isCanonicalUuid(text) && text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool ConnectionEventSchema::isUuid(const QString& text) {
  // Refuses other lengths before paying for the conversion to UTF-8.
  if (text.size() != 36) return false;
  const std::string utf8 = text.toStdString();
  return isUuid(std::string_view(utf8));
}

// Exactly 32 lower-case hex digits without hyphens, so the usual 36-character form of a UUID does
// not pass.
bool ConnectionEventSchema::isRequestId(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// An unknown key and a key that is not enumerated both answer false, just like a value outside the
// set.
bool ConnectionEventSchema::inValueSet(std::string_view key, std::string_view value) {
  const auto& rules = vocabulary().rules;
  const auto found = rules.find(key);
  return found != rules.end() && found->second.rule == Rule::kEnumerated &&
         found->second.values.contains(value);
}

const std::vector<std::string_view>& ConnectionEventSchema::valueSet(std::string_view key) {
  // Static because the function returns a reference, which must stay valid for an unknown key too.
  static const Strings kEmpty;
  const auto& sets = vocabulary().valueSets;
  const auto found = sets.find(key);
  return found == sets.end() ? kEmpty : *found->second;
}

const std::vector<std::string_view>& ConnectionEventSchema::enumeratedKeys() {
  return vocabulary().enumeratedKeys;
}

const std::vector<std::string_view>& ConnectionEventSchema::allKeys() {
  return vocabulary().allKeys;
}

const std::vector<std::string_view>& ConnectionEventSchema::ownCodes() {
  return diagnosticOwnCodes();
}

std::optional<QString> safeDiagnosticRequestId(const std::optional<QStringList>& values) {
  // Needs exactly one value: with none there is nothing to report, and with two it is unclear
  // which one belongs to the request.
  if (!values.has_value() || values->size() != 1) return std::nullopt;
  const QString& id = values->front();
  const std::string utf8 = id.toStdString();
  if (!ConnectionEventSchema::isRequestId(utf8)) return std::nullopt;
  return id;
}

}  // namespace nuvrel::app

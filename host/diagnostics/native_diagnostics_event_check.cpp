// The host's copy of the event vocabulary and its event check.

#include <QRegularExpression>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "host/diagnostics/diagnostic_values.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/report_checks.h"
#include "packages/diagnostic_vocabulary/diagnostic_vocabulary.h"

namespace nuvrel::host {
namespace {

using app::DiagnosticKeyKind;
using Strings = std::vector<std::string_view>;

// The pointers lead into lists owned elsewhere, values into the shared vocabulary and valueSet
// into HostVocabulary::valueSets, so both must outlive the rule. They stay null for the other
// kinds.
struct KeyRule {
  DiagnosticKeyKind kind;
  // Enumerated keys only: the list in order, and the same values for lookups.
  const Strings* values = nullptr;
  const std::unordered_set<std::string_view>* valueSet = nullptr;
};

// The lookup tables the event check works from, built once and only read afterwards. The views and
// the two list pointers own nothing and rely on the shared vocabulary's data lasting as long as
// the program.
struct HostVocabulary {
  Strings stages;
  Strings codes;
  Strings optionalKeys;
  std::unordered_set<std::string_view> stageSet;
  std::unordered_set<std::string_view> codeSet;
  std::unordered_map<std::string_view, KeyRule> rules;
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> valueSets;
  const Strings* statuses = nullptr;
  const Strings* reasons = nullptr;
};

// The stages and codes that only the host's journals accept, beside the client's.
constexpr std::string_view kHostStages[] = {
    "usageRefresh",         "subscriptionRefresh", "deviceInventory", "authAuthenticating",
    "authRecoveringDevice", "authenticatedReady",  "authRevoked",     "authError"};
constexpr std::string_view kHostCodes[] = {"authentication.session_revoked",
                                           "authentication.session_replayed",
                                           "authentication.refresh_reused",
                                           "authentication.device_proof_required",
                                           "authentication.reauthentication_required",
                                           "authentication.authorization_restart_required",
                                           "authentication.device_binding_required",
                                           "authentication.installation_conflict",
                                           "customer.not_found",
                                           "customer.device_not_found",
                                           "device.entitlement_required"};

// Built at the first call; the language guarantees that a function's static is initialised once
// even when several threads arrive together. Later calls only hand out the reference.
const HostVocabulary& vocabulary() {
  static const HostVocabulary kVocabulary = [] {
    HostVocabulary v;
    v.stages.assign(app::kDiagnosticClientStages.begin(), app::kDiagnosticClientStages.end());
    v.stages.insert(v.stages.end(), std::begin(kHostStages), std::end(kHostStages));
    v.codes = app::diagnosticAcceptedCodes();
    v.codes.insert(v.codes.end(), std::begin(kHostCodes), std::end(kHostCodes));
    v.stageSet.insert(v.stages.begin(), v.stages.end());
    v.codeSet.insert(v.codes.begin(), v.codes.end());
    for (const app::DiagnosticValueSet& set : app::diagnosticValueSets()) {
      v.valueSets[set.key].insert(set.values.begin(), set.values.end());
      if (set.key == "status") v.statuses = &set.values;
      if (set.key == "reason") v.reasons = &set.values;
    }
    // A key that this list does not name is optional, so the optional keys follow from the shared
    // vocabulary and need no list of their own.
    const Strings& required = app::diagnosticRequiredEventKeys();
    for (const app::DiagnosticEventKey& key : app::diagnosticEventKeys()) {
      const Strings* values = nullptr;
      if (key.kind == DiagnosticKeyKind::kEnumerated) {
        for (const app::DiagnosticValueSet& set : app::diagnosticValueSets()) {
          if (set.key == key.name) values = &set.values;
        }
      }
      // The set pointer stays null here and is filled in by the loop below, once the rules are
      // complete.
      v.rules.emplace(key.name, KeyRule{key.kind, values, nullptr});
      if (std::find(required.begin(), required.end(), key.name) == required.end()) {
        v.optionalKeys.push_back(key.name);
      }
    }
    for (auto& [name, rule] : v.rules) {
      // at throws if an enumerated key has no value list, so a vocabulary that contradicts itself
      // fails at first use instead of refusing events one by one.
      if (rule.kind == DiagnosticKeyKind::kEnumerated) rule.valueSet = &v.valueSets.at(name);
    }
    // The rules point into v.valueSets. Returning v moves it or builds it in place, and an
    // unordered_map keeps its elements' addresses when moved; a copy would leave the pointers on
    // the destroyed original.
    return v;
  }();
  return kVocabulary;
}

bool isString(const Value* value, std::string_view text) {
  return value != nullptr && value->isString() && value->asString() == text;
}

// A key without a value list gives false, just like a value that is not in the list.
bool inSet(const Value& value, std::string_view key) {
  const auto& sets = vocabulary().valueSets;
  const auto found = sets.find(key);
  return value.isString() && found != sets.end() && found->second.contains(value.asString());
}

// jsonInteger already refuses negative numbers, so the range is 0 to max: with a max of 500, 500
// and 500.0 pass, while -1, 500.5 and 501 do not.
bool integerAtMost(const Value& value, std::int64_t max) {
  const auto n = jsonInteger(&value);
  return n && *n <= max;
}

bool integerIn(const Value& value, std::int64_t min, std::int64_t max) {
  const auto n = jsonInteger(&value);
  return n && *n >= min && *n <= max;
}

// Any integral number in the 32-bit signed range; the one signed key of the vocabulary.
bool transportCodeValid(const Value& value) {
  // jsonInteger cannot be used here because it refuses negative numbers. -5 and -5.0 pass,
  // 2147483648 and 0.5 do not.
  if (value.isInt()) return value.asInt() >= -2147483648LL && value.asInt() <= 2147483647LL;
  if (!value.isDouble()) return false;
  const double d = value.asDouble();
  return std::isfinite(d) && std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0;
}

// Null passes, as in the client's check: every event the client keeps must pass here too.
bool aliasValid(const Value& alias, const Value* scopeId, char letter) {
  if (alias.isNull()) return true;
  if (!alias.isString()) return false;
  const std::string& text = alias.asString();
  if (text == "unknown") return true;
  // Apart from null and "unknown", an alias has a meaning only within its event's scope, so a
  // valid scope identifier must be there. This also makes the dereference below possible.
  if (!isAttemptId(scopeId)) return false;
  const std::string prefix = scopeId->asString() + ':' + letter;
  // For letter n the text must be the scope identifier, a colon, n and at least one more
  // character; the prefix alone is refused.
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string_view rest = std::string_view(text).substr(prefix.size());
  // At most three digits keep k at 999 or less, so the sum cannot overflow. Of the endings, 7 and
  // 256 pass; 007 fails because 7 is written back as one digit, and 0 and 257 are out of range.
  if (rest.size() > 3) return false;
  int k = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    k = k * 10 + (c - '0');
  }
  // Writing k back must give the alias again: no sign, no leading zero.
  return k >= 1 && k <= 256 && std::to_string(k) == rest;
}

}  // namespace

const std::vector<std::string_view>& NativeDiagnosticsJournal::eventStages() {
  return vocabulary().stages;
}
const std::vector<std::string_view>& NativeDiagnosticsJournal::eventCodes() {
  return vocabulary().codes;
}
const std::vector<std::string_view>& NativeDiagnosticsJournal::sessionStatuses() {
  return *vocabulary().statuses;
}
const std::vector<std::string_view>& NativeDiagnosticsJournal::eventReasons() {
  return *vocabulary().reasons;
}
const std::vector<std::string_view>& NativeDiagnosticsJournal::requiredEventKeys() {
  return app::diagnosticRequiredEventKeys();
}
const std::vector<std::string_view>& NativeDiagnosticsJournal::optionalEventKeys() {
  return vocabulary().optionalKeys;
}

// Null has two causes: the key is unknown, or it is known but not enumerated.
const std::vector<std::string_view>* NativeDiagnosticsJournal::detailValueSet(
    std::string_view key) {
  const auto& rules = vocabulary().rules;
  const auto found = rules.find(key);
  return found == rules.end() ? nullptr : found->second.values;
}

bool NativeDiagnosticsJournal::validateEvent(const Value& event, std::int64_t nowMs,
                                             bool applyAgeRule) {
  return event.isMap() && validateEvent(event.asMap(), nowMs, applyAgeRule);
}

bool NativeDiagnosticsJournal::validateEvent(const ValueMap& event, std::int64_t nowMs,
                                             bool applyAgeRule) {
  const HostVocabulary& vocab = vocabulary();
  // Every rule must hold and the answer is only true or false, so the per-key rules run in
  // one pass over the event and the rules between keys after it.
  const Value* time = nullptr;
  const Value* source = nullptr;
  const Value* producer = nullptr;
  const Value* scopeId = nullptr;
  const Value* observedAt = nullptr;
  const Value* networkGeneration = nullptr;
  const Value* networkRelation = nullptr;
  const Value* nodeAlias = nullptr;
  const Value* configurationAlias = nullptr;
  // Counts the required keys met in the pass. A new required key needs a matching increment in its
  // case below; without it the final comparison would refuse every event.
  std::size_t required = 0;
  for (const auto& [key, value] : event) {
    const auto found = vocab.rules.find(key);
    // A key outside the vocabulary refuses the whole event; it is not skipped.
    if (found == vocab.rules.end()) return false;
    const KeyRule& rule = found->second;
    switch (rule.kind) {
      case DiagnosticKeyKind::kTime:
        // Only remembered here. Its value is checked after the pass, where the rules that compare
        // other keys with it also run.
        time = &value;
        ++required;
        break;
      case DiagnosticKeyKind::kStage:
        if (!value.isString() || !vocab.stageSet.contains(value.asString())) return false;
        ++required;
        break;
      case DiagnosticKeyKind::kCode:
        if (!value.isString() || !vocab.codeSet.contains(value.asString())) return false;
        ++required;
        break;
      case DiagnosticKeyKind::kDurationMs:
        if (!integerAtMost(value, 600000)) return false;
        ++required;
        break;
      case DiagnosticKeyKind::kSequence:
        if (!jsonInteger(&value)) return false;
        ++required;
        break;
      case DiagnosticKeyKind::kBoolean:
        if (!value.isBool()) return false;
        // Several keys can share this kind, so the required one is picked out by name.
        if (key == "durationMeasured") ++required;
        break;
      case DiagnosticKeyKind::kEnumerated:
        if (!value.isString() || !rule.valueSet->contains(value.asString())) return false;
        // source counts towards the required keys; producer and networkRelation are optional and
        // are kept for the rules between keys.
        if (key == "source") {
          source = &value;
          ++required;
        } else if (key == "producer") {
          producer = &value;
        } else if (key == "networkRelation") {
          networkRelation = &value;
        }
        break;
      case DiagnosticKeyKind::kTransportCode:
        if (!transportCodeValid(value)) return false;
        break;
      case DiagnosticKeyKind::kObservedAt:
        // The time to compare it with may not have been met yet, as the check must not depend on
        // the order of keys.
        observedAt = &value;
        break;
      case DiagnosticKeyKind::kScopeId:
        if (!isAttemptId(&value)) return false;
        scopeId = &value;
        break;
      case DiagnosticKeyKind::kNetworkGeneration:
        if (!integerIn(value, 1, 1000000000)) return false;
        networkGeneration = &value;
        break;
      case DiagnosticKeyKind::kNodeAlias:
        // An alias is checked against the scope identifier, which may come later in the pass.
        nodeAlias = &value;
        break;
      case DiagnosticKeyKind::kConfigurationAlias:
        configurationAlias = &value;
        break;
      case DiagnosticKeyKind::kRevision:
        // Null and "unknown" pass beside the numbers 1 to 2147483647; 0 does not.
        if (!value.isNull() && !isString(&value, "unknown") && !integerIn(value, 1, 2147483647)) {
          return false;
        }
        break;
      case DiagnosticKeyKind::kBuild:
        if (!isBuildNumber(&value)) return false;
        break;
      case DiagnosticKeyKind::kUuid:
        if (!isAttemptId(&value)) return false;
        break;
      case DiagnosticKeyKind::kNodeCount:
        if (!integerAtMost(value, 500)) return false;
        break;
      case DiagnosticKeyKind::kPoll:
        if (!integerAtMost(value, 10000)) return false;
        break;
      case DiagnosticKeyKind::kElapsed:
        if (!integerAtMost(value, 600000)) return false;
        break;
      case DiagnosticKeyKind::kHttpStatus:
        if (!integerIn(value, 100, 599)) return false;
        break;
      case DiagnosticKeyKind::kRequestId:
        if (!report_checks::isRequestId(value)) return false;
        break;
    }
  }
  // The seven required keys, each met once (keys are unique).
  if (required != app::diagnosticRequiredEventKeys().size()) return false;
  const auto timeMs = jsonInteger(time);
  if (!timeMs) return false;
  // An event from the future is refused, and so is one exactly kMaxAgeMs old, the limit that the
  // transport's prune computes with. Without the age rule nowMs plays no part.
  if (applyAgeRule && (*timeMs > nowMs || nowMs - *timeMs >= kMaxAgeMs)) return false;
  if (observedAt != nullptr) {
    const auto observed = jsonInteger(observedAt);
    // An observation may be as late as the event itself but not later: observed 900 at time 1000
    // passes, 1001 does not.
    if (!observed || *observed > *timeMs) return false;
  }
  // A producer needs a scope, and source and producer must either both be "extension" or both be
  // something else. The count above ensures that source is set.
  if (producer != nullptr &&
      (scopeId == nullptr || isString(source, "extension") != isString(producer, "extension"))) {
    return false;
  }
  // Since a producer already needs a scope, a network generation requires both.
  if (networkGeneration != nullptr && producer == nullptr) return false;
  // A claim that the event followed a network change must name the generation it refers to; other
  // relations may stand without one.
  if (isString(networkRelation, "afterObservedChange") && networkGeneration == nullptr) {
    return false;
  }
  if (nodeAlias != nullptr && !aliasValid(*nodeAlias, scopeId, 'n')) return false;
  if (configurationAlias != nullptr && !aliasValid(*configurationAlias, scopeId, 'c')) {
    return false;
  }
  return true;
}

// Used for whole lists, with the age rule on: one bad event refuses the list, and an empty list
// passes.
bool NativeDiagnosticsJournal::validateEvents(const ValueList& events, std::int64_t nowMs) {
  for (const Value& event : events) {
    if (!validateEvent(event, nowMs, true)) return false;
  }
  return true;
}

// Only the values are checked: other key names are accepted, and an empty map passes.
bool NativeDiagnosticsJournal::availabilityValuesValid(const ValueMap& values) {
  for (const auto& [key, value] : values) {
    if (!isString(&value, "available") && !isString(&value, "unavailable") &&
        !isString(&value, "partial")) {
      return false;
    }
  }
  return true;
}

bool NativeDiagnosticsJournal::isVersionText(const Value* value) {
  if (value == nullptr || !value->isString()) return false;
  const QString text = QString::fromStdString(value->asString());
  if (text == QLatin1String("unknown")) return true;
  static const QRegularExpression kVersion(
      QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+(?:\\.[0-9]+){0,2}")));
  return text.size() <= 40 && kVersion.match(text).hasMatch();
}

// A missing key fails through isVersionText, which refuses a null pointer. Keys of the map that
// are not listed are not looked at.
bool NativeDiagnosticsJournal::versionFieldsValid(const std::vector<std::string_view>& keys,
                                                  const ValueMap& map) {
  for (std::string_view key : keys) {
    if (!isVersionText(map.find(key))) return false;
  }
  return true;
}

// Checks the form of a session only: there is no age rule, and the two times are not compared with
// each other. The transport's prune judges the age.
bool NativeDiagnosticsJournal::validateSession(const Value& value) {
  if (!value.isMap()) return false;
  const ValueMap& session = value.asMap();
  // The presence of the four required keys has to be checked apart, because the pass below sees
  // only the keys that are there. lastObservedAt and mode are optional.
  for (const char* key : {"sessionId", "startedAt", "status", "terminalObserved"}) {
    if (!session.contains(key)) return false;
  }
  for (const auto& [key, field] : session) {
    if (key == "sessionId") {
      if (!isAttemptId(&field)) return false;
    } else if (key == "startedAt" || key == "lastObservedAt") {
      if (!jsonInteger(&field)) return false;
    } else if (key == "status" || key == "mode") {
      // The field's name is also the name of its value list, so a further enumerated field would
      // need a list under the same name.
      if (!inSet(field, key)) return false;
    } else if (key == "terminalObserved") {
      if (!field.isBool()) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace nuvrel::host

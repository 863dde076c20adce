// The report check of schema version 2.

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "base/failure.h"
#include "base/json.h"
#include "host/diagnostics/diagnostic_values.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/report_checks.h"

namespace nuvrel::host {
namespace {

using report_checks::oneOf;

// The app and extension sources at their own limit of 2000 events each add up to this 4000. It
// bounds the whole event list and also a retainedEvents count.
constexpr std::size_t kMaxReportEvents = 4000;
constexpr std::size_t kMaxSourceEvents = 2000;
constexpr std::size_t kMaxSourceBytes = 524288;
constexpr std::int64_t kMaxProducerCounter = 1000000000;

// A missing value or a non-integer gives false, so a caller that allows absence has to test for it
// first. The limit itself passes.
bool integerNotAfter(const Value* value, std::int64_t limit) {
  const auto n = jsonInteger(value);
  return n && *n <= limit;
}

// Equal size plus every key found means the two sets are the same, provided the keys passed in are
// distinct. With app and extension expected, three entries fail on size, and app with another name
// fails on the lookup.
bool hasExactKeys(const ValueMap& map, std::initializer_list<const char*> keys) {
  if (map.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!map.contains(key)) return false;
  }
  return true;
}

// The start values are neutral for min and max, so the first event with a non-negative time
// replaces them. They are not compared while count is 0, because coverageValid then expects
// "unknown".
struct ProducerEvents {
  std::int64_t count = 0;
  std::int64_t start = std::numeric_limits<std::int64_t>::max();
  std::int64_t end = -1;
  std::int64_t lastObserved = -1;
};

// Rebuilds each producer's figures from the events and requires the declared coverage to match
// them exactly. It dereferences event times without a test, so validateEvents must have passed
// first.
bool coverageValid(const ValueMap& coverage, const ValueList& events, std::int64_t exportedAt) {
  static constexpr std::array<const char*, 4> kProducers = {"appClient", "hostUpdate", "extension",
                                                            "unknown"};
  if (!hasExactKeys(coverage, {kProducers[0], kProducers[1], kProducers[2], kProducers[3]})) {
    return false;
  }
  std::map<std::string, ProducerEvents> seen;
  for (const Value& event : events) {
    const Value* producer = event.get("producer");
    const std::string key =
        producer != nullptr && producer->isString() ? producer->asString() : "unknown";
    // Events passed the event check, so time and observedAt read as integers.
    const std::int64_t time = *jsonInteger(event.get("time"));
    const Value* observed = event.get("observedAt");
    // Without observedAt the event time stands in. Times 10 and 20, the first observed at 30, give
    // start 10, end 20 and lastObserved 30.
    const std::int64_t last = observed != nullptr ? *jsonInteger(observed) : time;
    ProducerEvents& p = seen[key];
    ++p.count;
    p.start = std::min(p.start, time);
    p.end = std::max(p.end, time);
    p.lastObserved = std::max(p.lastObserved, last);
  }
  for (const char* name : kProducers) {
    const Value& item = coverage.at(name);
    if (!item.isMap()) return false;
    const ValueMap& c = item.asMap();
    if (!hasExactKeys(c, {"retainedEvents", "coverageStart", "coverageEnd", "lastObservedAt",
                          "availability", "droppedEvents", "truncatedEvents"})) {
      return false;
    }
    // For a producer without events the lookup inserts a default entry, so its count is 0 and its
    // coverage must still be present.
    const ProducerEvents& p = seen[name];
    const auto retained = jsonInteger(c.find("retainedEvents"));
    if (!retained || *retained > static_cast<std::int64_t>(kMaxReportEvents) ||
        *retained != p.count) {
      return false;
    }
    if (!oneOf(c.find("availability"), {"available", "unavailable", "partial", "unknown"})) {
      return false;
    }
    for (const char* counter : {"droppedEvents", "truncatedEvents"}) {
      const Value* v = c.find(counter);
      // These losses can't be derived from the events, so they are only held to a range or to the
      // word "unknown".
      if (!oneOf(v, {"unknown"}) && !integerNotAfter(v, kMaxProducerCounter)) return false;
    }
    const std::pair<const char*, std::int64_t> times[] = {
        {"coverageStart", p.start}, {"coverageEnd", p.end}, {"lastObservedAt", p.lastObserved}};
    for (const auto& [key, expected] : times) {
      const Value* v = c.find(key);
      if (p.count == 0) {
        if (!oneOf(v, {"unknown"})) return false;
      } else {
        const auto n = jsonInteger(v);
        // Events are validated with the host time, which may be later than exportedAt. The extra
        // comparison refuses coverage that reaches beyond the export.
        if (!n || *n > exportedAt || *n != expected) return false;
      }
    }
  }
  return true;
}

bool sourceWithinLimits(const ValueList& events, const char* source) {
  ValueList list;
  for (const Value& event : events) {
    const Value* s = event.get("source");
    if (s != nullptr && s->isString() && s->asString() == source) list.push_back(event);
  }
  // The count is tested before writing, so an overlong list costs no serialisation.
  if (list.size() > kMaxSourceEvents) return false;
  try {
    // The size is that of the written JSON list, with its brackets and separators, not of the
    // matching part of the report text.
    return writeJson(Value(std::move(list))).size() <= kMaxSourceBytes;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace

// Returns nullopt at the first failed step, without telling which one. The order matters: the at()
// lookups need the key check, and the coverage check needs validated events and exportedAt.
std::optional<std::string> NativeDiagnosticsJournal::exportDocument(std::string_view text,
                                                                    std::int64_t hostTimeMs) {
  // 1. The size first, so an oversized text is never parsed.
  const std::optional<Value> parsed = report_checks::parseReportObject(text);
  if (!parsed) return std::nullopt;
  // doc, and later sources and events, refer into parsed, which must therefore outlive them.
  const ValueMap& doc = parsed->asMap();
  // 2. Key set.
  static constexpr std::string_view kRequired[] = {
      "schemaVersion", "appVersion",      "appBuild",      "osVersion", "osBuild", "platform",
      "exportedAt",    "truncatedEvents", "droppedEvents", "sources",   "events"};
  static constexpr std::string_view kOptional[] = {"coverageStart",    "coverageEnd",
                                                   "activeSession",    "extensionSnapshot",
                                                   "producerCoverage", "environment"};
  for (std::string_view key : kRequired) {
    if (!doc.contains(key)) return std::nullopt;
  }
  // A key in neither list refuses the whole report, so a new field has to be added to one of them.
  for (const auto& entry : doc) {
    const auto known = [&](std::string_view key) { return key == entry.first; };
    if (std::none_of(std::begin(kRequired), std::end(kRequired), known) &&
        std::none_of(std::begin(kOptional), std::end(kOptional), known)) {
      return std::nullopt;
    }
  }
  // 3-5.
  if (jsonInteger(doc.find("schemaVersion")) != 2) return std::nullopt;
  const auto exportedAt = jsonInteger(doc.find("exportedAt"));
  if (!exportedAt || *exportedAt > hostTimeMs) return std::nullopt;
  if (!jsonInteger(doc.find("truncatedEvents")) || !jsonInteger(doc.find("droppedEvents"))) {
    return std::nullopt;
  }
  // 6.
  const Value& sources = doc.at("sources");
  if (!sources.isMap() || !hasExactKeys(sources.asMap(), {"app", "extension"}) ||
      !availabilityValuesValid(sources.asMap())) {
    return std::nullopt;
  }
  // 7.
  if (!report_checks::headerValid(doc)) return std::nullopt;
  // 8.
  const Value& eventsValue = doc.at("events");
  if (!eventsValue.isList()) return std::nullopt;
  const ValueList& events = eventsValue.asList();
  if (events.size() > kMaxReportEvents) return std::nullopt;
  for (const Value& event : events) {
    if (!event.isMap()) return std::nullopt;
  }
  if (!validateEvents(events, hostTimeMs)) return std::nullopt;
  // 9.
  if (const Value* environment = doc.find("environment");
      environment != nullptr &&
      !oneOf(environment, {"production", "staging", "development", "unknown"})) {
    return std::nullopt;
  }
  // 10.
  if (const Value* coverage = doc.find("producerCoverage");
      coverage != nullptr &&
      (!coverage->isMap() || !coverageValid(coverage->asMap(), events, *exportedAt))) {
    return std::nullopt;
  }
  // 11.
  if (const Value* snapshot = doc.find("extensionSnapshot")) {
    // The capture time is held to exportedAt, which is at least as strict as the host time used
    // for the session.
    if (!snapshot->isMap() ||
        !hasExactKeys(snapshot->asMap(), {"capturedAt", "liveAvailability"}) ||
        !integerNotAfter(snapshot->get("capturedAt"), *exportedAt) ||
        !oneOf(snapshot->get("liveAvailability"), {"available", "partial", "unavailable"})) {
      return std::nullopt;
    }
  }
  // 12.
  if (!sourceWithinLimits(events, "app") || !sourceWithinLimits(events, "extension")) {
    return std::nullopt;
  }
  // 13.
  for (const char* key : {"coverageStart", "coverageEnd"}) {
    if (const Value* v = doc.find(key); v != nullptr && !integerNotAfter(v, hostTimeMs)) {
      return std::nullopt;
    }
  }
  // 14.
  if (const Value* session = doc.find("activeSession")) {
    // startedAt must be present as an integer, while lastObservedAt may be left out.
    if (!validateSession(*session) || !integerNotAfter(session->get("startedAt"), hostTimeMs)) {
      return std::nullopt;
    }
    if (const Value* last = session->get("lastObservedAt");
        last != nullptr && !integerNotAfter(last, hostTimeMs)) {
      return std::nullopt;
    }
  }
  // 15.
  return report_checks::canonical(text);
}

}  // namespace nuvrel::host

/*
 * Builds the events, sessions and reports that the diagnostics tests start from. The defaults are
 * valid, and tests derive their cases by changing one key at a time with with() and without().
 */
#pragma once

#include <string>

#include "base/json.h"
#include "base/value.h"

namespace nuvrel::host::test {

// A fixed present in milliseconds, so that ages at the edge of a limit can be tested exactly.
inline constexpr std::int64_t kNow = 1767000000000;
inline const std::string kScope = "5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f";
inline const std::string kSession = "0b7f7f0e-2f43-4f6c-9c55-2f1f2a6e9a10";

// A valid event of the given source, `ageMs` before kNow.
inline ValueMap event(const std::string& source = "app", std::int64_t ageMs = 1000,
                      std::int64_t sequence = 0) {
  ValueMap e{{"time", kNow - ageMs}, {"stage", "update"},         {"code", "ok"},
             {"durationMs", 0},      {"durationMeasured", false}, {"source", source},
             {"sequence", sequence}};
  // An extension event needs a stage of its own kind, and its producer comes with a scope, since a
  // producer without one is refused.
  if (source == "extension") {
    e.set("stage", "provider");
    e.set("producer", "extension");
    e.set("scopeId", kScope);
  }
  return e;
}

// Takes the map by value and returns the changed copy, so calls can be nested and the caller's map
// stays as it was.
inline ValueMap with(ValueMap map, const std::string& key, Value value) {
  map.set(key, std::move(value));
  return map;
}

inline ValueMap without(ValueMap map, const std::string& key) {
  map.remove(key);
  return map;
}

// Starts five seconds before kNow; tests pass a later start to get a session in the future.
inline ValueMap session(std::int64_t startedAt = kNow - 5000, bool terminal = false) {
  return ValueMap{{"sessionId", kSession},
                  {"startedAt", startedAt},
                  {"status", "connected"},
                  {"terminalObserved", terminal}};
}

// A report of the given events with no optional keys, as the client's builder writes one.
inline std::string reportOf(ValueList events, std::int64_t exportedAt) {
  // Returns JSON text, not a map, because the export takes its report as text.
  return writeJson(
      Value(ValueMap{{"schemaVersion", 2},
                     {"environment", "production"},
                     {"appVersion", "1.4.2"},
                     {"appBuild", "318"},
                     {"osVersion", "12.0.0"},
                     {"osBuild", "unknown"},
                     {"platform", "macos"},
                     {"exportedAt", exportedAt},
                     {"truncatedEvents", 0},
                     {"droppedEvents", 0},
                     {"sources", ValueMap{{"app", "available"}, {"extension", "available"}}},
                     {"events", std::move(events)}}));
}

}  // namespace nuvrel::host::test

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/value.h"

namespace nuvrel::app {

// The client log as the report reads it: its retained events (oldest first) and counters.
struct ReportLogState {
  std::vector<ValueMap> events;
  std::int64_t truncatedEvents = 0;
  std::int64_t droppedEvents = 0;
  bool lastWriteSucceeded = true;
};

// Builds the schema-2 diagnostics report from the client log and the two host journals. Pure
// and total: whatever it cannot use it counts and marks, it never fails on its input.
class DiagnosticsReport {
 public:
  DiagnosticsReport() = delete;

  static constexpr std::size_t kMaxSourceEvents = 2000;
  static constexpr std::int64_t kMaxSourceBytes = 524288;
  static constexpr std::int64_t kMaxReportBytes = 1048576;
  static constexpr std::int64_t kMaxCounter = 1000000000;
  // Seven days less a minute: the host checks the age again against its own clock a moment
  // later, and an event that aged past seven days in between would cost the whole report.
  static constexpr std::int64_t kMaxAgeMs = 604740000;

  static std::string build(const ReportLogState& log, std::int64_t nowMs, const ValueMap& metadata,
                           const Value& journal, const Value& updates);

  // An integer from 0 to kMaxCounter, else 0.
  static std::int64_t counter(const Value* value);
};

}  // namespace nuvrel::app

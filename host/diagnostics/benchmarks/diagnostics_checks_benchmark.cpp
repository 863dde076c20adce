/*
 * Times two diagnostics checks on large inputs: validating a whole export report, and parsing and
 * checking one extension reply. The events are built from a single pattern and repeated up to a
 * byte budget. Both benchmarks prepare their text before the timed loop, so that only the checking
 * is measured, and both report the input size in the "bytes" counter.
 */
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "host/diagnostics/diagnostics_export_controller.h"
#include "host/diagnostics/native_diagnostics_transport.h"
#include "host/diagnostics/tests/diagnostics_fixtures.h"

namespace nuvrel::host {
namespace {

using test::kNow;
using test::kScope;

// A full-sized event of one source, as producers write them.
Value event(const char* source, std::int64_t i) {
  // i sets both the sequence and the time, so the events are in order and, with at most 2000 of
  // them, end at kNow - 598001. The alias runs from n1 to n40 and starts again at i = 40.
  ValueMap e{{"time", kNow - 600000 + i},
             {"stage", std::string(source) == "app" ? "prepare" : "provider"},
             {"code", "connection.prepare_timeout"},
             {"durationMs", 1200},
             {"durationMeasured", true},
             {"source", source},
             {"sequence", i},
             {"producer", std::string(source) == "app" ? "appClient" : "extension"},
             {"scopeId", kScope},
             {"nodeAlias", kScope + ":n" + std::to_string(i % 40 + 1)},
             {"attemptId", "3b241101-e2bb-4255-8caf-4136c566a962"},
             {"backendSubcode", "connection.node_capacity"},
             {"httpStatus", 504},
             {"mode", "ai"},
             {"reason", "startRequested"}};
  return e;
}

// The largest events list that stays within `bytes` when written.
ValueList eventsOf(const char* source, std::size_t bytes) {
  ValueList events;
  // Starts at 2 for the list's brackets; each event then adds one byte for a comma, so the sum
  // does not fall below the written size.
  std::size_t size = 2;
  for (std::int64_t i = 0; events.size() < 2000; ++i) {
    Value e = event(source, i);
    const std::size_t length = writeJson(e).size() + 1;
    if (size + length > bytes) break;
    size += length;
    events.push_back(std::move(e));
  }
  return events;
}

void checkReport(benchmark::State& state) {
  // Each source gets its own budget, so the report carries up to 1040000 bytes of events.
  ValueList events = eventsOf("app", 520000);
  for (Value& e : eventsOf("extension", 520000)) events.push_back(std::move(e));
  const std::string text = test::reportOf(std::move(events), kNow);
  state.counters["bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(DiagnosticsExportController::validatedExport(text, kNow + 1000));
  }
}
BENCHMARK(checkReport)->Unit(benchmark::kMillisecond);

void checkExtensionReply(benchmark::State& state) {
  const std::string text = writeJson(Value(ValueMap{{"events", eventsOf("extension", 520000)},
                                                    {"truncatedEvents", 0},
                                                    {"droppedEvents", 0},
                                                    {"availability", "available"}}));
  const Bytes bytes(text.begin(), text.end());
  state.counters["bytes"] = static_cast<double>(bytes.size());
  for (auto _ : state) {
    const auto object = NativeDiagnosticsMessages::parseReply(bytes);
    // The && keeps an unparsed reply from being dereferenced, and DoNotOptimize keeps the compiler
    // from dropping the unused result.
    benchmark::DoNotOptimize(object && NativeDiagnosticsMessages::isValidSnapshot(*object, kNow));
  }
}
BENCHMARK(checkExtensionReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvrel::host

BENCHMARK_MAIN();

/*
 * Measures DiagnosticsReport::build on 6000 events, 2000 from the log and 2000 from each of two
 * journals. The inputs are built once, with fixed times and ids, before the timed loop, so each
 * iteration repeats the same work.
 */
#include <benchmark/benchmark.h>

#include "client/diagnostics/diagnostics_report.h"

namespace nuvrel::app {
namespace {

constexpr std::int64_t kNow = 1767000000000;
const std::string kScope = "5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f";

ValueMap event(const char* source, const char* producer, std::int64_t ageMs, std::int64_t seq) {
  return ValueMap{{"time", kNow - ageMs},
                  {"stage", std::string(source) == "app" ? "prepare" : "provider"},
                  {"durationMs", 1200},
                  {"durationMeasured", true},
                  {"code", "ok"},
                  {"source", source},
                  {"sequence", seq},
                  {"producer", producer},
                  {"scopeId", kScope},
                  {"attemptId", "3b241101-e2bb-4255-8caf-4136c566a962"},
                  {"requestId", std::string(32, 'a')},
                  {"outcome", "succeeded"}};
}

ValueMap journalOf(const char* source, const char* producer, std::size_t count, bool update) {
  ValueList events;
  for (std::size_t i = 0; i < count; ++i) {
    // Event i is 900000 - i ms old, so events run from oldest to newest, 1 ms apart: 2000 of them
    // end at an age of 898001 ms.
    ValueMap e = event(source, producer, 900000 - static_cast<std::int64_t>(i), i);
    // Replaces the stage that event() derived from the source.
    if (update) e.set("stage", "update");
    events.emplace_back(std::move(e));
  }
  return ValueMap{{"events", std::move(events)},
                  {"truncatedEvents", 0},
                  {"droppedEvents", 0},
                  {"availability", "available"}};
}

// Two full journals and a full log: the per-source caps and the 1 MiB loop both run.
void BM_BuildFullReport(benchmark::State& state) {
  ReportLogState log;
  // Ages run from 800000 down to 798001 ms, so the log's events are all newer than those in the
  // journals.
  for (int i = 0; i < 2000; ++i) log.events.push_back(event("app", "appClient", 800000 - i, i));
  const Value journal(journalOf("extension", "extension", 2000, false));
  const Value updates(journalOf("app", "hostUpdate", 2000, true));
  const ValueMap metadata{{"appVersion", "1.4.2"}, {"appBuild", "318"}, {"platform", "macos"}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = DiagnosticsReport::build(log, kNow, metadata, journal, updates);
    bytes = text.size();
    // Keeps the compiler from dropping the work of building a text that is otherwise used only for
    // its size.
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["reportBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildFullReport)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvrel::app

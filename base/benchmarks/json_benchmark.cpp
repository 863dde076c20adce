/*
 * Times the parsing and writing of JSON by parseJson() and writeJson() beside nlohmann's parser
 * and dump() on the same text. document() builds that text once, both parsers read it, and the
 * writers start from a value parsed from it before their timed loop.
 */
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace nuvrel {
namespace {

// About 50 KB shaped like a service listing: records with ids, names, numbers, flags, nested
// lists and a little non-ASCII text.
const std::string& document() {
  // Built on the first call and kept for the whole process. Each benchmark calls document() before
  // its loop, so the building is not timed.
  static const std::string doc = [] {
    ValueList servers;
    for (int i = 0; i < 156; ++i) {
      servers.push_back(ValueMap{
          {"id", "3f0c2a9e-7b1d-4c55-9a0e-" + std::to_string(100000000000 + i)},
          {"name", "Server Zürich " + std::to_string(i)},
          {"country", "CH"},
          {"load", 0.25 + i * 0.003},
          {"port", 443 + i},
          {"online", i % 7 != 0},
          {"maintenance", nullptr},
          {"tags", ValueList{"fast", "p2p", "streaming"}},
          {"endpoints",
           ValueList{
               ValueMap{{"host", "edge-" + std::to_string(i) + ".example.net"}, {"weight", 10}},
               ValueMap{{"host", "edge-b" + std::to_string(i) + ".example.net"}, {"weight", 5}}}},
          {"notes", "Line one\nLine \"two\" \u2014 ok"},
      });
    }
    return writeJson(Value(ValueMap{{"version", 3}, {"servers", std::move(servers)}}));
  }();
  return doc;
}

void BM_ParseJson(benchmark::State& state) {
  const std::string& doc = document();
  // DoNotOptimize keeps the compiler from removing a parse whose result is unused. The result is
  // also destroyed within the iteration, so its teardown is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(parseJson(doc));
  state.SetLabel(std::to_string(doc.size()) + " bytes");
  // The total over all iterations, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseJson);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_WriteJson(benchmark::State& state) {
  // Parsed outside the loop, so only the writing is timed.
  const Value value = parseJson(document());
  for (auto _ : state) benchmark::DoNotOptimize(writeJson(value));
}
BENCHMARK(BM_WriteJson);

void BM_WriteJsonSorted(benchmark::State& state) {
  const Value value = parseJson(document());
  for (auto _ : state) benchmark::DoNotOptimize(writeJson(value, JsonStyle::SortedKeys));
}
BENCHMARK(BM_WriteJsonSorted);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
}  // namespace nuvrel

BENCHMARK_MAIN();

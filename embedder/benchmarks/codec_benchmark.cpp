/*
 * Times one encode and decode of a 30-entry map through StandardMessageCodec, building the map
 * once, outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "embedder/standard_message_codec.h"

namespace nuvrel {
namespace {

// A map shaped like a channel reply: 30 keys of mixed kinds.
Value thirtyKeyMap() {
  ValueMap map;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "field" + std::to_string(i);
    switch (i % 5) {
      case 0:
        map.set(key, "value-" + std::to_string(i));
        break;
      case 1:
        // Here i runs 1, 6, ... 26, giving 2^11 to 2^36; from i = 21 the values no longer fit a
        // signed 32-bit integer.
        map.set(key, std::int64_t{1} << (i + 10));
        break;
      case 2:
        map.set(key, i * 0.5);
        break;
      case 3:
        map.set(key, i % 2 == 0);
        break;
      default:
        map.set(key, ValueList{"a", 1, Value()});
        break;
    }
  }
  return map;
}

void BM_CodecRoundTrip30KeyMap(benchmark::State& state) {
  const Value value = thirtyKeyMap();
  for (auto _ : state) {
    Bytes encoded = StandardMessageCodec::encode(value);
    Value decoded = StandardMessageCodec::decode(encoded);
    // Keeps the optimizer from discarding the otherwise unused result.
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_CodecRoundTrip30KeyMap);

}  // namespace
}  // namespace nuvrel

BENCHMARK_MAIN();

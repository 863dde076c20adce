// Cost of the host's check of a typical full-traffic configuration (the golden one).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"

namespace {

std::string fullConfiguration() {
  const char* root = std::getenv("NUVREL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") +
                   "/host/tunnel_platform/tests/fixtures/sing_box_full.json");
  std::ostringstream text;
  text << in.rdbuf();
  return nuvrel::writeJson(nuvrel::parseJson(text.str()));
}

void validateFullConfiguration(benchmark::State& state) {
  const std::string text = fullConfiguration();
  for (auto _ : state) {
    benchmark::DoNotOptimize(nuvrel::host::TunnelRoutingContract::validate(text, "sing-box"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(validateFullConfiguration);

}  // namespace

BENCHMARK_MAIN();

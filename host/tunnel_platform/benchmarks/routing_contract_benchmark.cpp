// Cost of the host's check of a typical full-traffic configuration (the golden one).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"

namespace {

// The golden full configuration with `extra` more selected-service suffixes, written into the
// fake-IP, HTTPS/SVCB refusal, AI DNS and route lists as the renderer does.
std::string fullConfiguration(int extra) {
  const char* root = std::getenv("NUVREL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") +
                   "/host/tunnel_platform/tests/fixtures/sing_box_full.json");
  std::ostringstream text;
  text << in.rdbuf();
  nuvrel::Value config = nuvrel::parseJson(text.str());
  auto& dnsRules = config.asMap().find("dns")->asMap().find("rules")->asList();
  auto& routeRules = config.asMap().find("route")->asMap().find("rules")->asList();
  for (int i = 0; i < extra; ++i) {
    const std::string name = std::to_string(i) + ".service.example.com";
    for (auto* rule : {&dnsRules[5], &dnsRules[6], &dnsRules[7], &routeRules[8]}) {
      rule->asMap().find("domain_suffix")->asList().emplace_back(name);
    }
  }
  return nuvrel::writeJson(config);
}

void validateFullConfiguration(benchmark::State& state) {
  const std::string text = fullConfiguration(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(nuvrel::host::TunnelRoutingContract::validate(text, "sing-box"));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The JSON reader's share of the check.
void parseFullConfiguration(benchmark::State& state) {
  const std::string text = fullConfiguration(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nuvrel::parseJson(text));
}
BENCHMARK(parseFullConfiguration)->Arg(0)->Arg(100);

BENCHMARK(validateFullConfiguration)->Arg(0)->Arg(100)->Arg(400);

}  // namespace

BENCHMARK_MAIN();

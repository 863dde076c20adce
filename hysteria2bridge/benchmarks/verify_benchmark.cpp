#include <benchmark/benchmark.h>

#include "hysteria2bridge/policyupdate/verify.h"
#include "hysteria2bridge/tests/support/test_repository.h"

namespace nuvrel::policy {
namespace {

using testing::jsonBytes;
using testing::schemaTwoPolicy;
using testing::TestRepository;

// One full verification as the host runs it: a previous set authenticated again, its
// timestamp and snapshot loaded as the reference, then the candidate's three roles (every
// signature scheme) and its schema-2 policy document.
void BM_VerifyUpdateWithPrevious(benchmark::State& state) {
  TestRepository previous = TestRepository::standard();
  previous.policy = jsonBytes(schemaTwoPolicy(1));
  TestRepository candidate = previous;
  candidate.timestamp.version = 2;
  candidate.snapshot.version = 2;
  candidate.targets.version = 2;
  candidate.policy = jsonBytes(schemaTwoPolicy(2));
  const Bytes root = candidate.rootBytes();
  const MetadataSet previousSet = previous.build();
  const MetadataSet candidateSet = candidate.build();
  for (auto _ : state) {
    VerifyResult result = Verify(root, previousSet, candidateSet, 1);
    if (!std::holds_alternative<VerifiedUpdate>(result)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_VerifyUpdateWithPrevious)->Unit(benchmark::kMillisecond);

void BM_VerifyFirstUpdate(benchmark::State& state) {
  TestRepository repo = TestRepository::standard();
  repo.policy = jsonBytes(schemaTwoPolicy(1));
  const Bytes root = repo.rootBytes();
  const MetadataSet set = repo.build();
  for (auto _ : state) {
    VerifyResult result = Verify(root, std::nullopt, set, 0);
    if (!std::holds_alternative<VerifiedUpdate>(result)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_VerifyFirstUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvrel::policy

BENCHMARK_MAIN();

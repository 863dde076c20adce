/*
 * Measures signature checking plus unpacking on an archive built and signed once before the timed
 * loop. The peak memory it reports covers the whole process, setup included.
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QTemporaryDir>

#include "base/crypto.h"
#include "host/platform/updater/tests/updater_test_support.h"
#include "host/platform/updater/update_archive.h"

namespace nuvrel::host {
namespace {

// Verifying and extracting a 100 MiB signed archive: the budget is 2 s and 300 MiB of peak
// resident memory (reported as the "peakRssMiB" counter).
void BM_VerifyAndExtract100MiB(benchmark::State& state) {
  std::vector<updater_test::TarEntry> entries{
      {"bundle-info.json", updater_test::bundleInfoJson("2")}};
  for (int i = 0; i < 100; ++i) {
    // Each part repeats one letter, wrapping after z: part 27 gives 27 % 26 = 1, so b.
    QByteArray chunk(1024 * 1024, static_cast<char>('a' + i % 26));
    entries.emplace_back("lib/part-" + std::to_string(i), std::move(chunk));
  }
  Bytes archive;
  {
    // The scope and the clear() free the sources before timing, leaving one copy of the archive.
    const QByteArray tar = updater_test::tarOf(entries);
    entries.clear();
    archive.assign(tar.begin(), tar.end());
  }
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  const Bytes signature = key.sign(archive);
  for (auto _ : state) {
    QTemporaryDir dir;
    if (!ed25519Verify(key.publicKey(), archive, signature)) state.SkipWithError("verify");
    UpdateArchive::extract(archive, dir.filePath(QStringLiteral("staged")));
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
  state.counters["peakRssMiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_VerifyAndExtract100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace nuvrel::host

BENCHMARK_MAIN();

/*
 * Measures what ConnectionEvents costs when recording into a full log, recording a small event and
 * writing a full log to the store. Each benchmark has its own log on a ManualScheduler, where
 * scheduled work waits for runUntilIdle(). The first two never call it and so time recording
 * alone; the third calls it in the loop to include the write.
 */
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <memory>

#include "base/async/executor.h"
#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "client/diagnostics/connection_events.h"

namespace nuvrel::app {
namespace {

// Keeps the last text it is given, as the preferences store would.
class MemoryPreferences final : public ConnectionEventPreferences {
 public:
  // Nothing is stored beforehand, so the log has no earlier events to load.
  std::optional<QString> getString(const QString&) override { return std::nullopt; }
  Future<bool> setString(const QString&, const QString& value) override {
    stored_ = value;
    return Future<bool>::ready(true);
  }
  // Counted in UTF-8 bytes, not in QString's UTF-16 units.
  qsizetype storedBytes() const { return stored_.toUtf8().size(); }

 private:
  QString stored_;
};

// A producer's typical event: an attempt, a context with aliases and a few enumerated values.
void recordTypical(ConnectionEvents& log, int i) {
  // The index varies the duration and the node: i = 43 gives 1201 ms and "node-3". Durations stay
  // within 1200 to 1206, and 40 node ids take turns.
  log.record(
      DiagnosticStage::kPrepare, QStringLiteral("connection.prepare_timeout"), 1200 + i % 7,
      {.attemptId = QStringLiteral("3b241101-e2bb-4255-8caf-4136c566a962"),
       .backendSubcode = QStringLiteral("connection.node_capacity"),
       .diagnosticContext = DiagnosticContext{.known = true,
                                              .nodeId = QStringLiteral("node-%1").arg(i % 40),
                                              .configurationId = QStringLiteral("sha256:feed"),
                                              .mode = QStringLiteral("ai"),
                                              .protocol = QStringLiteral("vless_reality"),
                                              .configurationRevision = 12,
                                              .routingRevision = 3},
       .httpStatus = 504,
       .operation = QStringLiteral("prepareRequest"),
       .outcome = QStringLiteral("failed"),
       .requestId = QStringLiteral("0123456789abcdef0123456789abcdef")});
}

// A constant time keeps the cost of reading the system clock out of the results.
std::int64_t fixedWallClock() { return 1767225600000; }

// Recording into a full log: every record also truncates the oldest event.
void BM_RecordEventIntoFullLog(benchmark::State& state) {
  ManualScheduler scheduler;
  // Declared between the scheduler and the log, so it is in force for the log's whole life and
  // ends before the scheduler does.
  ExecutorScope scope(scheduler);
  ConnectionEvents log(scheduler, fixedWallClock);
  // Fills the log before timing starts, so the first measured record already meets a full log.
  for (int i = 0; i < 2000; ++i) recordTypical(log, i);
  int i = 0;
  for (auto _ : state) recordTypical(log, ++i);
  state.counters["retainedEvents"] = static_cast<double>(log.retained().size());
  state.counters["retainedBytes"] = static_cast<double>(log.retained().retainedBytes());
}
BENCHMARK(BM_RecordEventIntoFullLog)->Unit(benchmark::kMicrosecond);

void BM_RecordMinimalEvent(benchmark::State& state) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  ConnectionEvents log(scheduler, fixedWallClock);
  // This log is not filled first, so early iterations add events without having to remove old
  // ones.
  for (auto _ : state) {
    log.record(DiagnosticStage::kLifecycle, QStringLiteral("ok"), 0,
               {.outcome = QStringLiteral("observed"), .reason = QStringLiteral("appResumed")});
  }
}
BENCHMARK(BM_RecordMinimalEvent)->Unit(benchmark::kMicrosecond);

// One write of a full log: encoding the stored document and handing it to the store.
void BM_PersistFullLog(benchmark::State& state) {
  ManualScheduler scheduler;
  ExecutorScope scope(scheduler);
  ConnectionEvents log(scheduler, fixedWallClock);
  auto preferences = std::make_shared<MemoryPreferences>();
  log.initialize(preferences);
  for (int i = 0; i < 2000; ++i) recordTypical(log, i);
  // Finishes the work left by the filling, which would otherwise be charged to the first
  // iteration.
  scheduler.runUntilIdle();
  int i = 0;
  for (auto _ : state) {
    // Gives the log something new to write; the measured time therefore includes this record as
    // well as the write.
    recordTypical(log, ++i);
    scheduler.runUntilIdle();
  }
  state.counters["storedBytes"] = static_cast<double>(preferences->storedBytes());
  state.counters["retainedBytes"] = static_cast<double>(log.retained().retainedBytes());
}
BENCHMARK(BM_PersistFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nuvrel::app

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Initialize() has removed the flags it knows, so whatever remains is a mistake and ends the
  // program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

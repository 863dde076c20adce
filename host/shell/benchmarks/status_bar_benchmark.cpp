/*
 * Times one traffic sample on its way through the whole status bar path, with a fake status item
 * in place of a real tray. The benchmark function builds the controller, the panel and the
 * presentation once, outside the timed loop, so that only apply() is measured. main() has to
 * create the QApplication before the benchmarks run, because the panel's widgets cannot exist
 * without one.
 */
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "host/platform/desktop/testing/fake_status_item.h"
#include "host/shell/app_lifecycle_controller.h"

namespace nuvrel::host {
namespace {

// One traffic sample applied with the panel built and a full 20-node presentation, as it
// happens every second: render, icon, rates and the tray's pixmap.
void BM_ApplySample(benchmark::State& state) {
  // Reading /dev/null yields nothing, so the run starts from empty defaults and not from
  // somebody's own settings.
  auto defaults = std::make_shared<UserDefaults>(QStringLiteral("/dev/null"));
  defaults->setValue(QLatin1String(AppLifecycleController::kStatusBarTrafficKey), true);
  AppLifecycleController::Services services;
  services.displayName = QStringLiteral("Nuvrel");
  services.statusItem = std::make_shared<FakeStatusItem>();
  AppLifecycleController controller(nullptr, defaults, std::move(services));
  StatusBarPopoverController& popover = controller.statusBarPopover();
  // Called for its effect alone: building the panel here keeps that cost out of the loop.
  popover.panel();
  ValueList nodes;
  for (int i = 0; i < 20; ++i) {
    // The condition disables seven of the twenty nodes (0, 3, 6 and so on up to 18); the selected
    // node-4 stays enabled.
    nodes.push_back(ValueMap{{"id", "node-" + std::to_string(i)},
                             {"label", "Tokyo " + std::to_string(i)},
                             {"enabled", i % 3 != 0}});
  }
  popover.presentation().begin("s");
  popover.presentation().update(Value(ValueMap{{"session", "s"},
                                               {"epoch", 0},
                                               {"revision", 0},
                                               {"tunnelStatus", "connected"},
                                               {"primaryEnabled", true},
                                               {"showManage", true},
                                               {"showUsage", true},
                                               {"usageProgress", 0.4},
                                               {"selectedNodeId", "node-4"},
                                               {"nodes", std::move(nodes)}}));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // The totals grow at every pass, 1,000,003 and then 2,000,006, so no sample repeats the one
    // before it.
    bytes += 1'000'003;
    controller.apply(
        {{true, bytes, bytes * 3, std::nullopt}, 1, StatusBarConnectionState::kConnected});
  }
}
BENCHMARK(BM_ApplySample)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nuvrel::host

int main(int argc, char** argv) {
  // Has to precede the QApplication, which reads the variable as it starts. The final 0 keeps a
  // platform that the environment already names.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

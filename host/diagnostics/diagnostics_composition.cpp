/*
 * Builds the diagnostics controller from loosely filled parts: missing bundle, clock, scheduler
 * and data home are defaulted first, because the transport and the update journal are both derived
 * from them. The bundle identifier decides the cache folder, whether the cache is on and the
 * update journal's folder. The finished pieces are then moved into the controller's options.
 */
#include "host/diagnostics/diagnostics_composition.h"

#include "base/async/scheduler.h"
#include "host/diagnostics/macos_diagnostics_journal_transport.h"
#include "host/diagnostics/native_diagnostics_journal.h"
#include "host/diagnostics/save_panel.h"
#include "host/platform/process/app_group_container.h"

namespace nuvrel::host {

std::unique_ptr<DiagnosticsExportController> makeDiagnosticsExportController(
    DiagnosticsComposition parts) {
  if (!parts.bundle) parts.bundle = std::make_shared<RunningBundleInfoSource>();
  if (!parts.clock) parts.clock = std::make_shared<SystemWallClock>();
  if (parts.scheduler == nullptr) parts.scheduler = &Scheduler::defaultScheduler();
  if (parts.dataHome.isEmpty()) parts.dataHome = AppGroupContainer::xdgDataHome();
  const std::optional<QString> identifier = parts.bundle->bundleInfo().identifier;

  MacOSDiagnosticsJournalTransport::Options transport;
  transport.cacheDirectory =
      MacOSDiagnosticsJournalTransport::cacheDirectory(identifier, parts.dataHome);
  transport.observing = MacOSDiagnosticsJournalTransport::isCacheEnabled(identifier);
  transport.clock = parts.clock;
  transport.scheduler = parts.scheduler;
  transport.vpnService = parts.vpnService;
  if (parts.vpnService) {
    transport.resolve = NativeDiagnosticsTransport::resolveOwnTunnel(parts.vpnService, identifier);
  } else {
    // Without a VPN service the resolver still calls back, at once and with no tunnel, so a caller
    // waiting for the answer is not left hanging.
    transport.resolve = [](auto answer) { answer(std::nullopt); };
  }

  DiagnosticsExportController::Options options;
  options.bundle = parts.bundle;
  options.clock = parts.clock;
  options.journalTransport = MacOSDiagnosticsJournalTransport::create(std::move(transport));
  options.updateJournal = parts.updateJournal;
  // A journal passed in by the caller wins; the folder is worked out only when a new one must be
  // built.
  if (!options.updateJournal) {
    NativeDiagnosticsJournal::Options journal;
    journal.directory = NativeDiagnosticsUpdateJournal::directory(identifier, parts.dataHome);
    journal.clock = parts.clock;
    options.updateJournal = std::make_shared<NativeDiagnosticsUpdateJournal>(
        std::make_shared<NativeDiagnosticsJournal>(std::move(journal)));
  }
  options.savePanel = std::make_shared<QFileDialogSavePanel>(parts.window);
  return std::make_unique<DiagnosticsExportController>(std::move(options));
}

}  // namespace nuvrel::host

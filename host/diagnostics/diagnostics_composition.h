#pragma once

#include <QString>
#include <memory>

#include "host/diagnostics/diagnostics_export_controller.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/clock.h"

class QWidget;

namespace nuvrel {
class Scheduler;
}

namespace nuvrel::host {

class VpnService;

// The process's one diagnostics controller as the main window builds it: the extension
// journal's transport over the VPN service (cache and refresh only for the two product
// builds), the update journal over its engine in "<data home>/Nuvrel/ProductionV2/
// UpdateDiagnostics" (or the staging folder), and the save dialog over `window`. Main thread.
struct DiagnosticsComposition {
  std::shared_ptr<const BundleInfoSource> bundle;
  // None: the extension's journal reads as unavailable.
  std::shared_ptr<VpnService> vpnService;
  QWidget* window = nullptr;
  // Defaults: the system clock, the process's Qt scheduler and the XDG data home.
  std::shared_ptr<const WallClock> clock;
  Scheduler* scheduler = nullptr;
  QString dataHome;
  // The process's update journal; none builds one over its engine that nothing records into.
  std::shared_ptr<DiagnosticsUpdateJournal> updateJournal;
};

std::unique_ptr<DiagnosticsExportController> makeDiagnosticsExportController(
    DiagnosticsComposition parts);

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <array>
#include <optional>
#include <string_view>

namespace nuvrel::app {

// The steps of the client an event can belong to. The event stores the name; the order is
// the index order shared with the host's journal.
enum class DiagnosticStage {
  kSelectNode,
  kBootstrap,
  kToken,
  kRegister,
  kInventory,
  kLocalStop,
  kSettlement,
  kPrepare,
  kConfiguration,
  kInstalledStart,
  kInstall,
  kTunnelStart,
  kPause,
  kRestore,
  kAction,
  kOsStatus,
  kAppStatus,
  kProvider,
  kLifecycle,
  kUpdate,
  kNetwork,
  kReachability,
  kBilling,
  kAccount,
  kSignIn,
};

inline constexpr std::size_t kDiagnosticStageCount = 25;

// Every stage in index order.
const std::array<DiagnosticStage, kDiagnosticStageCount>& allDiagnosticStages();

// "selectNode", "bootstrap", ...
std::string_view diagnosticStageName(DiagnosticStage stage);

// "DiagnosticStage.selectNode"
QString toString(DiagnosticStage stage);

std::optional<DiagnosticStage> diagnosticStageFromName(std::string_view name);

}  // namespace nuvrel::app

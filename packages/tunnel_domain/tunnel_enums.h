#pragma once

#include <QString>
#include <optional>

namespace nuvrel::app {

// Value names are the texts used on the channels and in diagnostics, in declaration order.
enum class TunnelStatus {
  disconnected,
  connecting,
  connected,
  reconnecting,
  disconnecting,
  failed
};

enum class TunnelRoutingMode { ai, full };

// The host reports every status but checking, which exists only on the client.
enum class SystemExtensionStatus {
  checking,
  notInstalled,
  installing,
  awaitingApproval,
  enabled,
  rebootRequired,
  denied,
  policyBlocked,
  repairRequired,
  fatalRepairRequired,
  unavailable,
};

enum class NativeBootstrapStage {
  migration,
  session,
  installation,
  token,
  registration,
  selection,
  nodes
};

enum class ProductRuntimeFailure { missing, invalid, auth, format, argument };

enum class TunnelSystemEvent { sleep, wake, networkChange };

QString nameOf(TunnelStatus value);
QString nameOf(TunnelRoutingMode value);
QString nameOf(SystemExtensionStatus value);
// "register" for NativeBootstrapStage::registration (a C++ keyword as the value name).
QString nameOf(NativeBootstrapStage value);
QString nameOf(TunnelSystemEvent value);
// "runtime.config_missing", ...
QString codeOf(ProductRuntimeFailure value);

// Exact, case-sensitive; none for any other text.
std::optional<TunnelStatus> tunnelStatusFromName(const QString& name);
std::optional<TunnelRoutingMode> tunnelRoutingModeFromName(const QString& name);
std::optional<SystemExtensionStatus> systemExtensionStatusFromName(const QString& name);
std::optional<NativeBootstrapStage> nativeBootstrapStageFromName(const QString& name);

}  // namespace nuvrel::app

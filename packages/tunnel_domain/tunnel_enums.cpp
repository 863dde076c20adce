#include "packages/tunnel_domain/tunnel_enums.h"

#include <array>
#include <cstddef>

namespace nuvrel::app {

namespace {

constexpr std::array kTunnelStatusNames = {"disconnected", "connecting",    "connected",
                                           "reconnecting", "disconnecting", "failed"};
constexpr std::array kRoutingModeNames = {"ai", "full"};
constexpr std::array kExtensionStatusNames = {
    "checking",       "notInstalled",        "installing", "awaitingApproval",
    "enabled",        "rebootRequired",      "denied",     "policyBlocked",
    "repairRequired", "fatalRepairRequired", "unavailable"};
constexpr std::array kBootstrapStageNames = {"migration", "session",   "installation", "token",
                                             "register",  "selection", "nodes"};
constexpr std::array kSystemEventNames = {"sleep", "wake", "networkChange"};
constexpr std::array kProductRuntimeFailureCodes = {
    "runtime.config_missing", "runtime.config_invalid", "runtime.auth_initialization_failed",
    "runtime.format_invalid", "runtime.argument_invalid"};

template <typename Enum, std::size_t N>
QString nameIn(const std::array<const char*, N>& names, Enum value) {
  return QString::fromLatin1(names.at(static_cast<std::size_t>(value)));
}

template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<const char*, N>& names, const QString& name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == QLatin1String(names[i])) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

QString nameOf(TunnelStatus value) { return nameIn(kTunnelStatusNames, value); }
QString nameOf(TunnelRoutingMode value) { return nameIn(kRoutingModeNames, value); }
QString nameOf(SystemExtensionStatus value) { return nameIn(kExtensionStatusNames, value); }
QString nameOf(NativeBootstrapStage value) { return nameIn(kBootstrapStageNames, value); }
QString nameOf(TunnelSystemEvent value) { return nameIn(kSystemEventNames, value); }
QString codeOf(ProductRuntimeFailure value) { return nameIn(kProductRuntimeFailureCodes, value); }

std::optional<TunnelStatus> tunnelStatusFromName(const QString& name) {
  return lookup<TunnelStatus>(kTunnelStatusNames, name);
}
std::optional<TunnelRoutingMode> tunnelRoutingModeFromName(const QString& name) {
  return lookup<TunnelRoutingMode>(kRoutingModeNames, name);
}
std::optional<SystemExtensionStatus> systemExtensionStatusFromName(const QString& name) {
  return lookup<SystemExtensionStatus>(kExtensionStatusNames, name);
}
std::optional<NativeBootstrapStage> nativeBootstrapStageFromName(const QString& name) {
  return lookup<NativeBootstrapStage>(kBootstrapStageNames, name);
}

}  // namespace nuvrel::app

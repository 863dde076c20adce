#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvrel::host {

// The tunnel's connection state as the host samples it for the menu bar.
enum class StatusBarConnectionState {
  kUnavailable,
  kDisconnected,
  kConnecting,
  kConnected,
  kDisconnecting
};

inline constexpr std::string_view statusBarConnectionStateName(StatusBarConnectionState state) {
  switch (state) {
    case StatusBarConnectionState::kUnavailable:
      return "unavailable";
    case StatusBarConnectionState::kDisconnected:
      return "disconnected";
    case StatusBarConnectionState::kConnecting:
      return "connecting";
    case StatusBarConnectionState::kConnected:
      return "connected";
    case StatusBarConnectionState::kDisconnecting:
      return "disconnecting";
  }
  return "unavailable";
}

// None for a text that names no state.
inline std::optional<StatusBarConnectionState> statusBarConnectionStateFromName(
    std::string_view name) {
  for (const StatusBarConnectionState state :
       {StatusBarConnectionState::kUnavailable, StatusBarConnectionState::kDisconnected,
        StatusBarConnectionState::kConnecting, StatusBarConnectionState::kConnected,
        StatusBarConnectionState::kDisconnecting}) {
    if (statusBarConnectionStateName(state) == name) return state;
  }
  return std::nullopt;
}

// The packet tunnel's traffic counters; {false, 0, 0, none} when they cannot be read.
struct TunnelTrafficStatus {
  bool available = false;
  std::uint64_t uploadedBytes = 0;
  std::uint64_t downloadedBytes = 0;
  std::optional<std::uint64_t> connectedAtMilliseconds;

  friend bool operator==(const TunnelTrafficStatus&, const TunnelTrafficStatus&) = default;
};

// One reading for the status item. `generation` names one run of the tunnel: its start time
// in milliseconds (1 without one) while connected, 0 in every other state.
struct StatusBarTrafficSample {
  TunnelTrafficStatus status;
  std::uint64_t generation = 0;
  StatusBarConnectionState connectionState = StatusBarConnectionState::kUnavailable;

  friend bool operator==(const StatusBarTrafficSample&, const StatusBarTrafficSample&) = default;
};

}  // namespace nuvrel::host

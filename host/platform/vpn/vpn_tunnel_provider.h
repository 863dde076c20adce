#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/value.h"
#include "host/platform/vpn/vpn_types.h"

namespace nuvrel::host {

// Why the service stops a running provider.
enum class VpnStopReason {
  kUserInitiated,
  kProviderFailed,
  kConfigurationDisabled,
  kConfigurationRemoved,
};

// What a running provider may tell the service. Thread-safe; calls after the session ended
// are ignored.
class VpnProviderHost {
 public:
  virtual ~VpnProviderHost() = default;
  // Connected <-> reasserting while the provider re-establishes its tunnel.
  virtual void setReasserting(bool reasserting) = 0;
  // The provider gives up on its own; the service stops it and records `error` as the last
  // disconnect error.
  virtual void cancelTunnel(std::optional<VpnDisconnectError> error) = 0;
};

struct VpnProviderStart {
  QString profileId;
  VpnProviderProtocol protocol;
  // None for a start by on-demand rules, which never carries options.
  std::optional<ValueMap> options;
  std::shared_ptr<VpnProviderHost> host;
};

// The extension side of a tunnel: one instance per tunnel session. Every call runs on the
// service's provider queue; completions may be called from any thread, at most once each.
class VpnTunnelProvider {
 public:
  using StartCompletion = std::function<void(std::optional<VpnDisconnectError>)>;
  using MessageCompletion = std::function<void(std::optional<Bytes>)>;

  virtual ~VpnTunnelProvider() = default;
  virtual void startTunnel(const VpnProviderStart& start, StartCompletion completion) = 0;
  virtual void stopTunnel(VpnStopReason reason, std::function<void()> completion) = 0;
  // `completion` with none answers without data.
  virtual void handleAppMessage(const Bytes& message, MessageCompletion completion) = 0;
};

// Creates the provider of a bundle identifier, or null when no such extension exists.
using VpnProviderFactory =
    std::function<std::unique_ptr<VpnTunnelProvider>(const QString& providerBundleIdentifier)>;

}  // namespace nuvrel::host

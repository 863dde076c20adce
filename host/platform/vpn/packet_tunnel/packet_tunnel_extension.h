#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/platform/keychain/keychain.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_journal.h"
#include "host/platform/vpn/vpn_tunnel_provider.h"

namespace nuvrel::host {

// Why the simulated extension refused to start, as the code of its disconnect error.
enum class PacketTunnelErrorCode : int {
  kConfigurationMissing = 1,
  kConfigurationInvalid = 2,
  kEnvironmentMismatch = 3,
  kAuthorizationRetired = 4,
  kMaterialInvalid = 5,
  kMaterialUnavailable = 6,
  kEnvironmentLockHeld = 7,
};

inline constexpr char kPacketTunnelErrorDomain[] = "com.nuvrel.client.tunnel.error";

// Traffic the simulated engine has carried; the engine moves no packets, so whoever stands
// for the network (a test, a local run) adds to it. Thread-safe.
class PacketTunnelTrafficMeter {
 public:
  void add(std::uint64_t uplinkBytes, std::uint64_t downlinkBytes);
  std::uint64_t uplink() const { return uplink_.load(); }
  std::uint64_t downlink() const { return downlink_.load(); }

 private:
  std::atomic<std::uint64_t> uplink_{0};
  std::atomic<std::uint64_t> downlink_{0};
};

// The product's packet-tunnel extension, simulated: it reads the provider configuration and
// the start options, loads the tunnel material from the keychain by its reference, holds the
// environment lock while it runs, runs the configuration it was given (counting traffic and
// reporting its digest and routing mode), answers the provider messages and keeps its own
// diagnostics journal. One instance per tunnel session; the journal outlives sessions.
class PacketTunnelExtension : public VpnTunnelProvider {
 public:
  struct Options {
    std::shared_ptr<Keychain> keychain;
    PacketTunnelEdition edition;
    // The environment lock file; none means no private directory exists, so no start.
    std::optional<QString> lockPath;
    std::shared_ptr<PacketTunnelJournal> journal;
    std::shared_ptr<PacketTunnelTrafficMeter> traffic;
    // UTC milliseconds since 1970.
    std::function<std::int64_t()> clockMs;
    QString engineVersion = QStringLiteral("1.0.0-simulated");
  };

  explicit PacketTunnelExtension(Options options);
  ~PacketTunnelExtension() override;

  // Makes an extension for this edition's provider bundle identifier, none for any other.
  static VpnProviderFactory factory(Options options);

  void startTunnel(const VpnProviderStart& start, StartCompletion completion) override;
  void stopTunnel(VpnStopReason reason, std::function<void()> completion) override;
  void handleAppMessage(const Bytes& message, MessageCompletion completion) override;

 private:
  struct Running;

  // Throws the start error.
  Running prepare(const VpnProviderStart& start) const;
  Bytes statusReply();
  Bytes applyReply(const ValueMap& message);
  Bytes probeReply(const ValueMap& message);

  Options options_;
  std::mutex mutex_;
  std::unique_ptr<Running> running_;
};

// The routing mode a sing-box configuration asks for: "ai" (selected services), "full"
// (all public traffic) or "unknown".
QString packetTunnelRoutingMode(const std::string& configJSON);

}  // namespace nuvrel::host

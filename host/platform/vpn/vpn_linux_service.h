#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "host/platform/keychain/keychain.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_extension.h"
#include "host/platform/vpn/vpn_service.h"

namespace nuvrel::host {

// The VPN service the application uses on Linux: profiles kept in `preferencesDirectory`
// (a private folder of the application group container), this edition's simulated
// packet-tunnel extension as the only provider, and the machine's default route as the
// primary interface. Main thread.
struct LinuxVpnServiceParts {
  std::shared_ptr<VpnService> service;
  std::shared_ptr<PacketTunnelJournal> journal;
  std::shared_ptr<PacketTunnelTrafficMeter> traffic;
};
LinuxVpnServiceParts makeLinuxVpnService(const QString& preferencesDirectory,
                                         std::shared_ptr<Keychain> keychain,
                                         const std::optional<QString>& bundleIdentifier);

// The interface of the IPv4 default route, from the kernel's routing table; none offline.
std::optional<QString> linuxPrimaryIpv4Interface();

}  // namespace nuvrel::host

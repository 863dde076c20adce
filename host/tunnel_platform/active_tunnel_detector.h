#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "host/platform/vpn/vpn_types.h"

namespace nuvrel::host {

// Tells whether another VPN than the product's own carries the machine's traffic.
class ActiveTunnelDetecting {
 public:
  virtual ~ActiveTunnelDetecting() = default;
  // `ownStatus`: the own profile's status, disconnected when there is none.
  virtual bool isOtherTunnelActive(VpnStatus ownStatus) const = 0;
};

// Asks the kernel which interface it would send public IPv4 traffic through and classifies
// that interface. The kernel's own route lookup honours policy rules and the /1 route pairs
// that VPN clients add, which a read of the main table's default route misses. Stateless and
// safe from any thread; every failure answers false.
class SystemActiveTunnelDetector final : public ActiveTunnelDetecting {
 public:
  // The interface the kernel picks for public IPv4 traffic; none offline or on any failure.
  using RouteLookup = std::function<std::optional<QString>()>;

  struct Options {
    RouteLookup routeInterface = &kernelRouteInterface;
    // Where the kernel's sysfs is mounted.
    QString sysfsRoot = QStringLiteral("/sys");
    std::vector<QString> tunnelPrefixes = defaultTunnelPrefixes();
  };

  SystemActiveTunnelDetector() : SystemActiveTunnelDetector(Options{}) {}
  explicit SystemActiveTunnelDetector(Options options) : options_(std::move(options)) {}

  bool isOtherTunnelActive(VpnStatus ownStatus) const override;
  // A tunnel by its name, its link type (none and PPP) or the tun driver's flags.
  bool isTunnelInterface(const QString& name) const;

  // A connected UDP socket towards a fixed documentation address: connect() only looks the
  // route up, nothing is sent; the socket's local address names the interface.
  static std::optional<QString> kernelRouteInterface();
  static std::vector<QString> defaultTunnelPrefixes();

 private:
  Options options_;
};

}  // namespace nuvrel::host

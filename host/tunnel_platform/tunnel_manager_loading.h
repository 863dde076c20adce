#pragma once

#include <memory>
#include <vector>

#include "base/async/future.h"
#include "host/platform/vpn/vpn_service.h"

namespace nuvrel::host {

// Loads every tunnel-provider profile of the system preferences. The future completes on the
// main thread and fails with the service's VpnError.
class TunnelManagerLoading {
 public:
  virtual ~TunnelManagerLoading() = default;
  virtual Future<std::vector<std::shared_ptr<VpnManager>>> loadAllManagers() = 0;
};

// The loader over the system VPN service.
class SystemTunnelManagerLoader final : public TunnelManagerLoading {
 public:
  explicit SystemTunnelManagerLoader(std::shared_ptr<VpnService> service)
      : service_(std::move(service)) {}
  Future<std::vector<std::shared_ptr<VpnManager>>> loadAllManagers() override;

 private:
  std::shared_ptr<VpnService> service_;
};

}  // namespace nuvrel::host

/*
 * Forwards to the free loadAllManagers; the host:: qualifier keeps the call from resolving to this
 * method.
 */
#include "host/tunnel_platform/tunnel_manager_loading.h"

#include "host/platform/vpn/vpn_async.h"

namespace nuvrel::host {

Future<std::vector<std::shared_ptr<VpnManager>>> SystemTunnelManagerLoader::loadAllManagers() {
  return host::loadAllManagers(*service_);
}

}  // namespace nuvrel::host

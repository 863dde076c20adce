#include "host/tunnel_platform/tunnel_platform_controller.h"

#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"

namespace nuvrel::host {

bool TunnelPlatformController::launchRequestsExtensionInstall(const QStringList& arguments) {
  const qsizetype count = arguments.count(QLatin1String(kInstallExtensionArgument));
  if (count >= 2) throw TunnelRoutingContractError();
  return count == 1;
}

}  // namespace nuvrel::host

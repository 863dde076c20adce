#pragma once

#include <QStringList>

namespace nuvrel::host {

// The host's side of the tunnel channel and the system extension.
class TunnelPlatformController {
 public:
  static constexpr const char* kInstallExtensionArgument = "--install-extension";

  // Whether the process's arguments ask for the extension exactly once. Two or more throw
  // TunnelRoutingContractError: a repeated flag is refused rather than guessed at.
  static bool launchRequestsExtensionInstall(const QStringList& arguments);
};

}  // namespace nuvrel::host

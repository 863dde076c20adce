#pragma once

#include <QString>
#include <optional>

namespace nuvrel::host {

// The value of the profile key "nuvrelEnvironment" for a build: "staging" or "production".
QString nuvrelEnvironmentValue(const std::optional<QString>& bundleIdentifier);
// The packet-tunnel extension's bundle identifier: the environment base + ".tunnel".
QString tunnelProviderBundleIdentifier(const std::optional<QString>& bundleIdentifier);

// Whether a VPN profile belongs to the running build: its provider is this build's extension
// and its environment value is this build's.
bool isOwnTunnelProvider(const std::optional<QString>& providerBundleIdentifier,
                         const std::optional<QString>& environment,
                         const std::optional<QString>& bundleIdentifier);

}  // namespace nuvrel::host

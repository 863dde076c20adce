/*
 * Decides whether a VPN profile is this build's by deriving, from the running bundle identifier,
 * the provider identifier and environment value it should carry, and comparing both exactly.
 */
#include "host/native_runtime/own_tunnel_provider.h"

#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {

QString nuvrelEnvironmentValue(const std::optional<QString>& bundleIdentifier) {
  return isStagingBundleIdentifier(bundleIdentifier) ? QStringLiteral("staging")
                                                     : QStringLiteral("production");
}

QString tunnelProviderBundleIdentifier(const std::optional<QString>& bundleIdentifier) {
  return bundleIdentifierBase(bundleIdentifier) + QStringLiteral(".tunnel");
}

bool isOwnTunnelProvider(const std::optional<QString>& providerBundleIdentifier,
                         const std::optional<QString>& environment,
                         const std::optional<QString>& bundleIdentifier) {
  // A missing value counts as a mismatch, so a profile with the right provider but no environment
  // is not this build's.
  if (!providerBundleIdentifier ||
      *providerBundleIdentifier != tunnelProviderBundleIdentifier(bundleIdentifier)) {
    return false;
  }
  return environment && *environment == nuvrelEnvironmentValue(bundleIdentifier);
}

}  // namespace nuvrel::host

/*
 * Chooses the name shown to the user from the bundle's identifier; an empty identifier is handed
 * to the staging test as none.
 */
#include "host/shell/host_display_name.h"

#include "host/secure_storage/bundle_environment.h"

namespace nuvrel::host {

QString hostDisplayName(const BundleInfoSource& bundle) {
  const QString identifier = bundle.bundleInfo().identifier;
  const bool staging =
      isStagingBundleIdentifier(identifier.isEmpty() ? std::nullopt : std::optional(identifier));
  return staging ? QStringLiteral("Nuvrel Staging") : QStringLiteral("Nuvrel");
}

}  // namespace nuvrel::host

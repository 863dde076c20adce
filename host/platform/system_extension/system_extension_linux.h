#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "host/platform/process/bundle_info.h"
#include "host/platform/system_extension/system_extension_service.h"

namespace nuvrel::host {

// The two version texts of the extension copy shipped inside the application; each is none
// when the information file is missing or unreadable, or the key is absent or not text.
struct ShippedExtensionVersions {
  std::optional<QString> bundleVersion;
  std::optional<QString> shortVersion;

  friend bool operator==(const ShippedExtensionVersions&,
                         const ShippedExtensionVersions&) = default;
};

// "<location>/Contents/Library/SystemExtensions/<identifier>.systemextension/Contents/Info.json",
// which the build writes beside the executable.
QString shippedExtensionInfoPath(const BundleInfo& bundle, const QString& identifier);
ShippedExtensionVersions readShippedExtensionVersions(const BundleInfo& bundle,
                                                      const QString& identifier);

// The system-extension service of this machine: it installs this edition's packet-tunnel
// extension, whose shipped copy is read from the same information file as the controller
// reads, so the two never disagree about the versions. No approval is ever asked for.
std::shared_ptr<SystemExtensionService> makeLinuxSystemExtensionService(
    const BundleInfoSource& bundle);

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <optional>

#include "host/platform/process/bundle_info.h"

namespace nuvrel::host {

inline constexpr const char* kProductionBundleIdentifierBase = "com.nuvrel.client";
inline constexpr const char* kStagingBundleIdentifierBase = "com.nuvrel.client.staging";

// True exactly for the staging application and its tunnel extension.
bool isStagingBundleIdentifier(const std::optional<QString>& identifier);

// "com.nuvrel.client.staging" in a staging build, else "com.nuvrel.client".
QString bundleIdentifierBase(const std::optional<QString>& bundleIdentifier);
QString bundleIdentifierBase(const BundleInfoSource& bundle);

// The prefix of every keychain service of the host's item stores.
QString keychainServiceBase(const std::optional<QString>& bundleIdentifier);
QString keychainServiceBase(const BundleInfoSource& bundle);

// The shared container of the group "group." + the bundle identifier base, or nullopt when
// the system has none for it. dataHome overrides the XDG data directory (tests).
std::optional<QString> appGroupContainerURL(const BundleInfoSource& bundle,
                                            const QString& dataHome = {});

}  // namespace nuvrel::host

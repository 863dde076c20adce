/*
 * Decides from the running bundle's identifier whether this is the staging or the production
 * environment, and derives the names of shared storage from that. The decision falls in
 * isStagingBundleIdentifier alone, so a missing or unknown identifier counts as production.
 */
#include "host/secure_storage/bundle_environment.h"

#include "host/platform/process/app_group_container.h"

namespace nuvrel::host {

bool isStagingBundleIdentifier(const std::optional<QString>& identifier) {
  // Both comparisons are exact and case-sensitive, so another suffix after "staging" gives
  // production.
  return identifier && (*identifier == QLatin1String("com.nuvrel.client.staging") ||
                        *identifier == QLatin1String("com.nuvrel.client.staging.tunnel"));
}

QString bundleIdentifierBase(const std::optional<QString>& bundleIdentifier) {
  return QString::fromLatin1(isStagingBundleIdentifier(bundleIdentifier)
                                 ? kStagingBundleIdentifierBase
                                 : kProductionBundleIdentifierBase);
}

QString bundleIdentifierBase(const BundleInfoSource& bundle) {
  return bundleIdentifierBase(bundle.bundleInfo().identifier);
}

// In production this differs from bundleIdentifierBase ("com.nuvrel.client.production" against
// "com.nuvrel.client"), while in staging the two agree, so neither can stand in for the other.
QString keychainServiceBase(const std::optional<QString>& bundleIdentifier) {
  return isStagingBundleIdentifier(bundleIdentifier)
             ? QStringLiteral("com.nuvrel.client.staging")
             : QStringLiteral("com.nuvrel.client.production");
}

QString keychainServiceBase(const BundleInfoSource& bundle) {
  return keychainServiceBase(bundle.bundleInfo().identifier);
}

std::optional<QString> appGroupContainerURL(const BundleInfoSource& bundle,
                                            const QString& dataHome) {
  return AppGroupContainer::locate(QStringLiteral("group.") + bundleIdentifierBase(bundle),
                                   dataHome);
}

}  // namespace nuvrel::host

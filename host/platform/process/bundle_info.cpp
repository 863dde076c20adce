/*
 * Builds the answers about the installed copy from compile-time build settings and one environment
 * variable read at each call. The information table is layered: the base version turns whatever
 * bundleInfo() returns into string entries, and the running version calls it first, then adds the
 * update settings.
 */
#include "host/platform/process/bundle_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QtGlobal>

#include "nuvrel_build_settings.h"

namespace nuvrel::host {

ValueMap BundleInfoSource::informationTable() const {
  const BundleInfo info = bundleInfo();
  ValueMap table;
  table.set("CFBundleIdentifier", info.identifier.toStdString());
  table.set("CFBundleShortVersionString", info.shortVersion.toStdString());
  if (info.buildVersion) table.set("CFBundleVersion", info.buildVersion->toStdString());
  return table;
}

ValueMap RunningBundleInfoSource::informationTable() const {
  ValueMap table = BundleInfoSource::informationTable();
  const auto setIfGiven = [&](const char* key, const char* value) {
    // An empty setting leaves its key out, so a reader finds it absent rather than blank.
    if (*value != '\0') table.set(key, value);
  };
  setIfGiven("NuvrelUpdateChannel", build::kUpdateChannel);
  setIfGiven("NuvrelBuildChannel", build::kUpdateChannel);
  setIfGiven("SUFeedURL", build::kUpdateFeedUrl);
  setIfGiven("SUPublicEDKey", build::kUpdatePublicKey);
  return table;
}

BundleInfo RunningBundleInfoSource::bundleInfo() const {
  BundleInfo info;
  info.identifier = QString::fromUtf8(build::kApplicationId);
  info.shortVersion = QString::fromUtf8(build::kVersion);
  info.buildVersion = QString::fromUtf8(build::kBuildNumber);
  const QString location = qEnvironmentVariable("NUVREL_BUNDLE_PATH");
  // An override that is relative is resolved against the current directory, then tidied:
  // "/Applications/./Nuvrel.app/" becomes "/Applications/Nuvrel.app".
  info.location = QDir::cleanPath(location.isEmpty() ? QCoreApplication::applicationDirPath()
                                                     : QDir(location).absolutePath());
  return info;
}

}  // namespace nuvrel::host

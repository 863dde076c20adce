/*
 * Fills the bundle facts from build constants, and the location anew at each call from the
 * environment or the executable's directory.
 */
#include "host/platform/bundle_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QtGlobal>

#include "nuvrel_build_settings.h"

namespace nuvrel::host {

BundleInfo RunningBundleInfoSource::bundleInfo() const {
  BundleInfo info;
  info.identifier = QString::fromUtf8(build::kApplicationId);
  info.shortVersion = QString::fromUtf8(build::kVersion);
  info.buildVersion = QString::fromUtf8(build::kBuildNumber);
  const QString location = qEnvironmentVariable("NUVREL_BUNDLE_PATH");
  // A relative override is resolved against the working directory; cleanPath turns /opt/app/ into
  // /opt/app.
  info.location = QDir::cleanPath(location.isEmpty() ? QCoreApplication::applicationDirPath()
                                                     : QDir(location).absolutePath());
  return info;
}

}  // namespace nuvrel::host

/*
 * Checks that the running source answers from the build settings and that NUVREL_BUNDLE_PATH
 * replaces the executable's directory. The variable is process-wide, so the test clears it first
 * and again at the end.
 */
#include "host/platform/process/bundle_info.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtGlobal>

#include "nuvrel_build_settings.h"

namespace nuvrel::host {
namespace {

TEST(BundleInfo, RunningApplication) {
  qunsetenv("NUVREL_BUNDLE_PATH");
  BundleInfo info = RunningBundleInfoSource().bundleInfo();
  EXPECT_EQ(info.identifier, QString::fromUtf8(build::kApplicationId));
  EXPECT_EQ(info.buildVersion, QString::fromUtf8(build::kBuildNumber));
  EXPECT_EQ(info.location, QCoreApplication::applicationDirPath());

  qputenv("NUVREL_BUNDLE_PATH", "/Applications/./Nuvrel.app/");
  info = RunningBundleInfoSource().bundleInfo();
  EXPECT_EQ(info.location, QStringLiteral("/Applications/Nuvrel.app"));
  qunsetenv("NUVREL_BUNDLE_PATH");
}

}  // namespace
}  // namespace nuvrel::host

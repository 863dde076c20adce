#pragma once

#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/user_defaults.h"
#include "base/value.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/updater/version_order.h"

namespace nuvrel::host {

// Whether this build updates itself: its channel and its feed.
struct NuvrelUpdateConfiguration {
  QString channel;
  QUrl feedURL;
  friend bool operator==(const NuvrelUpdateConfiguration&,
                         const NuvrelUpdateConfiguration&) = default;
};

enum class NuvrelInstallationSource { kApplications, kMountedDiskImage, kOther, kUnknown };
QString installationSourceName(NuvrelInstallationSource source);

// The running build as the UI application sees it.
struct NuvrelBuildInfo {
  QString version;
  QString build;
  QString channel;
  NuvrelInstallationSource installationSource = NuvrelInstallationSource::kUnknown;
  friend bool operator==(const NuvrelBuildInfo&, const NuvrelBuildInfo&) = default;
  // {version, build, channel, installationSource}.
  ValueMap channelValue() const;
};

// Where a copy runs from: the applications folder, and the mount table as the text of
// /proc/self/mountinfo (none when it cannot be read).
struct InstallationEnvironment {
  QString applicationsFolder;
  std::function<std::optional<QByteArray>()> mountInfo;
  // The default: the system's applications folder and /proc/self/mountinfo.
  static InstallationEnvironment system();
};

namespace updates {

std::optional<NuvrelUpdateConfiguration> updateConfiguration(const ValueMap& info);
// "staging" or "production" from CFBundleIdentifier, else none.
std::optional<QString> bundleChannel(const ValueMap& info);
// A non-empty string of at most 128 characters, already trimmed, without "$(", LF or CR.
std::optional<QString> validatedBundleString(const Value* value);
std::optional<NuvrelBuildInfo> buildInfo(const BundleInfoSource& bundle,
                                         const std::optional<NuvrelUpdateConfiguration>& config,
                                         const InstallationEnvironment& environment);
// The bundle path resolved (symbolic links followed) and what holds it.
NuvrelInstallationSource installationSource(const QString& resolvedPath,
                                            const QString& applicationsFolder,
                                            const std::optional<QByteArray>& mountInfo);

using host::compareVersions;
using host::versionComponents;

}  // namespace updates

// The update the user chose to skip, kept per channel in the host defaults under
// "NuvrelSkippedUpdateVersion.<channel>" and "NuvrelSkippedUpdateBuild.<channel>".
class SkippedUpdateStore {
 public:
  SkippedUpdateStore(std::shared_ptr<UserDefaults> defaults, QString channel)
      : defaults_(std::move(defaults)), channel_(std::move(channel)) {}

  // The record as it stands against the running build, retired (removed) once that build
  // reached it. None without a record.
  std::optional<ValueMap> current(const std::optional<NuvrelBuildInfo>& running);
  // Stores the map's version and build; a missing entry removes its key.
  void record(const ValueMap& update);
  void clear();

  QString versionKey() const;
  QString buildKey() const;

 private:
  std::shared_ptr<UserDefaults> defaults_;
  QString channel_;
};

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <optional>

#include "base/value.h"

namespace nuvrel::host {

// What the host knows about its own installed copy: the bundle identifier that tells staging
// from production, the version texts and where the application lies on disk.
struct BundleInfo {
  QString identifier;
  // The marketing version ("1.0.0").
  QString shortVersion;
  // The build number; absent when the build does not carry one.
  std::optional<QString> buildVersion;
  // The application's directory (the bundle); absolute, without a trailing slash.
  QString location;

  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// Seam over the running application's bundle information, asked at each use.
class BundleInfoSource {
 public:
  virtual ~BundleInfoSource() = default;
  virtual BundleInfo bundleInfo() const = 0;
  // The information table: CFBundleIdentifier, CFBundleShortVersionString, CFBundleVersion
  // and, where the build sets them, NuvrelUpdateChannel, NuvrelBuildChannel, SUFeedURL and
  // SUPublicEDKey. By default the first three, from bundleInfo().
  virtual ValueMap informationTable() const;
};

// The running process: identifier, version and build number from the build settings, the
// location from NUVREL_BUNDLE_PATH or else the directory of the executable.
class RunningBundleInfoSource final : public BundleInfoSource {
 public:
  BundleInfo bundleInfo() const override;
  // Adds the update settings of the build.
  ValueMap informationTable() const override;
};

// A fixed answer; for tests and for tools that describe another copy.
class FixedBundleInfoSource final : public BundleInfoSource {
 public:
  explicit FixedBundleInfoSource(BundleInfo info) : info_(std::move(info)) {}
  BundleInfo bundleInfo() const override { return info_; }
  void set(BundleInfo info) { info_ = std::move(info); }
  // The table given, or the default one while none is.
  ValueMap informationTable() const override {
    return table_ ? *table_ : BundleInfoSource::informationTable();
  }
  void setInformationTable(std::optional<ValueMap> table) { table_ = std::move(table); }

 private:
  BundleInfo info_;
  std::optional<ValueMap> table_;
};

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <optional>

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
};

// The running process: identifier, version and build number from the build settings, the
// location from NUVREL_BUNDLE_PATH or else the directory of the executable.
class RunningBundleInfoSource final : public BundleInfoSource {
 public:
  BundleInfo bundleInfo() const override;
};

// A fixed answer; for tests and for tools that describe another copy.
class FixedBundleInfoSource final : public BundleInfoSource {
 public:
  explicit FixedBundleInfoSource(BundleInfo info) : info_(std::move(info)) {}
  BundleInfo bundleInfo() const override { return info_; }
  void set(BundleInfo info) { info_ = std::move(info); }

 private:
  BundleInfo info_;
};

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/failure.h"
#include "base/value.h"
#include "host/platform/process/file_attributes.h"

namespace nuvrel::host {

// Tells a reinstall of the same build apart from an update: it fingerprints the installed copy
// of the application and keeps the last fingerprint and build in a receipt.
namespace MacosInstallationGuard {

inline constexpr const char* kReceiptAccount = "macos-installation-receipt-v1";

// The reset cannot be confirmed, or a marker, build or receipt breaks a rule. Neither is an
// AuthKeychainFailure, so the channel answers both as unavailable.
class Failure : public nuvrel::Failure {
 public:
  enum class Kind { kInvalid, kCleanupPending };
  explicit Failure(Kind kind)
      : nuvrel::Failure(kind == Kind::kInvalid ? "installation.invalid"
                                               : "installation.cleanup_pending"),
        kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The receipt item.
struct Record {
  QString marker;
  QString build;
  bool pendingReset = false;

  friend bool operator==(const Record&, const Record&) = default;

  // Types only; a missing member or one of the wrong type throws FormatError.
  static Record fromJson(const Bytes& bytes);
  Bytes toJson() const;
};

// SHA-256 hex of "<file-system number>:<file number>:<creation bits>" of the bundle, or
// nullopt unless the bundle lies directly in expectedParent and ends in ".app". Attribute
// read failures pass through; a missing creation time is Failure::kInvalid.
std::optional<QString> marker(const QString& appPath, const QString& expectedParent,
                              const FileAttributesReader& attributes);

// Checks both and answers the build as a number; Failure::kInvalid otherwise.
std::uint64_t validate(const QString& marker, const QString& build);

using ReadReceipt = std::function<std::optional<Bytes>()>;
using WriteReceipt = std::function<void(const Bytes&)>;

// The pending-reset flag for the running copy; writes the receipt on every call.
bool reconcile(const QString& marker, const QString& build, const ReadReceipt& read,
               const WriteReceipt& write);

}  // namespace MacosInstallationGuard
}  // namespace nuvrel::host

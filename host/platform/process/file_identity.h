#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace nuvrel::host {

// What one stat tells of a file: enough to see that it was replaced or rewritten since, without
// opening it. `exists` false for a missing file.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  // None when the path cannot be stat'ed for a reason other than its absence.
  static std::optional<FileIdentity> of(const QString& path);

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace nuvrel::host

#pragma once

#include <QString>
#include <chrono>
#include <optional>

namespace nuvrel::host {

// Creates `path` and every missing folder above it with mode 0700 (folders that exist keep
// theirs). False when a component cannot be created or is not a directory.
bool makePrivateDirectories(const QString& path);

// An advisory lock file of this user: opened read-write without following a link, created
// 0600, and refused unless it is a regular file owned by this user with one link. The lock is
// released and the file closed when the object goes.
class PrivateLockFile {
 public:
  static std::optional<PrivateLockFile> open(const QString& path);

  PrivateLockFile(PrivateLockFile&& other) noexcept;
  PrivateLockFile& operator=(PrivateLockFile&& other) noexcept;
  PrivateLockFile(const PrivateLockFile&) = delete;
  PrivateLockFile& operator=(const PrivateLockFile&) = delete;
  ~PrivateLockFile();

  // An exclusive lock without waiting.
  bool tryLock();
  // An exclusive lock, trying again every `step` until `within` has passed, so that a stuck
  // holder in another process never blocks this one for long.
  bool lockWithin(std::chrono::milliseconds within,
                  std::chrono::milliseconds step = std::chrono::milliseconds(10));

 private:
  explicit PrivateLockFile(int descriptor) : descriptor_(descriptor) {}

  int descriptor_ = -1;
  bool locked_ = false;
};

}  // namespace nuvrel::host

#pragma once

#include <sys/types.h>

#include <QString>
#include <optional>

namespace nuvrel::host {

// An exclusive lock on the start lock file, held by whoever is starting a tunnel so that two
// starts (of this build or of the other edition) never overlap. Nothing waits for it: a lease
// held elsewhere, or a lock file that is not a private regular file of this user with mode
// 0600 and one link (a symbolic link included), is NativeTunnelConfigurationError::conflict.
// The file lives in the user's private runtime directory, never in a shared temporary
// directory, so another user cannot block starts by creating it first. It is never deleted.
class AppleTunnelStartLease {
 public:
  static constexpr const char* kLockFileName = "nuvrel-environment-start.lock";

  // The lease on the default start lock file.
  AppleTunnelStartLease();
  // The lease on the given file (tests and tools).
  explicit AppleTunnelStartLease(const QString& path);
  ~AppleTunnelStartLease();
  AppleTunnelStartLease(const AppleTunnelStartLease&) = delete;
  AppleTunnelStartLease& operator=(const AppleTunnelStartLease&) = delete;

  int descriptor() const noexcept { return descriptor_; }

  // The start lock file in the private runtime directory; none when there is no such directory.
  static std::optional<QString> defaultPath();

 private:
  int descriptor_ = -1;
};

// Whether the environment lock must be treated as held, failing closed: a missing file is not
// held; a file that is not a regular file of ownerUid with mode 0644 and one link, a symbolic
// link, an unreadable file or a file locked by someone else is held. Takes and releases the
// lock within the call.
bool isEnvironmentLockHeld(const QString& path, uid_t ownerUid);

// The packet-tunnel extension's environment lock of this user; held when no private runtime
// directory exists.
bool isNativeEnvironmentLockHeld();

}  // namespace nuvrel::host

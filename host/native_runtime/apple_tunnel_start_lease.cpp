/*
 * Takes and tests advisory flock locks on files whose owner, type, mode and link count are checked
 * before the lock is tried. The lease opens or creates its file, checks the opened descriptor
 * rather than the path, and keeps that descriptor, and with it the lock, until destruction. The
 * environment query instead tries its lock without waiting and gives it straight back, so its
 * answer describes one moment only.
 */
#include "host/native_runtime/apple_tunnel_start_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

#include "host/native_runtime/native_stored_tunnel_configuration.h"
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"

namespace nuvrel::host {
namespace {

bool hasShape(const struct stat& info, uid_t owner, mode_t permissions) {
  return info.st_uid == owner && S_ISREG(info.st_mode) && (info.st_mode & 0777) == permissions &&
         info.st_nlink == 1;
}

}  // namespace

std::optional<QString> AppleTunnelStartLease::defaultPath() {
  const std::optional<QString> directory = packetTunnelRuntimeDirectory();
  if (!directory) return std::nullopt;
  return QDir(*directory).filePath(QString::fromLatin1(kLockFileName));
}

AppleTunnelStartLease::AppleTunnelStartLease() {
  const std::optional<QString> path = defaultPath();
  if (!path) throw NativeTunnelConfigurationError::conflict();
  // The local lease does the opening and locking. Its descriptor is then taken over and set to -1,
  // since its destructor would otherwise unlock and close the file this object now holds.
  AppleTunnelStartLease lease(*path);
  descriptor_ = lease.descriptor_;
  lease.descriptor_ = -1;
}

AppleTunnelStartLease::AppleTunnelStartLease(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw NativeTunnelConfigurationError::conflict();
  struct stat info {};
  // A malformed file is never repaired: it may be someone else's.
  if (::fstat(fd, &info) != 0 || !hasShape(info, ::geteuid(), 0600) ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw NativeTunnelConfigurationError::conflict();
  }
  descriptor_ = fd;
}

AppleTunnelStartLease::~AppleTunnelStartLease() {
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
}

bool isEnvironmentLockHeld(const QString& path, uid_t ownerUid) {
  const QByteArray encoded = QFile::encodeName(path);
  const int fd = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only ENOENT counts as free. With O_NOFOLLOW a symbolic link fails with ELOOP and so answers
  // true.
  if (fd < 0) return errno != ENOENT;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !hasShape(info, ownerUid, 0644)) {
    ::close(fd);
    return true;
  }
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  return !free;
}

bool isNativeEnvironmentLockHeld() {
  const std::optional<QString> path = packetTunnelEnvironmentLockPath();
  return !path || isEnvironmentLockHeld(*path, ::geteuid());
}

}  // namespace nuvrel::host

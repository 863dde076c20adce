/*
 * Derives the edition's names, finds a private directory and holds an flock on a file in it. The
 * directory feeds the lock path, the path feeds acquire, and the resulting object owns the
 * descriptor until it is moved from or destroyed.
 */
#include "host/platform/vpn/packet_tunnel/packet_tunnel_environment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <utility>

#include "host/platform/process/private_folders.h"

namespace nuvrel::host {
namespace {

// Uses lstat, so a symbolic link to a directory fails. Group and other bits must be clear: 0700
// passes, 0750 leaves 0050 and fails.
bool isPrivateDirectory(const QString& path) {
  struct stat info {};
  const QByteArray encoded = QFile::encodeName(path);
  return ::lstat(encoded.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

}  // namespace

PacketTunnelEdition PacketTunnelEdition::fromBundleIdentifier(
    const std::optional<QString>& identifier) {
  return PacketTunnelEdition{identifier && (*identifier == "com.nuvrel.client.staging" ||
                                            *identifier == "com.nuvrel.client.staging.tunnel")};
}

QString PacketTunnelEdition::providerBundleIdentifier() const {
  return staging ? QStringLiteral("com.nuvrel.client.staging.tunnel")
                 : QStringLiteral("com.nuvrel.client.tunnel");
}

QString PacketTunnelEdition::environmentValue() const {
  return staging ? QStringLiteral("staging") : QStringLiteral("production");
}

QString PacketTunnelEdition::materialService() const {
  // The production service name contains ".production", unlike the production bundle identifier
  // and access group.
  return (staging ? QStringLiteral("com.nuvrel.client.staging")
                  : QStringLiteral("com.nuvrel.client.production")) +
         QStringLiteral(".native-tunnel-material.v2");
}

QString PacketTunnelEdition::materialAccessGroup() const {
  return staging ? QStringLiteral("group.com.nuvrel.client.staging")
                 : QStringLiteral("group.com.nuvrel.client");
}

std::optional<QString> packetTunnelRuntimeDirectory() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateDirectory(runtime)) {
    return runtime;
  }
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (cache.isEmpty()) return std::nullopt;
  const QString ours = QDir(cache).filePath(QStringLiteral("nuvrel"));
  const QString fallback = QDir(ours).filePath(QStringLiteral("run"));
  // Parents are made before children. The last folder must then pass the same owner and mode test
  // as the runtime directory.
  if (!QDir().mkpath(cache) || !makePrivateFolder(ours) || !makePrivateFolder(fallback) ||
      !isPrivateDirectory(fallback)) {
    return std::nullopt;
  }
  return fallback;
}

std::optional<QString> packetTunnelEnvironmentLockPath() {
  const std::optional<QString> directory = packetTunnelRuntimeDirectory();
  if (!directory) return std::nullopt;
  return QDir(*directory).filePath(QString::fromLatin1(kPacketTunnelEnvironmentLockName));
}

std::optional<PacketTunnelEnvironmentLock> PacketTunnelEnvironmentLock::acquire(
    const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL separates creating the file from finding it, which decides whether the mode may be set
  // below.
  int fd = ::open(encoded.constData(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    // Only a file created just now is given its mode (the umask may have taken bits); one
    // found in place keeps its mode, so a foreign or tampered file is refused, not repaired.
    ::fchmod(fd, 0644);
  } else if (errno == EEXIST) {
    // Opened without O_CREAT: if the file vanished in between, this fails and the caller gets
    // none.
    fd = ::open(encoded.constData(), kFlags);
  }
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // Checked through the descriptor, so the file judged is the one locked even if the path is
  // replaced meanwhile.
  const bool shaped = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0644 &&
                      info.st_nlink == 1;
  // LOCK_NB fails at once instead of waiting. Separate opens conflict even within one process, so
  // a second acquire of a held file also returns none.
  if (!shaped || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return PacketTunnelEnvironmentLock(fd);
}

PacketTunnelEnvironmentLock::PacketTunnelEnvironmentLock(
    PacketTunnelEnvironmentLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

PacketTunnelEnvironmentLock& PacketTunnelEnvironmentLock::operator=(
    PacketTunnelEnvironmentLock&& other) noexcept {
  // Without this test a self-move would release the lock it is meant to keep.
  if (this != &other) {
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

PacketTunnelEnvironmentLock::~PacketTunnelEnvironmentLock() { release(); }

void PacketTunnelEnvironmentLock::release() {
  // A moved-from object holds -1 and stops here, so one descriptor is unlocked and closed once.
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(std::exchange(descriptor_, -1));
}

}  // namespace nuvrel::host

/*
 * Provides private folders and an advisory lock that processes share through a file. A lock object
 * owns one descriptor: open checks the file, tryLock or lockWithin takes the lock, and destruction
 * gives up both. Moving hands over descriptor and lock together.
 */
#include "host/diagnostics/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <thread>

namespace nuvrel::host {

bool makePrivateDirectories(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  if (!QDir::isAbsolutePath(clean)) return false;
  QString prefix;
  // Builds the path from the top: "/a/b" tries "/a", then "/a/b". A folder that another process
  // creates meanwhile shows up as EEXIST and is accepted.
  for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    prefix += QLatin1Char('/') + part;
    const QByteArray encoded = QFile::encodeName(prefix);
    if (::mkdir(encoded.constData(), 0700) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat info {};
    // stat follows links, so a link to a directory counts as a directory.
    if (::stat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

std::optional<PrivateLockFile> PrivateLockFile::open(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // Tests the opened descriptor, not the path, so the file checked is the file later locked.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_nlink != 1) {
    ::close(fd);
    return std::nullopt;
  }
  return PrivateLockFile(fd);
}

PrivateLockFile::PrivateLockFile(PrivateLockFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      locked_(std::exchange(other.locked_, false)) {}

PrivateLockFile& PrivateLockFile::operator=(PrivateLockFile&& other) noexcept {
  if (this != &other) {
    this->~PrivateLockFile();
    descriptor_ = std::exchange(other.descriptor_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

PrivateLockFile::~PrivateLockFile() {
  if (descriptor_ < 0) return;
  // An explicit unlock frees the lock even if a forked child still holds a copy of the descriptor.
  if (locked_) ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

bool PrivateLockFile::tryLock() {
  if (descriptor_ < 0) return false;
  int status = 0;
  do {
    // The lock belongs to this open of the file, so two objects on the same path exclude each
    // other even within one process.
    status = ::flock(descriptor_, LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  locked_ = status == 0;
  return locked_;
}

// Tries before looking at the time, so a zero limit still makes one attempt. With 25 ms and a step
// of 10, tries fall at about 0, 10, 20 and 30, the last one past the limit.
bool PrivateLockFile::lockWithin(std::chrono::milliseconds within, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (tryLock()) return true;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace nuvrel::host

#include "host/platform/process/storage_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "host/platform/process/atomic_file.h"

namespace nuvrel::host {
namespace {

std::string encoded(const QString& path) { return QFile::encodeName(path).toStdString(); }

bool standsAsReserve(const struct stat& info, std::size_t bytes) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600 &&
         static_cast<std::size_t>(info.st_size) == bytes;
}

void flushFolder(const QString& folder) {
  try {
    fsyncDirectory(encoded(folder));
  } catch (const FileSystemError&) {
    // The reserve's name is only room held back: a lost entry is made again at the next start.
  }
}

// Removes what stands at the reserve's name without following it. A folder that is not empty
// is set aside rather than emptied, so nothing in it is lost.
bool clearName(const QString& path, const struct stat& info) {
  const std::string name = encoded(path);
  if (S_ISDIR(info.st_mode)) {
    if (::rmdir(name.c_str()) == 0) return true;
    try {
      return !setAsideStoredFile(path).isEmpty();
    } catch (const FileSystemError&) {
      return false;
    }
  }
  return ::unlink(name.c_str()) == 0;
}

bool hasRoomFor(const QString& folder, std::size_t bytes) {
  struct statvfs info {};
  if (::statvfs(encoded(folder).c_str(), &info) != 0) return false;
  const auto available = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
  return available >= 2ULL * bytes;
}

// A new file of zeros, made by exclusive create; a partial one is taken away again.
bool createReserve(const QString& path, std::size_t bytes) {
  const std::string name = encoded(path);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> zeros(64 * 1024, 0);
  bool written = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (written && done < bytes) {
    const std::size_t chunk = std::min(zeros.size(), bytes - done);
    const ssize_t n = ::write(fd, zeros.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  written = (::close(fd) == 0) && written;
  if (!written) ::unlink(name.c_str());
  return written;
}

}  // namespace

StorageReserve::StorageReserve(QString folder, std::size_t bytes)
    : folder_(std::move(folder)), bytes_(bytes) {}

QString StorageReserve::path() const {
  return folder_ + QLatin1Char('/') + QLatin1String(kFileName);
}

bool StorageReserve::ensure() {
  const std::lock_guard<std::mutex> guard(mutex_);
  const QString file = path();
  struct stat info {};
  if (::lstat(encoded(file).c_str(), &info) == 0) {
    if (standsAsReserve(info, bytes_)) return true;
    if (!clearName(file, info)) return false;
    flushFolder(folder_);
  } else if (errno != ENOENT) {
    return false;
  }
  // A full disk in tests: the reserve is not made where no file could be written.
  if (injectedStoredFileError("write", encoded(folder_)) != 0) return false;
  if (!hasRoomFor(folder_, bytes_) || !createReserve(file, bytes_)) return false;
  flushFolder(folder_);
  return true;
}

bool StorageReserve::release() {
  const std::lock_guard<std::mutex> guard(mutex_);
  const std::string file = encoded(path());
  struct stat info {};
  // Only a file frees room; a link or a folder in its place is left to the next start.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (::unlink(file.c_str()) != 0) return false;
  flushFolder(folder_);
  return true;
}

bool StorageReserve::isHeld() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  struct stat info {};
  return ::lstat(encoded(path()).c_str(), &info) == 0 && standsAsReserve(info, bytes_);
}

void StorageReserves::keep(Folder role, QString folder, std::size_t bytes) {
  auto reserve = std::make_shared<StorageReserve>(std::move(folder), bytes);
  const std::lock_guard<std::mutex> guard(mutex_);
  (role == Folder::keychain ? keychain_ : data_) = std::move(reserve);
}

void StorageReserves::ensureAll() {
  for (const Folder role : {Folder::keychain, Folder::data}) {
    if (const std::shared_ptr<StorageReserve> kept = reserve(role)) (void)kept->ensure();
  }
}

bool StorageReserves::release(Folder role) {
  const std::shared_ptr<StorageReserve> kept = reserve(role);
  return kept && kept->release();
}

std::shared_ptr<StorageReserve> StorageReserves::reserve(Folder role) const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return role == Folder::keychain ? keychain_ : data_;
}

}  // namespace nuvrel::host

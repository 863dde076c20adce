/*
 * Replaces, reads and sets aside files so that a crash or a concurrent reader never meets
 * half-written contents. A replacement goes through a flushed temporary file in the target's own
 * folder, a rename over the target and a flush of that folder, in that order. Failed system calls
 * end in one helper that throws FileSystemError with the saved errno. Reads and temporary writes
 * first ask a process-wide test hook, guarded by a mutex, whether to fail.
 */
#include "host/platform/process/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace nuvrel::host {
namespace {

// Takes the error number as an argument because cleanup calls made before it may overwrite errno.
[[noreturn]] void fail(const char* step, int error) {
  throw FileSystemError(QStringLiteral("%1 failed (%2).")
                            .arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(error))),
                        error);
}

std::mutex& faultMutex() {
  static std::mutex mutex;
  return mutex;
}

StoredFileFault& injectedFault() {
  static StoredFileFault fault;
  return fault;
}

}  // namespace

// The fault runs with the mutex held, so it must not call back into these helpers or replace
// itself, which would deadlock.
int injectedStoredFileError(const char* step, const std::string& path) {
  const std::lock_guard<std::mutex> guard(faultMutex());
  return injectedFault() ? injectedFault()(step, path) : 0;
}

void setStoredFileFaultForTesting(StoredFileFault fault) {
  const std::lock_guard<std::mutex> guard(faultMutex());
  injectedFault() = std::move(fault);
}

std::string writeFlushedTemporaryFile(const std::string& directory, const Bytes& data,
                                      mode_t mode) {
  // Asked before the file is created, so an injected failure leaves nothing to clean up.
  if (const int error = injectedStoredFileError("write", directory))
    fail("Writing a temporary file", error);
  // mkostemp overwrites the six X's in place, so path then holds the real name. Staying in the
  // same folder keeps the later rename within one file system.
  std::string path = directory + "/.tmp-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) fail("Creating a temporary file", errno);
  auto abandon = [&](const char* step) {
    // Saved first, since close and unlink may change errno.
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    fail(step, error);
  };
  // mkostemp creates the file 0600; fchmod sets the exact mode, unaffected by the umask, before
  // any data is in it.
  if (::fchmod(fd, mode) != 0) abandon("Setting a temporary file's mode");
  std::size_t done = 0;
  // write may accept only part: if 60 of 100 bytes went out, the next round sends the last 40.
  // Empty data skips the loop and gives an empty file.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("Writing a temporary file");
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the caller's rename, or a crash could leave the final name on a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) abandon("Flushing a temporary file");
  // Does not use abandon, which would close the descriptor a second time, when another thread may
  // already have been given its number.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    fail("Closing a temporary file", error);
  }
  return path;
}

void fsyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("Opening a directory", errno);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) fail("Flushing a directory", error);
}

void replaceFileAtomically(const QString& path, const Bytes& data, mode_t mode) {
  const std::string target = QFile::encodeName(path).toStdString();
  const std::string directory = QFile::encodeName(QFileInfo(path).path()).toStdString();
  const std::string temporary = writeFlushedTemporaryFile(directory, data, mode);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("Replacing a file", error);
  }
  // A failure here is thrown after the rename, so the new contents already stand at path.
  fsyncDirectory(directory);
}

std::optional<Bytes> readStoredFile(const QString& path, std::size_t maxBytes) {
  const std::string name = QFile::encodeName(path).toStdString();
  // O_NOFOLLOW makes a link at the last part of the path an error, and O_NONBLOCK keeps the open
  // from waiting on a pipe without a writer.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("Opening a stored file", errno);
  }
  auto abandon = [&](const char* step, int error) {
    ::close(fd);
    fail(step, error);
  };
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &info) != 0) abandon("Reading a stored file's attributes", errno);
  if (!S_ISREG(info.st_mode))
    abandon("Checking a stored file", S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  if (const int error = injectedStoredFileError("read", name))
    abandon("Reading a stored file", error);
  Bytes contents;
  std::uint8_t buffer[65536];
  // Goes on at exactly maxBytes to learn whether more follows. With a limit of 100000, two full
  // reads give 131072 bytes, which are cut to 100001 below.
  while (contents.size() <= maxBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("Reading a stored file", errno);
    }
    if (n == 0) break;
    contents.insert(contents.end(), buffer, buffer + n);
  }
  ::close(fd);
  if (contents.size() > maxBytes + 1) contents.resize(maxBytes + 1);
  return contents;
}

QString setAsideStoredFile(const QString& path) {
  const std::string name = QFile::encodeName(path).toStdString();
  struct stat info {};
  // lstat looks at a link itself, so one with a missing target still counts as present.
  if (::lstat(name.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    fail("Looking at a stored file", errno);
  }
  const QString stamp =
      QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  for (int attempt = 0; attempt < 100; ++attempt) {
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    if (attempt > 0) aside += QLatin1Char('-') + QString::number(attempt);
    const std::string asideName = QFile::encodeName(aside).toStdString();
    struct stat taken {};
    // rename would silently replace an existing file, so a taken name is passed over. The first
    // try has no suffix; later ones in the same second end in -1 up to -99.
    if (::lstat(asideName.c_str(), &taken) == 0) continue;
    if (::rename(name.c_str(), asideName.c_str()) != 0) fail("Setting a stored file aside", errno);
    fsyncDirectory(QFile::encodeName(QFileInfo(path).path()).toStdString());
    return aside;
  }
  fail("Setting a stored file aside", EEXIST);
}

}  // namespace nuvrel::host

/*
 * Writes files so that they are complete on disk before they take the target's name.
 * replaceFileAtomically fills a temporary file beside the target, renames it over the target and
 * flushes the directory; a step that fails throws FileSystemError through fail, with the errno of
 * that step.
 */
#include "host/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace nuvrel::host {
namespace {

[[noreturn]] void fail(const char* step, int error) {
  throw FileSystemError(QStringLiteral("%1 failed (%2).")
                            .arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(error))),
                        error);
}

}  // namespace

std::string writeFlushedTemporaryFile(const std::string& directory, const Bytes& data,
                                      mode_t mode) {
  std::string path = directory + "/.tmp-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) fail("Creating a temporary file", errno);
  auto abandon = [&](const char* step) {
    // errno is saved first because close and unlink may overwrite it.
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    fail(step, error);
  };
  // mkostemp creates the file as 0600; fchmod then sets the exact mode, which the umask does not
  // reduce.
  if (::fchmod(fd, mode) != 0) abandon("Setting a temporary file's mode");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("Writing a temporary file");
    }
    // A write may take only part: of 10 bytes with 4 written, the next call sends 6 from offset 4.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("Flushing a temporary file");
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
  // The temporary file must share the target's directory, since rename cannot cross file systems.
  const std::string directory = QFile::encodeName(QFileInfo(path).path()).toStdString();
  const std::string temporary = writeFlushedTemporaryFile(directory, data, mode);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("Replacing a file", error);
  }
  // If this throws, the new contents already stand under path.
  fsyncDirectory(directory);
}

}  // namespace nuvrel::host

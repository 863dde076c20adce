/*
 * Turns one stat, which follows links, into a comparable value; failures other than a missing file
 * give none.
 */
#include "host/platform/process/file_identity.h"

#include <sys/stat.h>

#include <QFile>
#include <cerrno>

namespace nuvrel::host {

std::optional<FileIdentity> FileIdentity::of(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  struct stat info {};
  if (::stat(encoded.constData(), &info) != 0) {
    // Two looks at a missing file compare equal, and a file that appears later differs through
    // `exists`.
    if (errno == ENOENT) return FileIdentity{};
    return std::nullopt;
  }
  const auto ns = [](const struct timespec& t) {
    // Widened before multiplying: 2 s and 5 ns give 2'000'000'005.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileIdentity{true,
                      static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::int64_t>(info.st_size),
                      ns(info.st_mtim),
                      ns(info.st_ctim)};
}

}  // namespace nuvrel::host

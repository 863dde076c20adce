/*
 * Makes one statx call for a path and turns it into FileAttributes, or into an exception that
 * carries the errno text.
 */
#include "host/platform/process/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace nuvrel::host {

FileAttributes StatxFileAttributesReader::read(const QString& path) const {
  struct statx info {};
  const QByteArray native = QFile::encodeName(path);
  if (::statx(AT_FDCWD, native.constData(), AT_SYMLINK_NOFOLLOW,
              STATX_INO | STATX_BTIME | STATX_TYPE, &info) != 0) {
    throw FileAttributesError(QStringLiteral("Reading file attributes failed (%1).")
                                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
  }
  FileAttributes attributes;
  // makedev joins major and minor into the form of st_dev, so the number can be compared with one
  // from stat.
  attributes.fileSystemNumber =
      static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
  attributes.fileNumber = info.stx_ino;
  // The call can succeed without a birth time; the returned mask tells, and creationTime then
  // stays empty.
  if ((info.stx_mask & STATX_BTIME) != 0) {
    attributes.creationTime = static_cast<double>(info.stx_btime.tv_sec) +
                              static_cast<double>(info.stx_btime.tv_nsec) / 1e9;
  }
  return attributes;
}

}  // namespace nuvrel::host

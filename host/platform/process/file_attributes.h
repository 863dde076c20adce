#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "base/failure.h"

namespace nuvrel::host {

// The identity of a file on disk: which file system holds it, its file number there, and its
// creation (birth) time when the file system records one.
struct FileAttributes {
  std::uint64_t fileSystemNumber = 0;
  std::uint64_t fileNumber = 0;
  // Seconds since 1970-01-01 00:00:00 UTC.
  std::optional<double> creationTime;
};

// The attributes of a path could not be read. The code carries no path.
class FileAttributesError : public Failure {
 public:
  explicit FileAttributesError(QString message)
      : Failure("file.attributes_unavailable", std::move(message)) {}
};

class FileAttributesReader {
 public:
  virtual ~FileAttributesReader() = default;
  // Attributes of the path itself (a final symbolic link is not followed). Throws
  // FileAttributesError.
  virtual FileAttributes read(const QString& path) const = 0;
};

// statx(2): the device number as the file-system number, the inode as the file number and
// the birth time when the file system reports it.
class StatxFileAttributesReader final : public FileAttributesReader {
 public:
  FileAttributes read(const QString& path) const override;
};

}  // namespace nuvrel::host

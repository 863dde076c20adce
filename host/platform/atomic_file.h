#pragma once

#include <sys/types.h>

#include <QString>
#include <string>

#include "base/failure.h"
#include "base/value.h"

namespace nuvrel::host {

// A file-system call failed. The code names the step kind only; errorNumber() keeps errno.
class FileSystemError : public Failure {
 public:
  FileSystemError(QString message, int errorNumber)
      : Failure("file.io_failed", std::move(message)), errorNumber_(errorNumber) {}
  int errorNumber() const noexcept { return errorNumber_; }

 private:
  int errorNumber_;
};

// Writes data to a new temporary file in directory (created with mode, flushed to disk) and
// answers its path; the caller renames or links it into place. Throws FileSystemError.
std::string writeFlushedTemporaryFile(const std::string& directory, const Bytes& data,
                                      mode_t mode = 0600);

// Flushes a directory's entries, so that a rename or unlink in it survives a crash.
void fsyncDirectory(const std::string& directory);

// Replaces path with data so that a reader sees the old or the new contents, never a mixture,
// and a crash leaves one of the two: flushed temporary file, rename, flushed directory.
void replaceFileAtomically(const QString& path, const Bytes& data, mode_t mode = 0600);

}  // namespace nuvrel::host

#pragma once

#include <sys/types.h>

#include <QString>
#include <cerrno>
#include <functional>
#include <optional>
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

// The channels' error code for a write that failed because the disk is full, so that the
// user is told that instead of a permission or network problem.
inline constexpr const char* kStorageFullCode = "storage.full";
inline bool isStorageFull(const FileSystemError& error) {
  return error.errorNumber() == ENOSPC || error.errorNumber() == EDQUOT;
}

// Writes data to a new temporary file in directory (created with mode, flushed to disk) and
// answers its path; the caller renames or links it into place. Throws FileSystemError.
std::string writeFlushedTemporaryFile(const std::string& directory, const Bytes& data,
                                      mode_t mode = 0600);

// Flushes a directory's entries, so that a rename or unlink in it survives a crash.
void fsyncDirectory(const std::string& directory);

// Replaces path with data so that a reader sees the old or the new contents, never a mixture,
// and a crash leaves one of the two: flushed temporary file, rename, flushed directory.
void replaceFileAtomically(const QString& path, const Bytes& data, mode_t mode = 0600);

// Reads a stored file that must be a plain file of ours: nullopt when nothing is at path. A
// symbolic link (never followed), a folder or anything else in its place, and a failed read,
// are FileSystemError. At most maxBytes + 1 bytes are read, so the caller sees an oversized
// file as such without filling memory.
std::optional<Bytes> readStoredFile(const QString& path, std::size_t maxBytes);

// Moves what stands at path (a damaged or unreadable file, a link, a folder) aside under
// "<name>.damaged-<UTC time>" in the same folder, so that nothing is lost for a later look and
// the name is free for a fresh record. A link is moved itself; its target is untouched.
// Answers the new path, or an empty text when nothing was there. Throws FileSystemError.
QString setAsideStoredFile(const QString& path);

// Fault injection for tests of the stores over these helpers: `fault` is asked before each
// read of a stored file ("read", its path) and each temporary write ("write", its folder),
// and a nonzero answer fails that step with that error number (EACCES, ENOSPC...). Tests only;
// an empty function removes it.
using StoredFileFault = std::function<int(const char* step, const std::string& path)>;
void setStoredFileFaultForTesting(StoredFileFault fault);
// The error number the installed fault gives for this step, 0 without one.
int injectedStoredFileError(const char* step, const std::string& path);

}  // namespace nuvrel::host

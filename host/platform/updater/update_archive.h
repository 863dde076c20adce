#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <span>

#include "base/failure.h"

namespace nuvrel::host {

// A refused archive; the folder it was extracted into is removed.
class UpdateArchiveError : public Failure {
 public:
  explicit UpdateArchiveError(QString message)
      : Failure("updater.archive_invalid", std::move(message)) {}
};

// Extraction of a signed update archive (tar, optionally compressed) into a fresh folder.
// Only regular files, folders and symbolic links that stay inside the folder are written; a
// link is judged by where it leads through the archive's other links, and no entry is written
// through a link. Absolute paths, "..", hard links, device and fifo entries and oversized
// entries refuse the whole archive.
class UpdateArchive {
 public:
  static constexpr std::int64_t kMaxEntryBytes = 512LL * 1024 * 1024;
  static constexpr std::int64_t kMaxTotalBytes = 1024LL * 1024 * 1024;
  static constexpr int kMaxEntries = 100000;

  // `destination` must not exist; it is created 0755. Throws UpdateArchiveError, after removing
  // whatever was written. `progress` gets the fraction of the archive read.
  static void extract(std::span<const std::uint8_t> archive, const QString& destination,
                      const std::function<void(double)>& progress = {});
  static void extract(const QByteArray& archive, const QString& destination,
                      const std::function<void(double)>& progress = {}) {
    extract(std::span(reinterpret_cast<const std::uint8_t*>(archive.constData()),
                      static_cast<std::size_t>(archive.size())),
            destination, progress);
  }
};

}  // namespace nuvrel::host

/*
 * A bounded in-memory log that tests read back, with levels through entries() or as bare text
 * through lines().
 */
#pragma once

#include <QString>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "host/platform/desktop/system_log.h"

namespace nuvrel::host {

// Keeps the newest lines in memory, for tests. Thread-safe.
class RecordingSystemLog final : public SystemLog {
 public:
  struct Entry {
    QString line;
    SystemLogLevel level;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // Once this many are held, a further write drops the oldest.
  static constexpr std::size_t kMaxEntries = 1024;

  void write(const QString& line, SystemLogLevel level = SystemLogLevel::kNotice) override;
  std::vector<Entry> entries() const;
  std::vector<QString> lines() const;

 private:
  // Guards entries_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace nuvrel::host

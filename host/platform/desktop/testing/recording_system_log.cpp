/*
 * Appends entries to a bounded queue under the mutex and hands out copies, which later writes
 * cannot change.
 */
#include "host/platform/desktop/testing/recording_system_log.h"

namespace nuvrel::host {

void RecordingSystemLog::write(const QString& line, SystemLogLevel level) {
  const std::lock_guard lock(mutex_);
  entries_.push_back({line, level});
  // Each write adds one entry, so one pop restores the limit: the 1025th write drops the first.
  if (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::vector<RecordingSystemLog::Entry> RecordingSystemLog::entries() const {
  const std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<QString> RecordingSystemLog::lines() const {
  std::vector<QString> out;
  // entries() takes the mutex itself, so it must not be held here: std::mutex is not recursive.
  for (const Entry& entry : entries()) out.push_back(entry.line);
  return out;
}

}  // namespace nuvrel::host

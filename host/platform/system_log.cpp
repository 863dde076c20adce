/*
 * Sends log lines to syslog, or keeps them in memory for reading back under a mutex.
 */
#include "host/platform/system_log.h"

#include <syslog.h>

namespace nuvrel::host {

SyslogSystemLog::SyslogSystemLog() {
  // The ident must outlive every later syslog call; a literal does.
  ::openlog(kIdent, LOG_PID, LOG_USER);
}

// The line goes in as an argument, so percent signs in it print literally.
void SyslogSystemLog::write(const QString& line, SystemLogLevel level) {
  const int priority = level == SystemLogLevel::kError ? LOG_ERR : LOG_NOTICE;
  ::syslog(priority, "%s", line.toUtf8().constData());
}

void RecordingSystemLog::write(const QString& line, SystemLogLevel level) {
  const std::lock_guard lock(mutex_);
  entries_.push_back({line, level});
  if (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::vector<RecordingSystemLog::Entry> RecordingSystemLog::entries() const {
  const std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<QString> RecordingSystemLog::lines() const {
  std::vector<QString> out;
  // Works on the snapshot from entries(), so no lock is held during this copying.
  for (const Entry& entry : entries()) out.push_back(entry.line);
  return out;
}

}  // namespace nuvrel::host

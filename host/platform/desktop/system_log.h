#pragma once

#include <QString>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace nuvrel::host {

enum class SystemLogLevel { kNotice, kError };

// The system log, where the host leaves the few lines an administrator looks for (extension
// requests, launch checks). Lines are fixed texts: nothing from outside and no secret.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(const QString& line, SystemLogLevel level = SystemLogLevel::kNotice) = 0;
};

// syslog(3) under the ident "nuvrel", user facility. Thread-safe.
class SyslogSystemLog final : public SystemLog {
 public:
  static constexpr const char* kIdent = "nuvrel";

  SyslogSystemLog();
  void write(const QString& line, SystemLogLevel level = SystemLogLevel::kNotice) override;
};

}  // namespace nuvrel::host

#include "host/platform/desktop/system_log.h"

#include <syslog.h>

namespace nuvrel::host {

SyslogSystemLog::SyslogSystemLog() {
  // The ident must outlive every later syslog call; a literal does.
  ::openlog(kIdent, LOG_PID, LOG_USER);
}

void SyslogSystemLog::write(const QString& line, SystemLogLevel level) {
  const int priority = level == SystemLogLevel::kError ? LOG_ERR : LOG_NOTICE;
  ::syslog(priority, "%s", line.toUtf8().constData());
}

}  // namespace nuvrel::host

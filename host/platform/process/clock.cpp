/*
 * Answers with the system's current time, already in UTC.
 */
#include "host/platform/process/clock.h"

#include <utility>

namespace nuvrel::host {

QDateTime SystemWallClock::now() const { return QDateTime::currentDateTimeUtc(); }

}  // namespace nuvrel::host

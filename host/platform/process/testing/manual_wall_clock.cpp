/*
 * Holds one instant behind a mutex, so one thread can move it while others read; it is kept in UTC
 * whatever zone the caller gives.
 */
#include "host/platform/process/testing/manual_wall_clock.h"

namespace nuvrel::host {

ManualWallClock::ManualWallClock(QDateTime start) : now_(start.toUTC()) {}

QDateTime ManualWallClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualWallClock::set(QDateTime instant) {
  std::lock_guard lock(mutex_);
  now_ = instant.toUTC();
}

void ManualWallClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ = now_.addMSecs(duration.count());
}

}  // namespace nuvrel::host

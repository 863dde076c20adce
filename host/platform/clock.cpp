/*
 * Gives the UTC time from the system or from a hand-set instant, which a mutex guards so that
 * threads can read it while another moves it.
 */
#include "host/platform/clock.h"

#include <utility>

namespace nuvrel::host {

QDateTime SystemWallClock::now() const { return QDateTime::currentDateTimeUtc(); }

ManualWallClock::ManualWallClock(QDateTime start) : now_(start.toUTC()) {}

QDateTime ManualWallClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualWallClock::set(QDateTime instant) {
  std::lock_guard lock(mutex_);
  now_ = instant.toUTC();
}

// A negative duration moves the clock back.
void ManualWallClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ = now_.addMSecs(duration.count());
}

}  // namespace nuvrel::host

#pragma once

#include <QDateTime>
#include <chrono>
#include <mutex>

namespace nuvrel::host {

// Wall-clock time for records that store instants (expiry of a marker, validation times).
// The async Scheduler keeps monotonic time for delays; this is the calendar.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // The current instant in UTC.
  virtual QDateTime now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  QDateTime now() const override;
};

}  // namespace nuvrel::host

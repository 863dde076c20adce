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

// A clock that moves only when told; for tests.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(QDateTime start);
  QDateTime now() const override;
  void set(QDateTime instant);
  void advance(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mutex_;
  QDateTime now_;
};

}  // namespace nuvrel::host

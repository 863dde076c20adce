#pragma once

#include <QDateTime>
#include <chrono>
#include <mutex>

#include "host/platform/process/clock.h"

namespace nuvrel::host {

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

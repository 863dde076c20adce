#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/async/scheduler.h"
#include "host/tunnel_platform/status_bar_traffic.h"

namespace nuvrel::host {

// Turns successive cumulative counters of one tunnel run into rate texts. Runs on the
// monotonic clock, so a step of the wall clock never makes a rate.
class StatusBarTrafficRateTracker {
 public:
  struct Rates {
    QString download;
    QString upload;
    friend bool operator==(const Rates&, const Rates&) = default;
  };

  explicit StatusBarTrafficRateTracker(const Scheduler& clock) : clock_(clock) {}

  // Rates since the remembered sample of the same run; none for the first sample of a run,
  // after counters fell, when no time passed or when the counters are unavailable.
  std::optional<Rates> rates(const TunnelTrafficStatus& status, std::uint64_t generation);
  void reset();

  // "999 B/s", "1.0 kB/s" ... "5000.0 TB/s"; the en dash for a negative or non-finite rate.
  // Always with a full stop and no grouping, whatever the process's locale.
  static QString format(double bytesPerSecond);

 private:
  struct Baseline {
    std::uint64_t generation;
    std::uint64_t uploadedBytes;
    std::uint64_t downloadedBytes;
    Scheduler::Clock::time_point taken;
  };

  const Scheduler& clock_;
  std::optional<Baseline> previous_;
};

}  // namespace nuvrel::host

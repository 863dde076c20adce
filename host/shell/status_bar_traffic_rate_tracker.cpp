/*
 * Computes transfer rates as the byte difference between two samples divided by the seconds
 * between them, and formats them with decimal units. Each available sample becomes the baseline
 * for the next call, whether or not it gave a result, while an unavailable one clears it.
 */
#include "host/shell/status_bar_traffic_rate_tracker.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

namespace nuvrel::host {
namespace {

// to_chars ignores the C locale, which QApplication sets from the environment, and rounds
// the exact binary value just as printf does.
QString fixed(double value, int decimals) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed, decimals);
  // A number too long for the buffer makes to_chars fail, and the dash stands in for it.
  if (error != std::errc()) return QStringLiteral("\u2013");
  return QString::fromLatin1(buffer.data(), static_cast<int>(end - buffer.data()));
}

}  // namespace

void StatusBarTrafficRateTracker::reset() { previous_.reset(); }

std::optional<StatusBarTrafficRateTracker::Rates> StatusBarTrafficRateTracker::rates(
    const TunnelTrafficStatus& status, std::uint64_t generation) {
  const Scheduler::Clock::time_point now = clock_.now();
  if (!status.available) {
    reset();
    return std::nullopt;
  }
  std::optional<Rates> result;
  if (previous_ && previous_->generation == generation) {
    const double elapsed = std::chrono::duration<double>(now - previous_->taken).count();
    // Both counters are checked before the unsigned subtraction, which would wrap to a huge rate
    // if one had fallen; if either fell, neither rate is given.
    if (elapsed > 0 && status.downloadedBytes >= previous_->downloadedBytes &&
        status.uploadedBytes >= previous_->uploadedBytes) {
      const auto rate = [elapsed](std::uint64_t current, std::uint64_t before) {
        return static_cast<double>(current - before) / elapsed;
      };
      result = Rates{format(rate(status.downloadedBytes, previous_->downloadedBytes)),
                     format(rate(status.uploadedBytes, previous_->uploadedBytes))};
    }
  }
  // Replaced even without a result, so after a new run or a counter restart the next call can give
  // a rate. Uploaded comes before downloaded here, the reverse of Rates.
  previous_ = Baseline{generation, status.uploadedBytes, status.downloadedBytes, now};
  return result;
}

QString StatusBarTrafficRateTracker::format(double x) {
  if (!std::isfinite(x) || x < 0) return QStringLiteral("\u2013");
  // From 999.5 on, rounding would print "1000 B/s"; 999.5 becomes 0.9995 and prints as "1.0 kB/s"
  // instead.
  if (x < 999.5) return fixed(x, 0) + QStringLiteral(" B/s");
  static constexpr std::array<const char*, 4> kUnits = {"kB", "MB", "GB", "TB"};
  x /= 1000;
  std::size_t unit = 0;
  // The same rounding edge with one decimal: 999.95 kB moves on to "1.0 MB/s". TB is the last
  // unit, so its number may grow past 999.9.
  while (unit + 1 < kUnits.size() && x >= 999.95) {
    x /= 1000;
    ++unit;
  }
  return fixed(x, 1) + QLatin1Char(' ') + QLatin1String(kUnits[unit]) + QStringLiteral("/s");
}

}  // namespace nuvrel::host

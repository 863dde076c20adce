/*
 * Checks how byte counters turn into rate texts, both through the static format and through a
 * tracker whose clock is a ManualScheduler. The first reading of a run gives no rates and serves
 * as the baseline; later ones give the difference divided by the elapsed time. A new generation, a
 * falling counter, no elapsed time or unavailable counters make the tracker start over. The clock
 * moves only when a test advances it, so the expected texts are exact.
 */
#include "host/shell/status_bar_traffic_rate_tracker.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "base/async/testing/manual_scheduler.h"

namespace nuvrel::host {
namespace {

using namespace std::chrono_literals;
using Rates = StatusBarTrafficRateTracker::Rates;

TEST(StatusBarTrafficRateFormat, UnitsStepAtTheRoundingThresholds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The unit steps up where rounding would otherwise print 1000: 999.4 stays "999 B/s", 999.5
  // becomes "1.0 kB/s", and 999950 becomes "1.0 MB/s". TB is the last unit, so larger rates just
  // grow. Negative and non-finite rates give a dash.
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0 B/s"},           {999.4, "999 B/s"},   {999.5, "1.0 kB/s"}, {35000, "35.0 kB/s"},
      {999949, "999.9 kB/s"}, {999950, "1.0 MB/s"}, {2.5e9, "2.5 GB/s"}, {5e15, "5000.0 TB/s"},
      {nan, "\u2013"},        {inf, "\u2013"},      {-inf, "\u2013"},    {-1, "\u2013"},
  };
  for (const auto& [rate, text] : cases)
    EXPECT_EQ(StatusBarTrafficRateTracker::format(rate), QString::fromUtf8(text)) << rate;
}

// QApplication has set the C library's locale from the environment; a German one prints
// "1,2" through printf. The locale is compiled into a private folder, so nothing needs to be
// installed system-wide.
TEST(StatusBarTrafficRateFormat, IgnoresACommaLocale) {
  // Copied into a string because a later setlocale call may overwrite the buffer this pointer
  // refers to.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  QTemporaryDir dir;
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    const QString target = dir.filePath(QStringLiteral("de_DE.UTF-8"));
    QProcess::execute(QStringLiteral("localedef"),
                      {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                       QStringLiteral("UTF-8"), target});
    // Makes the C library look in the private folder. It is needed only for the one setlocale call
    // and is unset right after it.
    qputenv("LOCPATH", QFile::encodeName(dir.path()));
    const bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    qunsetenv("LOCPATH");
    // A failed setlocale leaves the locale as it was, so there is nothing to restore before
    // skipping.
    if (!set) GTEST_SKIP() << "no German locale, and localedef could not make one";
  }
  char probe[16];
  // Proves that the comma locale is really active; without this the test could pass under an
  // English one.
  std::snprintf(probe, sizeof probe, "%.1f", 1.25);
  const bool comma = std::string(probe).find(',') != std::string::npos;
  const QString text = StatusBarTrafficRateTracker::format(1234);
  // Restored before the assertions, since a failing ASSERT_TRUE returns early and would leave the
  // German locale to later tests.
  std::setlocale(LC_ALL, previous.c_str());
  ASSERT_TRUE(comma) << "the locale should print a comma";
  EXPECT_EQ(text, QStringLiteral("1.2 kB/s"));
}

class StatusBarTrafficRateTrackerTest : public ::testing::Test {
 protected:
  // Takes download first, then upload, the reverse of the struct's order.
  static TunnelTrafficStatus counters(std::uint64_t down, std::uint64_t up) {
    return {true, up, down, std::nullopt};
  }
  ManualScheduler clock_;
  // Built from clock_, which must therefore stay declared above it.
  StatusBarTrafficRateTracker tracker_{clock_};
};

TEST_F(StatusBarTrafficRateTrackerTest, FirstSampleOfARunIsTheBaseline) {
  EXPECT_EQ(tracker_.rates(counters(1000, 0), 7), std::nullopt);
  clock_.advance(1000ms);
  EXPECT_EQ(tracker_.rates(counters(1999, 35000), 7),
            (Rates{QStringLiteral("999 B/s"), QStringLiteral("35.0 kB/s")}));
  clock_.advance(500ms);
  // 1000 bytes in half a second are 2000 B/s, which shows that the real elapsed time is used and
  // not a fixed second.
  EXPECT_EQ(tracker_.rates(counters(2999, 35000), 7),
            (Rates{QStringLiteral("2.0 kB/s"), QStringLiteral("0 B/s")}));
}

TEST_F(StatusBarTrafficRateTrackerTest, NewRunFallingCounterOrNoTimeRebases) {
  struct Step {
    const char* name;
    std::chrono::milliseconds after;
    TunnelTrafficStatus status;
    std::uint64_t generation;
  };
  // Each disturbance gives no rate; the sample a second after it gives one again.
  const std::vector<Step> disturbances = {
      {"new generation", 1000ms, counters(9000, 9000), 8},
      {"upload fell", 1000ms, counters(20000, 10), 7},
      {"no time elapsed", 0ms, counters(20000, 20000), 7},
  };
  for (const Step& step : disturbances) {
    // Gives each step a fresh baseline, so one disturbance cannot affect the next.
    tracker_.reset();
    ASSERT_EQ(tracker_.rates(counters(1000, 1000), 7), std::nullopt);
    clock_.advance(step.after);
    EXPECT_EQ(tracker_.rates(step.status, step.generation), std::nullopt) << step.name;
    clock_.advance(1000ms);
    // Adds 1000 bytes to the disturbing sample's own counters. One second later this reads "1.0
    // kB/s" only if that sample became the new baseline.
    const TunnelTrafficStatus next =
        counters(step.status.downloadedBytes + 1000, step.status.uploadedBytes);
    EXPECT_EQ(tracker_.rates(next, step.generation),
              (Rates{QStringLiteral("1.0 kB/s"), QStringLiteral("0 B/s")}))
        << step.name;
  }
}

TEST_F(StatusBarTrafficRateTrackerTest, UnavailableCountersReset) {
  tracker_.rates(counters(1000, 1000), 7);
  clock_.advance(1000ms);
  EXPECT_EQ(tracker_.rates(TunnelTrafficStatus{}, 7), std::nullopt);
  clock_.advance(1000ms);
  // A baseline kept from the first sample would give 4000 bytes over two seconds, "2.0 kB/s". The
  // unavailable reading in between must have dropped it.
  EXPECT_EQ(tracker_.rates(counters(5000, 5000), 7), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::host

/*
 * Checks how connect failures are reported and how several change streams are merged into one
 * source. The reporter logs an event for each failure and also prints a line while its visibility
 * callback returns true. The fixture collects printed lines in lines_ and moves time by hand,
 * which makes the print throttle predictable.
 */
#include "client/app/composition_hooks.h"

#include <gtest/gtest.h>

#include "base/async/broadcast_stream.h"
#include "client/auth/auth_failure.h"
#include "packages/tunnel_domain/tunnel_failures.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;

class ConnectFailureReporterTest : public test::ManualTimeTest {
 protected:
  // The reporter is built from the log and the printer, so both have to be declared before it. It
  // reads visible_ through a callback, so a test can change the flag between reports.
  ConnectionEvents log_{scheduler_, [] { return std::int64_t{1}; }};
  std::vector<QString> lines_;
  ThrottledDebugPrint print_{scheduler_, [this](const QString& line) { lines_.push_back(line); }};
  bool visible_ = true;
  ConnectFailureReporter reporter_{log_, print_, [this] { return visible_; }};
};

TEST_F(ConnectFailureReporterTest, RecordsTheStageAndCodeAndPrintsOnlyWhenVisible) {
  struct Case {
    ConnectFailureStage stage;
    std::exception_ptr failure;
    std::string logStage;
    std::string code;
    QString line;
  };
  // The log and the printed line do not always agree. The profile stage is logged as configuration
  // but printed as profile, and an AuthFailure keeps its code in the log but prints as unknown. A
  // NativeConnectionFailure shows its code in both.
  const std::vector<Case> cases = {
      {ConnectFailureStage::prepare,
       std::make_exception_ptr(AuthFailure("auth.secure_storage_unavailable")), "prepare",
       "auth.secure_storage_unavailable",
       QStringLiteral("nuvrel.connect.failure stage=prepare code=unknown")},
      {ConnectFailureStage::profile, std::make_exception_ptr(StateError(QStringLiteral("x"))),
       "configuration", "unknown",
       QStringLiteral("nuvrel.connect.failure stage=profile code=unknown")},
      {ConnectFailureStage::installedStart,
       std::make_exception_ptr(NativeConnectionFailure("connection.access_denied")),
       "installedStart", "connection.access_denied",
       QStringLiteral(
           "nuvrel.connect.failure stage=installed_start code=connection.access_denied")},
  };
  for (const Case& c : cases) {
    lines_.clear();
    reporter_.report(c.stage, c.failure);
    const ValueMap event = log_.events().back();
    EXPECT_EQ(event.at("stage"), Value(c.logStage));
    EXPECT_EQ(event.at("code"), Value(c.code));
    EXPECT_EQ(event.at("durationMeasured"), Value(false));
    ASSERT_EQ(lines_.size(), 1U);
    EXPECT_EQ(lines_[0], c.line);
  }
  visible_ = false;
  lines_.clear();
  // A null exception pointer is accepted: the event is still logged, and only the printed line
  // depends on visibility.
  reporter_.report(ConnectFailureStage::tunnelStart, nullptr);
  EXPECT_EQ(log_.events().back().at("stage"), Value("tunnelStart"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ConnectFailureReporterTest, ThePrintIsThrottled) {
  // Of eight lines printed at one moment five pass and three are dropped. After a second the next
  // line gets through and carries the count, dropped=3.
  for (int i = 0; i < 8; ++i) print_.print(QStringLiteral("line"));
  EXPECT_EQ(lines_.size(), 5U);
  scheduler_.advance(1s);
  print_.print(QStringLiteral("line"));
  EXPECT_EQ(lines_.back(), QStringLiteral("line dropped=3"));
}

TEST(UpdateRecoveryChangesTest, OneEventPerHolderChangeUntilCancelled) {
  BroadcastStream<int> first;
  BroadcastStream<int> second;
  // Discards the emitted value and passes on only the fact of a change. The stream is held by
  // reference, so it has to outlive the subscription.
  const auto source = [](BroadcastStream<int>& stream) -> ChangeSource {
    return [&stream](std::function<void()> onChange) {
      return stream.subscribe([onChange](const int&) { onChange(); });
    };
  };
  const auto changes = updateRecoveryChanges({source(first), source(second)});
  int events = 0;
  Subscription listening = changes([&events] { ++events; });
  first.emit(1);
  second.emit(1);
  second.emit(2);
  EXPECT_EQ(events, 3);
  // Cancelling the one merged subscription has to release the subscription on every stream; a
  // later emit then leaves the count at 3.
  listening.cancel();
  EXPECT_EQ(first.subscriberCount(), 0U);
  EXPECT_EQ(second.subscriberCount(), 0U);
  first.emit(3);
  EXPECT_EQ(events, 3);
}

}  // namespace
}  // namespace nuvrel::app

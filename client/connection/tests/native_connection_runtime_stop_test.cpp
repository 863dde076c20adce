// The stops, the background give-up and the retirements of the native connection runtime.
#include <gtest/gtest.h>

#include "client/connection/native_connection_runtime.h"
#include "client/connection/tests/native_connection_runtime_test_support.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Step = nuvrel::test::FakeNativeHost::Step;

TEST_F(NativeConnectionRuntimeTest, LocalStopsRepeatWithinTheirWindow) {
  EXPECT_EQ(run(runtime_.stopLocally(false)),
            NativeConnectionRuntime::LocalStopResult::noNativeConnection);
  connect();
  host_.scriptAnswers("stopNativeConnection", {false, false, false, false});
  EXPECT_EQ(run(runtime_.stopLocally(false)), NativeConnectionRuntime::LocalStopResult::stopped);
  EXPECT_EQ(host_.countOf("stopNativeConnection"), 5u);
  settle();
  EXPECT_EQ(host_.journal()->retired, true);
  EXPECT_FALSE(store_.entries().contains(NativeConnectionRuntime::kRecordKey));
  EXPECT_EQ(runtime_.installedNode(), std::nullopt);

  connect();
  host_.fallback("pauseNativeConnection", Step{{}, Value(false), {}, false});
  const auto started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.stopLocally(true)), "connection.local_stop_required");
  EXPECT_LE(scheduler_.now() - started, 75s);
  EXPECT_GE(host_.countOf("pauseNativeConnection"), 70u);
}

// A safety stop (the secure sign-out's) right after a disconnect: the disconnect's give-up
// retires the install on the host, before or while the pause runs, and the service's stop is
// still settling. The host refuses to pause a retired install; the tunnel is down all the same.
TEST_F(NativeConnectionRuntimeTest, APauseWhileTheStopSettlesWithTheServiceFindsTheTunnelDown) {
  connect();
  transport_.stoppingReads = -1;
  run(runtime_.stopLocally(false));
  scheduler_.runUntilIdle();
  ASSERT_TRUE(runtime_.hasOutstandingSettlement());
  ASSERT_TRUE(host_.journal()->retired);
  host_.clearCalls();
  auto started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.stopLocally(true)), "ok");
  EXPECT_EQ(scheduler_.now(), started) << "no retries of a pause the host must refuse";
  EXPECT_EQ(host_.countOf("pauseNativeConnection"), 0u);
  transport_.stoppingReads = 0;
  settle();

  // The host retires while the pause already runs, and refuses the pauses until then.
  connect();
  host_.script("retireNativeConnection", {3s, {}, {}, false});
  host_.fallback("pauseNativeConnection", {{}, Value(false), {}, false});
  run(runtime_.stopLocally(false));
  started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.stopLocally(true)), "ok");
  EXPECT_LE(scheduler_.now() - started, 5s);
  EXPECT_FALSE(host_.tunnelUp());
  settle();
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
}

TEST_F(NativeConnectionRuntimeTest, FailedGiveUpIsRestartedByTheNextPrepare) {
  connect();
  transport_.down = true;
  run(runtime_.stopLocally(false));
  settle();
  EXPECT_TRUE(runtime_.hasOutstandingSettlement());
  // Restarted and failing again.
  EXPECT_EQ(outcomeOf(runtime_.prepare(TunnelRoutingMode::ai)), "connection.stop_pending");

  // Still stopping at the deadline: "stop_pending", never the preparation deadline.
  transport_.down = false;
  transport_.stoppingReads = -1;
  const auto waiting = runtime_.prepare(TunnelRoutingMode::ai);
  EXPECT_EQ(outcomeOf(waiting), "connection.stop_pending");

  transport_.stoppingReads = 0;
  host_.clearCalls();
  run(runtime_.prepare(TunnelRoutingMode::ai));
  // The host part is not repeated; the control-plane stop is re-sent with its stop key.
  EXPECT_EQ(host_.countOf("retireNativeConnection"), 0u);
  EXPECT_EQ(host_.countOf("completeNativeRetirement"), 1u);
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  const auto stops = transport_.sentTo("POST", "/stop");
  ASSERT_GE(stops.size(), 2u);
  EXPECT_EQ(stops.front().header(QStringLiteral("idempotency-key")),
            stops.back().header(QStringLiteral("idempotency-key")));
  run(runtime_.start(startRequest()));
  EXPECT_TRUE(host_.tunnelUp());
}

TEST_F(NativeConnectionRuntimeTest, FullRetirementQueueIsDrainedFirst) {
  connect();
  std::vector<nuvrel::test::FakeNativeHost::Record> queue;
  for (int i = 0; i < 32; ++i) {
    NativeConnectionIntent old = *journalIntent();
    old.operationId =
        QStringLiteral("55555555-5555-4555-8555-9999999999%1").arg(i, 2, 10, QLatin1Char('0'));
    old.generation = 1;
    queue.push_back({old.toChannel(), true, true, true});
  }
  host_.setRetirements(queue);
  run(runtime_.stopLocally(false));
  settle();
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  EXPECT_TRUE(host_.retirements().empty());
  EXPECT_EQ(host_.countOf("completeNativeRetirement"), 33u);
}

TEST_F(NativeConnectionRuntimeTest, AnotherSessionsInstallIsRetiredOnTheHostOnly) {
  connect();
  const auto old = *journalIntent();
  session_ = nativeSession(QStringLiteral("99999999-9999-4999-8999-000000000002"));
  hostAccepts(session_);
  NativeConnectionRuntime fresh{bootstrap_,  platform_, kResolver, catalogLoad(),
                                selection(), seams(),   scheduler_};
  transport_.sent.clear();
  run(fresh.prepare(TunnelRoutingMode::ai));
  run(fresh.start(startRequest()));
  EXPECT_TRUE(transport_.sentTo("POST", old.operationId + "/stop").empty());
  ASSERT_EQ(host_.retirements().size(), 1u);
  EXPECT_EQ(NativeConnectionIntent::fromChannel(host_.retirements().front().intent), old);
  EXPECT_EQ(fresh.installedNode(), kNodeA);
}

TEST_F(NativeConnectionRuntimeTest, RetireForSignOutIsBoundedAndTrueOnlyWhenNothingIsLeft) {
  EXPECT_TRUE(run(runtime_.retireForSignOut()));
  connect();
  host_.script("stopNativeConnection", Step{12s, {}, {}, false});
  auto started = scheduler_.now();
  EXPECT_FALSE(run(runtime_.retireForSignOut()));
  EXPECT_LE(scheduler_.now() - started, 5s);
  started = scheduler_.now();
  EXPECT_FALSE(run(runtime_.retireForSignOut()));
  EXPECT_LE(scheduler_.now() - started, 5s);
  EXPECT_EQ(host_.countOf("stopNativeConnection"), 1u);  // joined, not restarted
  scheduler_.advance(5s);
  EXPECT_TRUE(run(runtime_.retireForSignOut()));
  EXPECT_EQ(host_.retirements().size(), 1u);  // the queue is the drain's work
  EXPECT_TRUE(transport_.sentTo("POST", "/stop").empty());
}

TEST_F(NativeConnectionRuntimeTest, DrainRetirements) {
  connect();
  const auto own = *journalIntent();
  NativeConnectionIntent foreign = own;
  foreign.sessionId = QStringLiteral("99999999-9999-4999-8999-000000000003");
  foreign.operationId = QStringLiteral("55555555-5555-4555-8555-777777777777");
  host_.setRetirements(
      {{own.toChannel(), true, true, true}, {foreign.toChannel(), true, true, true}});

  // Not stopped within 10 s.
  transport_.stoppingReads = -1;
  EXPECT_EQ(outcomeOf(runtime_.drainRetirements(session_)), "connection.stop_pending");
  EXPECT_EQ(host_.retirements().size(), 2u);

  transport_.stoppingReads = 0;
  transport_.sent.clear();
  ConnectionSession candidate = session_;
  candidate.idToken = QStringLiteral("candidate.id.token");
  run(runtime_.drainRetirements(candidate));
  ASSERT_EQ(host_.retirements().size(), 1u);
  EXPECT_EQ(NativeConnectionIntent::fromChannel(host_.retirements().front().intent), foreign);
  const auto stops = transport_.sentTo("POST", own.operationId + "/stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops.front().header(QStringLiteral("authorization")),
            QStringLiteral("Bearer candidate.id.token"));

  // Opaque: completed on the host with no control-plane call.
  ConnectionSession opaque = opaqueSession();
  opaque.refreshToken.clear();
  host_.setRetirements({{own.toChannel(), true, true, true}});
  transport_.sent.clear();
  run(runtime_.drainRetirements(opaque));
  EXPECT_TRUE(host_.retirements().empty());
  EXPECT_TRUE(transport_.sent.empty());
}

// The service forgot the session while a connection was installed: its stop is refused with
// 401 on every try. The give-up ends instead of failing every later connect as
// "stop_pending"; the next preparation meets the refusal itself and asks for a sign-in; the
// sign-out's drain completes the queued retirement instead of keeping it (and the cleanup
// candidate holding the tokens) for ever.
TEST_F(NativeConnectionRuntimeTest, AStopRefusedAsUnauthenticatedIsNotRetriedForEver) {
  connect();
  const auto own = *journalIntent();
  transport_.sessionForgotten = true;
  run(runtime_.stopLocally(false));
  settle();
  EXPECT_FALSE(runtime_.hasOutstandingSettlement());
  EXPECT_EQ(runtime_.installedNode(), std::nullopt);
  EXPECT_FALSE(store_.entries().contains(NativeConnectionRuntime::kRecordKey));
  EXPECT_EQ(transport_.sentTo("POST", own.operationId + "/stop").size(), 1u) << "sent once";
  ASSERT_EQ(host_.retirements().size(), 1u) << "left queued for the drain of the sign-out";
  EXPECT_EQ(outcomeOf(runtime_.prepare(TunnelRoutingMode::ai)), "connection.login_required");

  transport_.sent.clear();
  run(runtime_.drainRetirements(session_));
  EXPECT_TRUE(host_.retirements().empty());
  EXPECT_EQ(transport_.sentTo("POST", own.operationId + "/stop").size(), 1u);

  // Any other refusal still keeps the entry for a later drain.
  transport_.sessionForgotten = false;
  transport_.down = true;
  host_.setRetirements({{own.toChannel(), true, true, true}});
  EXPECT_EQ(outcomeOf(runtime_.drainRetirements(session_)), "connection.stop_pending");
  EXPECT_EQ(host_.retirements().size(), 1u);
}

// A full stop, e.g. a secure sign-out's, while a disconnect's give-up has retired the install
// on the host: the host refuses to stop a retired install, which is down all the same.
TEST_F(NativeConnectionRuntimeTest, AStopOfAnInstallTheGiveUpRetiredFindsItDown) {
  connect();
  transport_.stoppingReads = -1;
  run(runtime_.stopLocally(false));
  scheduler_.runUntilIdle();
  ASSERT_TRUE(runtime_.hasOutstandingSettlement());
  ASSERT_TRUE(host_.journal()->retired);
  host_.clearCalls();
  host_.fallback("stopNativeConnection", Step{{}, Value(false), {}, false});
  const auto started = scheduler_.now();
  EXPECT_EQ(outcomeOf(runtime_.stopLocally(false)), "ok");
  EXPECT_EQ(scheduler_.now(), started) << "no retries of a stop the host must refuse";
  EXPECT_EQ(host_.countOf("stopNativeConnection"), 0u);
  transport_.stoppingReads = 0;
  settle();
}

}  // namespace
}  // namespace nuvrel::app

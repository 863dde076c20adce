// The mutation gate, the bounded waits and the one-shot disconnect-error read.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <cmath>
#include <limits>
#include <thread>

#include "host/native_runtime/native_tunnel_mutation_gate.h"
#include "host/native_runtime/native_tunnel_waits.h"
#include "host/native_runtime/tests/native_runtime_harness.h"

namespace nuvrel::host::testing {
namespace {

using Kind = NativeTunnelStartFailure::Kind;
using State = NativeTunnelWaitState;
using namespace std::chrono_literals;

// A release counts only when the lease is the one its gate currently holds. Stale leases and
// leases of another gate are ignored, so a late or misdirected release cannot free a tunnel change
// that someone else has in progress.
TEST(NativeTunnelMutationGateTest, OneLeaseAtATime) {
  NativeTunnelMutationGate gate;
  const auto first = gate.tryAcquire();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isCurrent());
  EXPECT_FALSE(gate.tryAcquire()) << "held";

  gate.release(*first);
  EXPECT_FALSE(first->isCurrent());
  const auto second = gate.tryAcquire();
  ASSERT_TRUE(second);
  // A new id per lease is what lets isCurrent() tell the first holder from the second after the
  // gate has changed hands.
  EXPECT_NE(second->id(), first->id());
  EXPECT_FALSE(first->isCurrent()) << "an old lease never becomes current again";

  gate.release(*first);  // stale
  EXPECT_TRUE(second->isCurrent());
  NativeTunnelMutationGate other;
  const auto foreign = other.tryAcquire();
  // Handing a lease to the wrong gate changes neither side: the lease held here stays current, and
  // so does the foreign one in its own gate.
  gate.release(*foreign);
  EXPECT_TRUE(second->isCurrent());
  EXPECT_TRUE(foreign->isCurrent());
  {
    // The second lease has to go first, or tryAcquire() would come back empty and the guard would
    // dereference nothing. The inner scope ends the guard's life before the gate is tried again.
    gate.release(*second);
    const auto guarded = gate.tryAcquire();
    const NativeTunnelLeaseGuard guard(gate, *guarded);
    EXPECT_FALSE(gate.tryAcquire());
  }
  EXPECT_TRUE(gate.tryAcquire()) << "the guard gave the lease back";
  // Callers that fetch the shared gate separately must reach the same object, otherwise each could
  // hold a lease at once.
  EXPECT_EQ(&NativeTunnelMutationGate::shared(), &NativeTunnelMutationGate::shared());
}

// Runs waitUntil() on the fixture's virtual clock against a list of states. The polls member both
// picks the next answer and counts the calls, so a test that starts a second counted wait resets
// it to 0 first.
class NativeTunnelWaitTest : public NativeRuntimeTest {
 protected:
  // Polls a scripted condition; the last answer repeats.
  Future<void> waitOn(
      std::vector<State> answers, double timeout = 25.0,
      NativeCurrencyTest isCurrent = [] { return true; }) {
    // The wait goes on polling after this function has returned, so the closure shares ownership
    // of the answers instead of referring to a local.
    auto script = std::make_shared<std::vector<State>>(std::move(answers));
    return waitUntil(
        timeout, systemUptimeClock(scheduler),
        [this, script] {
          // With three answers the index runs 0, 1, 2, 2 and so on. The list must not be empty:
          // size() - 1 would wrap round to a huge value and index 0 would be out of range.
          const std::size_t index = std::min(polls++, script->size() - 1);
          return (*script)[index];
        },
        std::move(isCurrent), [this] { return pollSleep(&scheduler, cancellation); }, cancellation);
  }
  // Gives nothing for a wait that succeeded and the failure kind for one that did not. Another
  // exception type is not caught here, so it fails the test instead of passing for an outcome.
  std::optional<Kind> failureOf(const Future<void>& wait) {
    try {
      run(wait);
      return std::nullopt;
    } catch (const NativeTunnelStartFailure& failure) {
      return failure.kind();
    }
  }
  std::size_t polls = 0;
};

TEST_F(NativeTunnelWaitTest, TimeoutsOutsideTheCeilingArePendingWithoutAPoll) {
  // NaN fails every ordered comparison, so a check that merely rejects values above the ceiling
  // would let it in. The ceiling itself is allowed: 25.0 polls once and succeeds, while 25.5 ends
  // before the first poll.
  for (const double timeout :
       {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 25.5}) {
    polls = 0;
    EXPECT_EQ(failureOf(waitOn({State::kReached}, timeout)), Kind::kPending) << timeout;
    EXPECT_EQ(polls, 0U) << timeout;
  }
  EXPECT_EQ(failureOf(waitOn({State::kReached}, 25.0)), std::nullopt);
  EXPECT_EQ(polls, 1U);
}

TEST_F(NativeTunnelWaitTest, ConditionSequences) {
  struct Case {
    std::vector<State> answers;
    std::optional<Kind> outcome;
    std::size_t polls;
  };
  // Idle means two things, depending on what came before. Ahead of any progress the tunnel has not
  // started yet and the wait goes on; after progress it has fallen back, which is a failure. So
  // progressing then idle fails at poll 2, while idle, idle, reached succeeds at poll 3. An
  // unusable state ends the wait at once as pending.
  const Case cases[] = {
      {{State::kProgressing, State::kProgressing, State::kIdle}, Kind::kFailed, 3},
      {{State::kProgressing, State::kIdle}, Kind::kFailed, 2},
      {{State::kIdle, State::kIdle, State::kReached}, std::nullopt, 3},
      {{State::kIdle, State::kProgressing, State::kReached}, std::nullopt, 3},
      {{State::kProgressing, State::kUnusable}, Kind::kPending, 2},
      {{State::kUnusable}, Kind::kPending, 1},
  };
  for (const Case& c : cases) {
    // Without the reset the next row would begin its script at the index where the previous row
    // stopped.
    polls = 0;
    EXPECT_EQ(failureOf(waitOn(c.answers)), c.outcome) << c.polls;
    EXPECT_EQ(polls, c.polls);
  }
}

// The 20 polls in 2.0 seconds follow from a pause of about 0.1 seconds: they fall at 0.0, 0.1 and
// so on up to 1.9, and the deadline comes before another. The tolerance of 0.11 leaves room for
// one pause of overshoot.
TEST_F(NativeTunnelWaitTest, AWaitThatStaysIdleLapsesAtItsTimeout) {
  const auto began = scheduler.now();
  EXPECT_EQ(failureOf(waitOn({State::kIdle}, 2.0)), Kind::kPending);
  EXPECT_NEAR(elapsedSeconds(began), 2.0, 0.11);
  EXPECT_EQ(polls, 20U);
}

// Currency is tested ahead of the condition, so a wait that is no longer current ends without a
// poll even though the tunnel is already up. A currency test that throws counts as pending, unless
// what it throws is a cancellation.
TEST_F(NativeTunnelWaitTest, CurrencyAndCancellation) {
  EXPECT_EQ(failureOf(waitOn({State::kReached}, 25.0, [] { return false; })), Kind::kCancelled);
  EXPECT_EQ(polls, 0U);
  EXPECT_EQ(failureOf(waitOn({State::kReached}, 25.0,
                             []() -> bool { throw FormatError(QStringLiteral("broken")); })),
            Kind::kPending);
  EXPECT_EQ(
      failureOf(waitOn({State::kReached}, 25.0, []() -> bool { throw NativeTaskCancelled(); })),
      Kind::kCancelled);

  // Cancelled during a pause: the pause throws and the wait reads it as cancelled.
  const Future<void> wait = waitOn({State::kProgressing});
  // Polls land at about 0, 100 and 200 ms, so the cancel at 250 ms falls inside the third pause.
  // The counter was not reset in this test, so a total of 3 also shows that the earlier waits
  // polled nothing.
  runFor(250ms);
  cancellation.cancel();
  EXPECT_EQ(failureOf(wait), Kind::kCancelled);
  EXPECT_EQ(polls, 3U);
}

// A tunnel whose state moves only when disable() or stop() is called or when a test sets it. By
// default disabling leaves it running and stopping changes nothing, so a test has to script how
// the tunnel comes down.
class ScriptedStopTarget final : public NativeTunnelStopTarget {
 public:
  NativeTunnelStopState stopState() const override { return state; }
  Future<bool> disable() override {
    ++disables;
    // The state moves even when disableVerifies is false. A refusal in that case therefore comes
    // from the unverified answer and not from an unknown state.
    if (stateAfterDisable) state = *stateAfterDisable;
    return Future<bool>::ready(disableVerifies);
  }
  bool stop() override {
    ++stops;
    // A stop that was not accepted leaves the state alone, as the tunnel was never asked to go
    // down.
    if (stopAsks && stateAfterStop) state = *stateAfterStop;
    return stopAsks;
  }

  NativeTunnelStopState state = NativeTunnelStopState::kUnknown;
  std::optional<NativeTunnelStopState> stateAfterDisable = NativeTunnelStopState::kRunning;
  std::optional<NativeTunnelStopState> stateAfterStop;
  bool disableVerifies = true;
  bool stopAsks = true;
  int disables = 0;
  int stops = 0;
};

class NativeStopAndWaitTest : public NativeRuntimeTest {
 protected:
  // Runs the whole stop to its end on virtual time, with a currency test that holds throughout.
  // Tests that must act halfway call stopAndWait() themselves and keep the future.
  bool stopWithin(double timeout) {
    return run(stopAndWait(
        target, [] { return true; }, timeout, systemUptimeClock(scheduler),
        [this] { return pollSleep(&scheduler, cancellation); }, cancellation));
  }
  std::shared_ptr<ScriptedStopTarget> target = std::make_shared<ScriptedStopTarget>();
};

// The range check precedes disable(), so a bad timeout leaves the profile untouched. Unlike the
// start wait, which throws a failure, this one answers false. A timeout of 30.0 is still accepted.
TEST_F(NativeStopAndWaitTest, ATimeoutAboveTheCeilingAnswersFalseWithoutDisabling) {
  EXPECT_FALSE(stopWithin(30.5));
  EXPECT_EQ(target->disables, 0);
  for (const double timeout : {0.0, std::nan("")}) EXPECT_FALSE(stopWithin(timeout));
  EXPECT_EQ(target->disables, 0);
}

// The state is read again between disable() and stop(), so a tunnel that is already down is
// reported as stopped without a needless request.
TEST_F(NativeStopAndWaitTest, ATunnelAlreadyDownAfterDisablingNeedsNoStop) {
  target->stateAfterDisable = NativeTunnelStopState::kDisconnected;
  EXPECT_TRUE(stopWithin(30.0));
  EXPECT_EQ(target->disables, 1);
  EXPECT_EQ(target->stops, 0);
}

TEST_F(NativeStopAndWaitTest, AStoppedTunnelIsConfirmedOnceDisconnected) {
  // Disconnecting is not yet an end state, so the future must still be open after a second of
  // polling. It completes once a later poll reads disconnected.
  target->stateAfterStop = NativeTunnelStopState::kDisconnecting;
  const Future<bool> stopped = stopAndWait(
      target, [] { return true; }, 30.0, systemUptimeClock(scheduler),
      [this] { return pollSleep(&scheduler, cancellation); }, cancellation);
  runFor(1s);
  EXPECT_FALSE(stopped.isReady());
  target->state = NativeTunnelStopState::kDisconnected;
  EXPECT_TRUE(run(stopped));
  EXPECT_EQ(target->stops, 1);
}

// The state stays running for the full 30 seconds, yet stop() is asked once: the polls that follow
// read the state and do not repeat the request.
TEST_F(NativeStopAndWaitTest, ARunningTunnelLapsesAtThirtySeconds) {
  const auto began = scheduler.now();
  EXPECT_FALSE(stopWithin(30.0));
  EXPECT_NEAR(elapsedSeconds(began), 30.0, 0.11);
  EXPECT_EQ(target->stops, 1);
}

// Each refusal after the first gets a fresh target, so its counters start at 0 and show how far
// the sequence went. An unverified disable or an unknown state ends it before stop(), and a lost
// currency ends it before disable().
TEST_F(NativeStopAndWaitTest, RefusalsAnswerFalse) {
  target->stopAsks = false;
  EXPECT_FALSE(stopWithin(30.0)) << "stop not asked";
  target = std::make_shared<ScriptedStopTarget>();
  target->disableVerifies = false;
  EXPECT_FALSE(stopWithin(30.0)) << "disable not verified";
  EXPECT_EQ(target->stops, 0);
  target = std::make_shared<ScriptedStopTarget>();
  target->stateAfterDisable = NativeTunnelStopState::kUnknown;
  EXPECT_FALSE(stopWithin(30.0)) << "unknown state";
  EXPECT_EQ(target->stops, 0);
  target = std::make_shared<ScriptedStopTarget>();
  EXPECT_FALSE(run(stopAndWait(
      target, [] { return false; }, 30.0, systemUptimeClock(scheduler),
      [this] { return pollSleep(&scheduler, cancellation); }, cancellation)));
  EXPECT_EQ(target->disables, 0);
}

TEST_F(NativeTunnelWaitTest, ALateDisconnectErrorAnswerIsIgnored) {
  int reads = 0;
  const auto began = scheduler.now();
  const Future<std::optional<bool>> answer = disconnectFailed(
      [this, &reads](std::function<void(bool)> complete) {
        ++reads;
        // The callback is copied into the continuation because it is called at 5 seconds, after
        // the 3 second limit has already settled the answer.
        scheduler.delay(5s).then([complete](const Future<void>&) { complete(true); });
      },
      3.0, &scheduler);
  EXPECT_EQ(run(answer), std::nullopt);
  EXPECT_NEAR(elapsedSeconds(began), 3.0, 0.001);
  // Takes the clock from 3 to 6 seconds, past the late callback, to show that it neither replaces
  // the empty answer nor starts another read.
  runFor(3s);
  EXPECT_EQ(answer.result(), std::nullopt);
  EXPECT_EQ(reads, 1);
}

// The worker calls back twice, and the first value has to win. The result must also cross to the
// main thread before continuations run, since callers touch state that belongs there.
TEST_F(NativeTunnelWaitTest, ADisconnectErrorFromAWorkerThreadArrivesOnceOnTheMainThread) {
  std::thread worker;
  const Future<std::optional<bool>> answer = disconnectFailed(
      [&worker](std::function<void(bool)> complete) {
        worker = std::thread([complete] {
          complete(true);
          complete(false);
        });
      },
      3.0, &scheduler);
  // The join relies on the reader having run inside disconnectFailed() itself, as joining a thread
  // that was never started throws. It also puts both callbacks before the first turn of the loop.
  worker.join();
  bool onMain = false;
  answer.then([&onMain](const Future<std::optional<bool>>&) {
    onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
  });
  EXPECT_EQ(run(answer), std::optional(true));
  settle();
  EXPECT_TRUE(onMain);
  runFor(4s);
  EXPECT_EQ(answer.result(), std::optional(true)) << "the time-out changes nothing";
}

// The mapping decides how a wait ends: a disconnected tunnel may still come up, so it is idle,
// while a disconnecting or invalid one ends the wait.
TEST(NativeTunnelWaitStateTest, StatusMap) {
  EXPECT_EQ(nativeTunnelWaitState(VpnStatus::kConnected), State::kReached);
  EXPECT_EQ(nativeTunnelWaitState(VpnStatus::kConnecting), State::kProgressing);
  EXPECT_EQ(nativeTunnelWaitState(VpnStatus::kReasserting), State::kProgressing);
  EXPECT_EQ(nativeTunnelWaitState(VpnStatus::kDisconnected), State::kIdle);
  EXPECT_EQ(nativeTunnelWaitState(VpnStatus::kInvalid), State::kUnusable);
  EXPECT_EQ(nativeTunnelWaitState(VpnStatus::kDisconnecting), State::kUnusable);
  // A status number without a mapping of its own counts as unusable, so the wait ends instead of
  // polling a state it cannot interpret.
  EXPECT_EQ(nativeTunnelWaitState(static_cast<VpnStatus>(9)), State::kUnusable);
}

}  // namespace
}  // namespace nuvrel::host::testing

/*
 * Runs jobs and replies across real threads and checks where each result surfaces. A job runs on
 * the queue's named worker, but its future completes on the main thread once the Qt loop turns, so
 * the tests pump that loop through the helpers instead of blocking on a future. Plain variables
 * are shared without locks because the main thread reads them after the future or the wait has
 * finished. The reply tests rely on the same hop: threads race to settle a reply, and the outcome
 * becomes visible after the loop has run.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/one_shot_reply.h"
#include "base/async/serial_work_queue.h"
#include "testing/support/future_testing.h"

namespace nuvrel {
namespace {

TEST(SerialWorkQueue, RunsJobsInOrderOnItsWorkerAndCompletesOnTheMainThread) {
  SerialWorkQueue queue(QStringLiteral("test-queue"));
  QThread* const mainThread = QThread::currentThread();
  std::vector<int> order;  // touched only by the worker until the futures are complete
  std::vector<Future<QThread*>> jobs;
  jobs.reserve(5);
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(queue.run([&order, i] {
      order.push_back(i);
      return QThread::currentThread();
    }));
  }
  QThread* completedOn = nullptr;
  // Registered before the loop has run, so the callback is still pending here. It may run after
  // runToCompletion() has returned for the last job, which is why the loop is pumped again below
  // until completedOn is set.
  jobs.back().then(
      [&completedOn](const Future<QThread*>&) { completedOn = QThread::currentThread(); });
  for (auto& job : jobs) {
    QThread* worker = test::runToCompletion(job);
    EXPECT_NE(worker, mainThread);
    EXPECT_EQ(worker->objectName(), "test-queue");
  }
  test::runQtLoopUntil([&] { return completedOn != nullptr; });
  EXPECT_EQ(completedOn, mainThread);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SerialWorkQueue, DispatchedAndWaitedJobsKeepTheOrderAndNeverWaitForThemselves) {
  SerialWorkQueue queue(QStringLiteral("waiting"));
  std::vector<int> order;  // touched only by the worker until the wait returns
  queue.dispatch([&order] { order.push_back(1); });
  // Waits behind the dispatched job, so 1 is pushed before 2. The nested call returns 3 if it runs
  // on the worker and -1 otherwise, and that value travels out through both waits into inner.
  const int inner = queue.runAndWait([&queue, &order] {
    order.push_back(2);
    // From the worker itself the wait runs inline instead of waiting for itself.
    return queue.runAndWait([&queue] { return queue.isCurrent() ? 3 : -1; });
  });
  EXPECT_EQ(inner, 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue.isCurrent());
  // The exception thrown on the worker is rethrown in the waiting caller with its type kept.
  EXPECT_THROW(queue.runAndWait([]() -> int { throw FormatError(QStringLiteral("bad")); }),
               FormatError);
}

TEST(SerialWorkQueue, ExceptionOfAJobFailsItsFuture) {
  SerialWorkQueue queue(QStringLiteral("failing"));
  Future<void> job = queue.run([] { throw FormatError(QStringLiteral("bad")); });
  EXPECT_THROW(test::runToCompletion(job), FormatError);
}

TEST(SerialWorkQueue, JobAndItsHopBackCarryTheCallersAmbientContext) {
  static const AmbientKey<int> kTag;
  SerialWorkQueue queue(QStringLiteral("context"));
  Future<int> job;
  {
    // The scope covers the call to run() and not the later wait. The job reads 7 on another
    // thread, so the context has to be captured when the job is queued.
    AmbientScope scope(kTag, 7);
    job = queue.run([] { return AmbientContext::current().get(kTag).value_or(0); });
  }
  // The outer optional says whether the callback has run, the inner one what it found. A callback
  // that sees no tag therefore leaves an engaged optional holding nullopt, which ends the wait
  // below.
  std::optional<std::optional<int>> onMain;
  job.then([&onMain](const Future<int>&) { onMain = AmbientContext::current().get(kTag); });
  EXPECT_EQ(test::runToCompletion(job), 7);
  test::runQtLoopUntil([&] { return onMain.has_value(); });
  EXPECT_EQ(*onMain, std::nullopt) << "then() runs in its own caller's context";
}

TEST(SerialWorkQueue, AJobDroppingTheLastOwnerLetsTheWorkerFinishTheQueue) {
  auto queue = std::make_shared<SerialWorkQueue>(QStringLiteral("self-owned"));
  std::atomic<bool> released{false};
  // Spins until the main thread has given up its reference. Without this hold the job could finish
  // first, and the queue would then die on the main thread instead.
  Future<void> first = queue->run([owner = queue, &released] {
    while (!released.load()) std::this_thread::yield();
  });
  // Has to be queued before the reset, which leaves the pointer null. It must still run although
  // the owner is gone by then.
  Future<int> second = queue->run([] { return 2; });
  queue.reset();  // the first job now holds the last reference; it dies on the worker
  released = true;
  test::runToCompletion(first);
  EXPECT_EQ(test::runToCompletion(second), 2);
  test::drainMainLoop();
}

TEST(OneShotReply, RacingDeliveriesFromTwoThreadsDeliverExactlyOnce) {
  // Which racer wins depends on scheduling, so many rounds give both outcomes a chance.
  for (int round = 0; round < 200; ++round) {
    OneShotReply<int> reply;
    std::atomic<int> wins{0};
    std::atomic<int> winner{0};
    std::atomic<bool> go{false};
    auto racer = [&](int id) {
      while (!go.load()) std::this_thread::yield();
      // Racer 1 delivers the value 1 and racer 2 delivers a failure. Each call returns true if its
      // own outcome was taken, so wins must end at 1.
      if (id == 2 ? reply.fail(TimeoutError()) : reply.deliver(id)) {
        ++wins;
        winner = id;
      }
    };
    std::thread first(racer, 1);
    std::thread second(racer, 2);
    go = true;
    first.join();
    second.join();
    ASSERT_EQ(wins.load(), 1);
    ASSERT_TRUE(reply.isDelivered());
    EXPECT_FALSE(reply.future().isReady());  // reaches the future only via the main loop
    // The future must carry the outcome of the racer that was told it had won.
    if (winner == 1) {
      ASSERT_EQ(test::runToCompletion(reply.future()), 1);
    } else {
      ASSERT_THROW(test::runToCompletion(reply.future()), TimeoutError);
    }
  }
}

TEST(OneShotReply, DroppedUndeliveredReplyFailsAsAbandonedOnTheMainThread) {
  OneShotReply<int> reply;
  // Taken before the reply is moved into the thread's lambda, since the moved-from reply is not
  // used again.
  Future<int> future = reply.future();
  std::thread([last = std::move(reply)] {}).join();  // the last copy dies on the worker
  EXPECT_THROW(test::runToCompletion(future), StateError);
}

}  // namespace
}  // namespace nuvrel

/*
 * Drives the Qt loop or a manual scheduler until a condition holds, bounded by real or virtual
 * time. The functions in detail report a timeout as false and leave the failure to their callers,
 * while the public wait calls failPending() itself. drainMainLoop() instead waits for marker tasks
 * to pass through the main executor.
 */
#include "testing/support/future_testing.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace nuvrel::test::detail {

bool runQtLoopUntil(const std::function<void(std::function<void()>)>& arm,
                    const std::function<bool()>& ready, std::chrono::milliseconds watchdog) {
  if (ready()) return true;
  QEventLoop loop;
  // The wake-up may outlive this call (the future completes after the watchdog fired).
  auto target = std::make_shared<QPointer<QEventLoop>>(&loop);
  arm([target] {
    if (!target->isNull()) (*target)->quit();
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // One quit ends one exec(), so the loop below re-enters after a wake-up that came too early,
  // until the timer is inactive.
  timer.start(watchdog);
  while (!ready() && timer.isActive()) loop.exec();
  return ready();
}

bool runManualUntil(ManualScheduler& scheduler, const std::function<bool()>& ready,
                    std::chrono::milliseconds budget) {
  const auto deadline = scheduler.now() + budget;
  scheduler.runUntilIdle();
  while (!ready()) {
    const auto due = scheduler.nextTimerDue();
    // The deadline is inclusive: with a budget of 100 ms, a timer due at 100 runs and one due at
    // 101 ends the wait.
    if (!due || *due > deadline) return false;
    scheduler.advanceToNextTimer();
  }
  return true;
}

void failPending(const std::string& message) {
  ADD_FAILURE() << message;
  throw FutureStillPending(message);
}

}  // namespace nuvrel::test::detail

namespace nuvrel::test {

void runQtLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds watchdog) {
  if (condition()) return;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(watchdog);
  while (!condition()) {
    if (!timer.isActive()) {
      detail::failPending("condition still false after " + std::to_string(watchdog.count()) +
                          " ms on the Qt loop");
    }
    loop.processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void drainMainLoop(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    bool reached = false;
    Executor::main().enqueue([&reached] { reached = true; });
    while (!reached) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

}  // namespace nuvrel::test

#include "base/async/scheduler.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace nuvrel {

Scheduler& Scheduler::defaultScheduler() {
  // Never destroyed: its timer objects must not outlive the application's teardown order.
  static auto* const scheduler = new QtScheduler;
  return *scheduler;
}

QtScheduler::QtScheduler() : timers_(new QObject) {}

QtScheduler::~QtScheduler() { delete timers_; }

void QtScheduler::enqueue(std::function<void()> task) { Executor::main().enqueue(std::move(task)); }

Future<void> QtScheduler::delay(std::chrono::milliseconds duration) {
  return cancellableDelay(duration).elapsed();
}

CancellableDelay QtScheduler::cancellableDelay(std::chrono::milliseconds duration) {
  Completer<void> completer;
  Future<void> future = completer.future();
  const auto ms = std::max<std::chrono::milliseconds::rep>(duration.count(), 0);
  // A child of the scheduler's object: destroying the scheduler destroys the timer and with
  // it the completer, at once.
  auto* timer = new QTimer(timers_);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, completer] {
    completer.complete();
    timer->deleteLater();
  });
  timer->start(std::chrono::milliseconds(ms));
  // Deleting the timer drops its completer with it: the future fails as abandoned.
  return CancellableDelay(future, [timer = QPointer<QTimer>(timer)] { delete timer.data(); });
}

Scheduler::Clock::time_point QtScheduler::now() const { return Clock::now(); }

}  // namespace nuvrel

#include "base/async/executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <deque>
#include <mutex>

namespace nuvrel {
namespace {

thread_local Executor* tCurrentExecutor = nullptr;

class MainLoopExecutor;

// Lives in the application's thread as its child, so it goes away with the application and
// takes the tasks still waiting for it along.
class LoopContext final : public QObject {
 public:
  static constexpr QEvent::Type kRunTask = QEvent::User;

  explicit LoopContext(MainLoopExecutor& executor) : executor_(executor) {}
  ~LoopContext() override;

 protected:
  // Only our own run events reach here; Qt dispatches them without our code touching the
  // event, so the first shared access of the main thread is under the executor's lock.
  void customEvent(QEvent* event) override;

 private:
  MainLoopExecutor& executor_;
};

// Tasks wait in a queue of our own and each posted event runs the oldest one. The hand-over
// between threads then goes through our own lock, which race detectors see, instead of
// relying on Qt's event queue alone.
class MainLoopExecutor final : public Executor {
 public:
  void enqueue(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    QObject* target = contextLocked();
    if (target == nullptr) return;  // No loop any more: the task is dropped unrun.
    tasks_.push_back(std::move(task));
    // Posting only queues the event, and under the lock the context cannot go away meanwhile.
    QCoreApplication::postEvent(target, new QEvent(LoopContext::kRunTask));
  }

  // The application is going away: what it has not run is dropped, also tasks that dropping
  // others queues meanwhile.
  void dropPending(const QObject* context) {
    for (;;) {
      std::deque<std::function<void()>> dropped;
      {
        std::lock_guard lock(mutex_);
        if (context_ == context) context_ = nullptr;
        if (tasks_.empty()) return;
        dropped.swap(tasks_);
      }
    }
  }

  void runOne() {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }

 private:
  QObject* contextLocked() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    if (context_ == nullptr) {
      // Created here and handed to the application's thread, whatever thread asks first.
      auto* object = new LoopContext(*this);
      object->moveToThread(app->thread());
      object->setParent(app);
      context_ = object;
    }
    return context_;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  // Cleared by the context's destructor under the lock, so never read dangling.
  QObject* context_ = nullptr;
};

LoopContext::~LoopContext() { executor_.dropPending(this); }

void LoopContext::customEvent(QEvent*) { executor_.runOne(); }

}  // namespace

void Executor::post(std::function<void()> fn) {
  enqueue(detail::bindContext(*this, std::move(fn)));
}

Executor& Executor::current() { return tCurrentExecutor != nullptr ? *tCurrentExecutor : main(); }

Executor& Executor::main() {
  // Never destroyed: futures failing during static destruction may still reach it.
  static auto* const executor = new MainLoopExecutor;
  return *executor;
}

ExecutorScope::ExecutorScope(Executor& executor)
    : previous_(std::exchange(tCurrentExecutor, &executor)) {}

ExecutorScope::~ExecutorScope() { tCurrentExecutor = previous_; }

void hopToMain(std::function<void()> fn) { Executor::main().post(std::move(fn)); }

namespace detail {

std::function<void()> bindContext(Executor& executor, std::function<void()> fn) {
  return [context = AmbientContext::current(), executor = &executor, fn = std::move(fn)] {
    ExecutorScope executorScope(*executor);
    AmbientScope contextScope(context);
    fn();
  };
}

}  // namespace detail
}  // namespace nuvrel

#include "base/async/executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <mutex>

namespace nuvrel {
namespace {

thread_local Executor* tCurrentExecutor = nullptr;

// Posts tasks as queued calls on a context object living in the application's thread.
class MainLoopExecutor final : public Executor {
 public:
  void enqueue(std::function<void()> task) override {
    QObject* target = context();
    if (target == nullptr) return;  // No loop any more: the task is dropped unrun.
    QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
  }

 private:
  QObject* context() {
    std::lock_guard lock(mutex_);
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    if (context_.isNull() || context_->parent() != app) {
      // A child of the application, so it goes away with it (and is recreated for the next).
      auto* object = new QObject;
      object->moveToThread(app->thread());
      object->setParent(app);
      context_ = object;
    }
    return context_.data();
  }

  std::mutex mutex_;
  QPointer<QObject> context_;
};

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

bool isMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void hopToMain(std::function<void()> fn) { Executor::main().post(std::move(fn)); }

void runOnMain(std::function<void()> fn) {
  if (isMainThread()) {
    fn();
  } else {
    hopToMain(std::move(fn));
  }
}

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

#pragma once

#include <functional>

#include "base/async/ambient_context.h"

namespace nuvrel {

// Where resumptions and callbacks run. The default is the Qt main loop; a ManualScheduler
// is an executor too, so tests on virtual time drain every resumption themselves.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `task` later, from this executor's loop, exactly as given (no context is attached).
  // Thread-safe. A task that can no longer run (the loop is gone) is destroyed unrun.
  virtual void enqueue(std::function<void()> task) = 0;

  // Runs `fn` later with the caller's ambient context, and with this executor current.
  void post(std::function<void()> fn);

  // The executor of the running code: the one installed by ExecutorScope or by the task
  // being run, otherwise the main one.
  static Executor& current();

  // The Qt main loop (the thread that owns QCoreApplication).
  static Executor& main();
};

// Makes `executor` current on this thread for the extent of the scope.
class ExecutorScope {
 public:
  explicit ExecutorScope(Executor& executor);
  ~ExecutorScope();
  ExecutorScope(const ExecutorScope&) = delete;
  ExecutorScope& operator=(const ExecutorScope&) = delete;

 private:
  Executor* previous_;
};

// Runs `fn` on the main loop later, from any thread, with the caller's ambient context.
void hopToMain(std::function<void()> fn);

namespace detail {

// Wraps `fn` so that it runs with the ambient context current at this call and with
// `executor` installed as current.
std::function<void()> bindContext(Executor& executor, std::function<void()> fn);

}  // namespace detail
}  // namespace nuvrel

#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/failure.h"

namespace nuvrel {

namespace detail {

// Runs `expire` once `budget` runs out; the returned function calls the timer off first, so
// that a finished piece of work leaves nothing armed to wake the process later.
std::function<void()> armTimeout(Scheduler& scheduler, std::chrono::milliseconds budget,
                                 std::function<void()> expire);

}  // namespace detail

// The waiter gets `work`'s result, or TimeoutError once `budget` runs out. The work itself
// goes on; its late result is simply not delivered to this waiter.
template <class T>
Future<T> withTimeout(Scheduler& scheduler, Future<T> work, std::chrono::milliseconds budget,
                      TimeoutError error = TimeoutError()) {
  if (work.isReady()) return work;
  Completer<T> completer;
  Future<T> result = completer.future();
  const std::function<void()> callOff =
      detail::armTimeout(scheduler, budget, [completer, error] { completer.fail(error); });
  work.then([completer, callOff](const Future<T>& done) {
    if (done.hasFailure()) {
      completer.fail(done.failure());
    } else if constexpr (std::is_void_v<T>) {
      completer.complete();
    } else {
      completer.complete(done.result());
    }
    callOff();
  });
  return result;
}

}  // namespace nuvrel

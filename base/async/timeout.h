#pragma once

#include <chrono>
#include <exception>

#include "base/async/future.h"
#include "base/async/scheduler.h"
#include "base/failure.h"

namespace nuvrel {

// The waiter gets `work`'s result, or TimeoutError once `budget` runs out. The work itself
// goes on; its late result is simply not delivered to this waiter.
template <class T>
Future<T> withTimeout(Scheduler& scheduler, Future<T> work, std::chrono::milliseconds budget,
                      TimeoutError error = TimeoutError()) {
  if (work.isReady()) return work;
  Completer<T> completer;
  Future<T> result = completer.future();
  work.then([completer](const Future<T>& done) {
    if (done.hasFailure()) {
      completer.fail(done.failure());
    } else if constexpr (std::is_void_v<T>) {
      completer.complete();
    } else {
      completer.complete(done.result());
    }
  });
  scheduler.delay(budget).then([completer, error](const Future<void>&) { completer.fail(error); });
  return result;
}

}  // namespace nuvrel

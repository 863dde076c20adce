#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/future.h"

namespace nuvrel {

// Concurrent callers share one pending result: run() starts the operation only when none is
// pending, and otherwise returns the pending future. Once it completes, the next run()
// starts anew.
template <class T>
class SingleFlight {
 public:
  template <class F>
  requires std::is_same_v<std::invoke_result_t<F&>, Future<T>> Future<T> run(F&& start) {
    if (pending_ && !pending_->isReady()) return *pending_;
    pending_.reset();
    Future<T> future = std::forward<F>(start)();
    if (!future.isReady()) pending_ = future;
    return future;
  }

  bool isRunning() const { return pending_ && !pending_->isReady(); }

 private:
  std::optional<Future<T>> pending_;
};

}  // namespace nuvrel

#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "base/async/future.h"

namespace nuvrel {

// Runs asynchronous operations one at a time, in call order: each starts once the previous
// one has finished, whether it succeeded or failed. Every caller gets its own operation's
// future. An operation that throws before returning its future fails only that future.
class SerialChain {
 public:
  template <class F>
  requires IsFuture<std::invoke_result_t<F&>>::value std::invoke_result_t<F&> run(F operation) {
    using R = typename std::invoke_result_t<F&>::value_type;
    Future<R> result = runAfter<R>(tail_, std::function<Future<R>()>(std::move(operation)));
    tail_ = settle(result);
    return result;
  }

  // True while an operation is running or waiting.
  bool isBusy() const { return !tail_.isReady(); }

 private:
  template <class R>
  static Future<R> runAfter(Future<void> previous, std::function<Future<R>()> operation) {
    co_await settle(std::move(previous));
    if constexpr (std::is_void_v<R>) {
      co_await operation();
      co_return;
    } else {
      co_return co_await operation();
    }
  }

  // Completes with the given future, whatever its outcome.
  template <class R>
  static Future<void> settle(Future<R> future) {
    if (future.isReady()) co_return;
    try {
      co_await future;
    } catch (...) {
    }
  }

  Future<void> tail_ = Future<void>::ready();
};

}  // namespace nuvrel

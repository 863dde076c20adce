#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/executor.h"
#include "base/async/future.h"

namespace nuvrel {

// A reply that several parties race to deliver (the answer, a time-out, a cancellation),
// possibly from different threads: the first delivery wins, the rest are ignored and
// return false. The winning result reaches the future on the main thread. Create it on the
// main thread; copies share one reply and may be handed to any thread.
template <class T>
class OneShotReply {
 public:
  OneShotReply() : core_(std::make_shared<Core>()) {}

  Future<T> future() const { return core_->future; }

  template <class U = T>
  requires(!std::is_void_v<T> && std::constructible_from<T, U&&>) bool deliver(U&& value) const {
    std::optional<Completer<T>> completer = core_->take();
    if (!completer) return false;
    hopToMain([completer = std::move(*completer), value = T(std::forward<U>(value))] {
      completer.complete(value);
    });
    return true;
  }

  bool deliver() const requires std::is_void_v<T> {
    std::optional<Completer<T>> completer = core_->take();
    if (!completer) return false;
    hopToMain([completer = std::move(*completer)] { completer.complete(); });
    return true;
  }

  bool fail(std::exception_ptr failure) const {
    std::optional<Completer<T>> completer = core_->take();
    if (!completer) return false;
    hopToMain([completer = std::move(*completer), failure] { completer.fail(failure); });
    return true;
  }

  template <class E>
  requires std::derived_from<E, std::exception>
  bool fail(E error) const { return fail(std::make_exception_ptr(std::move(error))); }

  bool isDelivered() const {
    std::lock_guard lock(core_->mutex);
    return !core_->completer.has_value();
  }

 private:
  struct Core {
    Core() : completer(Completer<T>()), future(completer->future()) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // Never delivered: the abandonment still reaches the future on the main thread.
    ~Core() {
      if (completer) hopToMain([completer = std::move(*completer)] {});
    }

    std::optional<Completer<T>> take() {
      std::lock_guard lock(mutex);
      std::optional<Completer<T>> taken = std::move(completer);
      completer.reset();
      return taken;
    }

    std::mutex mutex;
    std::optional<Completer<T>> completer;
    Future<T> future;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace nuvrel

#pragma once

#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/ambient_context.h"
#include "base/async/executor.h"
#include "base/failure.h"

namespace nuvrel {

template <class T>
class Future;
template <class T>
class Completer;

// The failure a Future gets when the work meant to complete it is dropped without doing so
// (a Completer abandoned, a suspended coroutine destroyed with its executor).
StateError abandonedError();

namespace detail {

// Owns a suspended coroutine frame until it is resumed. A frame that is never resumed (its
// executor shut down) is destroyed here so that its locals are released.
class SuspendedFrame {
 public:
  explicit SuspendedFrame(std::coroutine_handle<> handle) : handle_(handle) {}
  SuspendedFrame(const SuspendedFrame&) = delete;
  SuspendedFrame& operator=(const SuspendedFrame&) = delete;
  ~SuspendedFrame() {
    if (handle_) handle_.destroy();
  }
  void resume() { std::exchange(handle_, {}).resume(); }

 private:
  std::coroutine_handle<> handle_;
};

// The part of a future's shared state that does not depend on the value type. Used on one
// thread: the one whose loop runs its awaiters (cross-thread delivery hops there first).
class StateBase {
 public:
  StateBase() = default;
  StateBase(const StateBase&) = delete;
  StateBase& operator=(const StateBase&) = delete;

  bool isReady() const noexcept { return ready_; }
  bool hasFailure() const noexcept { return ready_ && failure_ != nullptr; }
  const std::exception_ptr& failure() const noexcept { return failure_; }

  // `task` (already bound to its context) goes to `executor` once the state is complete;
  // at once when it is complete already. Never runs inline.
  void addWaiter(Executor& executor, std::function<void()> task);

  bool fail(std::exception_ptr failure);

 protected:
  ~StateBase() = default;
  void markReady();
  void rethrowIfFailed() const;
  void throwIfPending() const;

  std::exception_ptr failure_;

 private:
  struct Waiter {
    Executor* executor;
    std::function<void()> task;
  };
  bool ready_ = false;
  std::vector<Waiter> waiters_;
};

template <class T>
class State final : public StateBase {
 public:
  template <class U>
  bool complete(U&& value) {
    if (isReady()) return false;
    value_.emplace(std::forward<U>(value));
    markReady();
    return true;
  }

  const T& result() const {
    throwIfPending();
    rethrowIfFailed();
    return *value_;
  }

 private:
  std::optional<T> value_;
};

template <>
class State<void> final : public StateBase {
 public:
  bool complete() {
    if (isReady()) return false;
    markReady();
    return true;
  }

  void result() const {
    throwIfPending();
    rethrowIfFailed();
  }
};

template <class T>
struct ValueCallback {
  using type = std::function<void(const T&)>;
};
template <>
struct ValueCallback<void> {
  using type = std::function<void()>;
};

// Remembers the context current when the coroutine was called. Only the first suspension
// needs it: later ones return into a resumption, which restores its own context afterwards.
class ContextRestoringPromise {
 public:
  void restoreCallerContext() { AmbientContext::exchangeCurrent(caller_); }

 private:
  AmbientContext caller_ = AmbientContext::current();
};

template <class T>
class Awaiter {
 public:
  explicit Awaiter(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}

  // An already-complete future continues at once: there is no completing call to be inside.
  bool await_ready() const noexcept { return state_->isReady(); }

  // The resumption gets the context current now, at the suspension. Suspending one of our own
  // coroutines also hands its caller back the context it had when it called: a scope opened
  // in the body must not leak into the caller's code after the call returns.
  template <class P>
  void await_suspend(std::coroutine_handle<P> handle) {
    auto frame = std::make_shared<SuspendedFrame>(handle);
    Executor& executor = Executor::current();
    state_->addWaiter(executor, bindContext(executor, [frame] { frame->resume(); }));
    if constexpr (std::is_base_of_v<ContextRestoringPromise, P>) {
      handle.promise().restoreCallerContext();
    }
  }

  decltype(auto) await_resume() const {
    if constexpr (std::is_void_v<T>) {
      state_->result();
    } else {
      return T(state_->result());
    }
  }

 private:
  std::shared_ptr<State<T>> state_;
};

template <class T>
class PromiseBase : public ContextRestoringPromise {
 public:
  PromiseBase() : state_(std::make_shared<State<T>>()) {}
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;

  // A frame destroyed before it finished (its executor went away) fails its future.
  ~PromiseBase() {
    if (!state_->isReady()) state_->fail(std::make_exception_ptr(abandonedError()));
  }

  Future<T> get_return_object();
  // Eager: the body runs synchronously up to its first suspension.
  std::suspend_never initial_suspend() noexcept { return {}; }
  // The frame frees itself once the body is done; the result lives in the shared state.
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { state_->fail(std::current_exception()); }

 protected:
  std::shared_ptr<State<T>> state_;
};

template <class T>
class Promise final : public PromiseBase<T> {
 public:
  template <class U = T>
  void return_value(U&& value) {
    this->state_->complete(T(std::forward<U>(value)));
  }
};

template <>
class Promise<void> final : public PromiseBase<void> {
 public:
  void return_void() { state_->complete(); }
};

}  // namespace detail

// The result of an asynchronous operation, and the return type of every coroutine. A
// copyable handle to one shared result: any number of awaiters (co_await, then()) each get
// the value or have the failure rethrown. Awaiters resume from their executor's loop, never
// inside the call that completed the future. Dropping every handle does not stop the work:
// a coroutine runs to completion and frees its frame itself.
//
// Awaiting a future that is already complete continues immediately.
template <class T>
class Future {
 public:
  static_assert(!std::is_reference_v<T>, "Future<T&> is not supported");
  using promise_type = detail::Promise<T>;
  using value_type = T;
  using ValueCallback = typename detail::ValueCallback<T>::type;
  using FailureCallback = std::function<void(std::exception_ptr)>;

  // An invalid handle (isValid() is false); anything else on it throws StateError.
  Future() = default;

  template <class U = T>
  requires(!std::is_void_v<T> && std::constructible_from<T, U&&>) static Future ready(U&& value) {
    auto state = std::make_shared<detail::State<T>>();
    state->complete(T(std::forward<U>(value)));
    return Future(std::move(state));
  }

  static Future ready() requires std::is_void_v<T> {
    auto state = std::make_shared<detail::State<T>>();
    state->complete();
    return Future(std::move(state));
  }

  static Future failed(std::exception_ptr failure) {
    auto state = std::make_shared<detail::State<T>>();
    state->fail(std::move(failure));
    return Future(std::move(state));
  }

  template <class E>
  requires std::derived_from<E, std::exception>
  static Future failed(E error) { return failed(std::make_exception_ptr(std::move(error))); }

  bool isValid() const noexcept { return state_ != nullptr; }
  bool isReady() const { return state().isReady(); }
  bool hasFailure() const { return state().hasFailure(); }
  // The stored failure of a ready future; null when it succeeded or is pending.
  std::exception_ptr failure() const { return state().failure(); }

  // The value of a ready future (a reference into the shared state, or void); rethrows its
  // failure; throws StateError while it is pending.
  decltype(auto) result() const { return state().result(); }
  decltype(auto) get() const { return state().result(); }

  // Calls `callback` with this (ready) future once it is complete, from the loop of the
  // caller's executor and with the caller's ambient context; also when it is already ready.
  void then(std::function<void(const Future&)> callback) const {
    Executor& executor = Executor::current();
    state().addWaiter(executor,
                      detail::bindContext(executor, [self = *this, callback] { callback(self); }));
  }

  // Same, split into success and failure.
  void then(ValueCallback onValue, FailureCallback onFailure) const {
    then([onValue = std::move(onValue), onFailure = std::move(onFailure)](const Future& f) {
      if (f.hasFailure()) {
        if (onFailure) onFailure(f.failure());
      } else if (onValue) {
        if constexpr (std::is_void_v<T>) {
          onValue();
        } else {
          onValue(f.result());
        }
      }
    });
  }

  detail::Awaiter<T> operator co_await() const { return detail::Awaiter<T>(statePtr()); }

  // True when both handles share one result.
  friend bool operator==(const Future& a, const Future& b) { return a.state_ == b.state_; }

 private:
  friend class detail::PromiseBase<T>;
  friend class Completer<T>;

  explicit Future(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  const std::shared_ptr<detail::State<T>>& statePtr() const {
    if (!state_) throw StateError(QStringLiteral("invalid future"));
    return state_;
  }
  detail::State<T>& state() const { return *statePtr(); }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
struct IsFuture : std::false_type {};
template <class T>
struct IsFuture<Future<T>> : std::true_type {};

template <class T>
Future<T> detail::PromiseBase<T>::get_return_object() {
  return Future<T>(state_);
}

// Completes a Future by hand (a reply that arrives later, a platform callback). Copies share
// one future. When the last copy goes away without completing, the future fails with
// abandonedError() rather than stay pending forever. Use it on the thread of the future's
// awaiters; deliveries from other threads go through OneShotReply or hopToMain.
template <class T>
class Completer {
 public:
  Completer() : core_(std::make_shared<Core>()) {}

  Future<T> future() const { return Future<T>(core_->state); }

  // Each returns false (and changes nothing) when the future is complete already.
  template <class U = T>
  requires(!std::is_void_v<T> && std::constructible_from<T, U&&>) bool complete(U&& value) const {
    return core_->state->complete(T(std::forward<U>(value)));
  }

  bool complete() const requires std::is_void_v<T> { return core_->state->complete(); }

  bool fail(std::exception_ptr failure) const { return core_->state->fail(std::move(failure)); }

  template <class E>
  requires std::derived_from<E, std::exception>
  bool fail(E error) const { return fail(std::make_exception_ptr(std::move(error))); }

  bool isCompleted() const { return core_->state->isReady(); }

 private:
  struct Core {
    Core() : state(std::make_shared<detail::State<T>>()) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
      if (!state->isReady()) state->fail(std::make_exception_ptr(abandonedError()));
    }
    std::shared_ptr<detail::State<T>> state;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace nuvrel

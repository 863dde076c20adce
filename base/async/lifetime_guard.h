#pragma once

#include <coroutine>
#include <memory>
#include <utility>

#include "base/async/future.h"
#include "base/failure.h"

namespace nuvrel {

// Thrown into a coroutine whose owner went away while it was suspended.
class OwnerGoneError : public StateError {
 public:
  OwnerGoneError() : StateError(QStringLiteral("owner gone"), "state.owner_gone") {}
};

// A weak view of a LifetimeGuard, cheap to copy into coroutines.
class LifetimeToken {
 public:
  LifetimeToken() = default;

  bool isAlive() const noexcept { return !alive_.expired(); }
  // Throws OwnerGoneError once the owner is gone.
  void check() const {
    if (!isAlive()) throw OwnerGoneError();
  }

  // co_await token.guard(future): awaits the future, then throws OwnerGoneError instead of
  // returning when the owner went away meanwhile (checked before the result is looked at).
  template <class T>
  auto guard(Future<T> future) const;

 private:
  friend class LifetimeGuard;
  explicit LifetimeToken(std::weak_ptr<const bool> alive) : alive_(std::move(alive)) {}

  std::weak_ptr<const bool> alive_;
};

namespace detail {

template <class T>
struct GuardedAwaiter {
  Awaiter<T> inner;
  LifetimeToken token;
  bool await_ready() const noexcept { return inner.await_ready(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> handle) {
    inner.await_suspend(handle);
  }
  decltype(auto) await_resume() const {
    token.check();
    return inner.await_resume();
  }
};

}  // namespace detail

template <class T>
auto LifetimeToken::guard(Future<T> future) const {
  return detail::GuardedAwaiter<T>{future.operator co_await(), *this};
}

// Held by an object whose coroutines capture `this`: they take token() before suspending and
// give up (OwnerGoneError) once the owner is destroyed. Declare it as the owner's LAST member
// so it is the first to go. Main-thread use.
class LifetimeGuard {
 public:
  LifetimeGuard() : alive_(std::make_shared<const bool>(true)) {}
  LifetimeGuard(const LifetimeGuard&) = delete;
  LifetimeGuard& operator=(const LifetimeGuard&) = delete;

  LifetimeToken token() const { return LifetimeToken(alive_); }
  // Ends the owner's lifetime early (e.g. at the start of a teardown).
  void invalidate() { alive_.reset(); }

 private:
  std::shared_ptr<const bool> alive_;
};

}  // namespace nuvrel

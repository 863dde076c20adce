/*
 * Completion logic behind futures: a state becomes ready once, with a value or a failure, and
 * hands its waiting tasks to their executors.
 */
#include "base/async/future.h"

namespace nuvrel {

StateError abandonedError() { return StateError(QStringLiteral("abandoned"), "state.abandoned"); }

namespace detail {

void StateBase::addWaiter(Executor& executor, std::function<void()> task) {
  if (ready_) {
    executor.enqueue(std::move(task));
  } else {
    waiters_.push_back(Waiter{&executor, std::move(task)});
  }
}

bool StateBase::fail(std::exception_ptr failure) {
  if (ready_) return false;
  // A null failure is replaced, because rethrowIfFailed() would take it for success.
  failure_ = failure ? std::move(failure) : std::make_exception_ptr(abandonedError());
  markReady();
  return true;
}

void StateBase::markReady() {
  // Set before the hand-over, so a waiter added meanwhile goes straight to its executor instead of
  // into a list already emptied.
  ready_ = true;
  // Each awaiter is scheduled, not run: the completing call returns before any of them.
  std::vector<Waiter> waiters = std::move(waiters_);
  waiters_.clear();
  for (Waiter& waiter : waiters) waiter.executor->enqueue(std::move(waiter.task));
}

void StateBase::rethrowIfFailed() const {
  if (failure_) std::rethrow_exception(failure_);
}

void StateBase::throwIfPending() const {
  if (!ready_) throw StateError(QStringLiteral("future is not ready"), "state.pending");
}

}  // namespace detail
}  // namespace nuvrel

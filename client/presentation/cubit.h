#pragma once

#include <concepts>
#include <functional>
#include <utility>

#include "base/async/broadcast_stream.h"
#include "base/async/subscription.h"

namespace nuvrel::app {

// A state holder: the current state and the stream of later states. Subclasses publish with
// emit(); a state equal to the current one is skipped (states without == are always
// published), and nothing is published after close().
template <class State>
class Cubit {
 public:
  using StateCallback = std::function<void(const State&)>;

  explicit Cubit(State initial) : state_(std::move(initial)) {}
  virtual ~Cubit() = default;
  Cubit(const Cubit&) = delete;
  Cubit& operator=(const Cubit&) = delete;

  const State& state() const noexcept { return state_; }

  // Later states, synchronously as they are emitted; onDone once when the holder closes
  // (at once for a holder that is closed already).
  [[nodiscard]] Subscription stream(StateCallback onState, std::function<void()> onDone = {}) {
    return stream_.subscribe(std::move(onState), std::move(onDone));
  }

  bool isClosed() const noexcept { return stream_.isClosed(); }

  virtual void close() { stream_.close(); }

 protected:
  void emit(State next) {
    if (isClosed()) return;
    if constexpr (std::equality_comparable<State>) {
      if (next == state_) return;
    }
    state_ = std::move(next);
    stream_.emit(state_);
  }

 private:
  State state_;
  BroadcastStream<State> stream_;
};

}  // namespace nuvrel::app

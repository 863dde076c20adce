#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/async/broadcast_stream.h"
#include "base/async/subscription.h"

namespace nuvrel::app {

// The diagnostics state holder's one state. Its values are fixed at construction, so every
// instance equals every other.
class DiagnosticsState {
 public:
  DiagnosticsState() = default;

  bool busy() const noexcept { return busy_; }
  const QString& message() const noexcept { return message_; }
  const QString& failureCode() const noexcept { return failureCode_; }
  const QStringList& events() const noexcept { return events_; }

  friend bool operator==(const DiagnosticsState&, const DiagnosticsState&) { return true; }

 private:
  bool busy_ = false;
  QString message_{};
  QString failureCode_{};
  QStringList events_{};
};

inline std::size_t qHash(const DiagnosticsState& state, std::size_t seed = 0) {
  return qHashMulti(seed, state.busy(), state.message(), state.failureCode(), state.events());
}

// The diagnostics state holder that the composition root provides to the view tree. It has
// no operation that changes its state, so its stream only ever ends.
class DiagnosticsCubit {
 public:
  using StateCallback = std::function<void(const DiagnosticsState&)>;

  DiagnosticsCubit() = default;
  DiagnosticsCubit(const DiagnosticsCubit&) = delete;
  DiagnosticsCubit& operator=(const DiagnosticsCubit&) = delete;

  const DiagnosticsState& state() const noexcept { return state_; }

  // Later states (none); onDone once when the holder closes.
  [[nodiscard]] Subscription stream(StateCallback onState, std::function<void()> onDone = {}) {
    return stream_.subscribe(std::move(onState), std::move(onDone));
  }

  bool isClosed() const noexcept { return stream_.isClosed(); }
  void close() { stream_.close(); }

 private:
  const DiagnosticsState state_{};
  BroadcastStream<DiagnosticsState> stream_;
};

}  // namespace nuvrel::app

#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/future.h"
#include "base/async/lifetime_guard.h"
#include "base/value.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// Carries the menu-bar presentation that the surface computes to the host over
// "com.nuvrel.client/lifecycle", numbered by session, epoch and revision, and answers the
// host's "statusBarAction" only for the presentation that is current.
class StatusBarPresentationBridge {
 public:
  // Performs one action; true when it was performed.
  using Act = std::function<Future<bool>(QString action, std::optional<QString> value)>;
  // Makes the surface compute its presentation and call publish().
  using Republish = std::function<void()>;

  // Installs the action handler on `channel`, replacing an earlier one.
  StatusBarPresentationBridge(MethodChannel channel, Act act, Republish republish);
  ~StatusBarPresentationBridge();
  StatusBarPresentationBridge(const StatusBarPresentationBridge&) = delete;
  StatusBarPresentationBridge& operator=(const StatusBarPresentationBridge&) = delete;

  // The send chain after this publish; a presentation equal to the last one in the same
  // scope is not sent again.
  Future<void> publish(const ValueMap& presentation, const Value& scope);
  // Removes the handler, lets the sends finish and ends the presentation on the host.
  Future<void> close();

  const QString& session() const noexcept { return state_->session; }
  std::int64_t epoch() const noexcept { return state_->epoch; }
  std::int64_t revision() const noexcept { return state_->revision; }
  bool isClosed() const noexcept { return state_->closed; }

 private:
  // Shared with the send steps and the handler, which may outlive a call into the bridge.
  struct State {
    MethodChannel channel;
    Act act;
    Republish republish;
    QString session;
    std::int64_t epoch = 0;
    std::int64_t revision = 0;
    bool begun = false;
    bool closed = false;
    bool acting = false;
    bool force = false;
    std::optional<Value> lastScope{};
    std::optional<std::string> lastText{};
    Future<void> sendChain = Future<void>::ready();
    std::optional<Future<void>> closing{};
  };

  static Future<void> send(std::shared_ptr<State> state, Future<void> previous, std::int64_t r,
                           Value message);
  static Future<void> answer(std::shared_ptr<State> state, Value arguments, MethodResult result);
  static bool acceptable(const State& state, const Value& arguments);
  static Future<void> finish(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace nuvrel::app

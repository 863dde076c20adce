#pragma once

#include <functional>
#include <memory>

#include "base/value.h"
#include "embedder/method_channel.h"

namespace nuvrel::host {

// Sends one chosen menu-bar action to the UI application as "statusBarAction" on the
// lifecycle channel. The window owns the channel; the sender only watches it, so a sender
// kept by the popover never keeps the channel alive.
class StatusBarActionSender {
 public:
  static constexpr const char* kMethod = "statusBarAction";

  explicit StatusBarActionSender(std::weak_ptr<const MethodChannel> channel)
      : channel_(std::move(channel)) {}

  // The completion runs exactly once, on the main thread, after whatever answer (true, false,
  // an error, no handler or a reply that does not decode); the answer is not passed on. With
  // the channel gone nothing is sent and the completion runs before this returns.
  void send(ValueMap arguments, std::function<void()> completion) const;

 private:
  std::weak_ptr<const MethodChannel> channel_;
};

}  // namespace nuvrel::host

#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/async/future.h"
#include "base/value.h"
#include "embedder/binary_messenger.h"
#include "embedder/channel_error.h"
#include "embedder/method_codec.h"

namespace nuvrel {

// The handler's side of one call. Copies share one answer: the first of success(), error()
// or notImplemented() is sent and later ones are ignored (they return false). When every
// copy is dropped unanswered the caller gets "not implemented", never silence.
class MethodResult {
 public:
  explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}

  // Taken by value, so that a large answer handed over with std::move is never copied.
  bool success(Value value = {}) const;
  bool error(std::string code, std::optional<std::string> message = std::nullopt,
             const Value& details = {}) const;
  bool notImplemented() const;
  bool answered() const { return reply_.answered(); }

 private:
  BinaryReply reply_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;

// A named request/response channel. A light handle: copies talk on the same name; the
// handler stays registered on the messenger after the handle is gone.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name)
      : messenger_(&messenger), name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  // The reply value; fails with ChannelError for an error answer, MissingHandlerError when
  // nobody handles the method, FormatError ("channel.reply_invalid") for a reply that does
  // not decode and ArgumentError when the arguments cannot be encoded. Completes from the
  // loop, never inside this call.
  Future<Value> invoke(std::string method, Value arguments = {}) const;

  // Calls arrive on the messenger's loop. A handler that throws answers with the failure's
  // code and message (a Failure) or "channel.handler_failed"; a call that does not decode is
  // answered with "channel.call_invalid". An empty handler removes it.
  void setMethodCallHandler(MethodCallHandler handler) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

}  // namespace nuvrel

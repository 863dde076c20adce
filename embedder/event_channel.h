#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/subscription.h"
#include "base/value.h"
#include "embedder/binary_messenger.h"
#include "embedder/method_codec.h"

namespace nuvrel {

// The host's end of one listening: events go to the subscriber until endOfStream() or until
// the subscriber cancels; after that every call is ignored (returns false). Copies share one
// stream. Use it on the messenger's loop; the messenger must outlive it.
class EventSink {
 public:
  struct Stream;
  explicit EventSink(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  bool success(const Value& event) const;
  bool error(std::string code, std::optional<std::string> message = std::nullopt,
             const Value& details = {}) const;
  bool endOfStream() const;
  bool isActive() const;

 private:
  std::shared_ptr<Stream> stream_;
};

// The host side of an event channel. onListen and onCancel answer the subscriber's listen and
// cancel; nullopt accepts, an error is passed to the subscriber.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual std::optional<MethodError> onListen(const Value& arguments, EventSink sink) = 0;
  virtual std::optional<MethodError> onCancel(const Value& arguments) = 0;
};

struct EventCallbacks {
  std::function<void(const Value& event)> onEvent;
  // ChannelError for an error event or a refused listen, MissingHandlerError when nobody
  // serves the channel.
  std::function<void(std::exception_ptr failure)> onError;
  std::function<void()> onDone;
};

// A named event stream. On the wire the subscriber sends the method calls "listen" and
// "cancel" (with its arguments) on the channel; the host sends each event as a success
// envelope, an error as an error envelope and the end of the stream as an empty message.
class EventChannel {
 public:
  EventChannel(BinaryMessenger& messenger, std::string name)
      : messenger_(&messenger), name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  // Host side. A second listen while one is active cancels the first (onCancel) before
  // onListen runs again. A null handler removes it.
  void setStreamHandler(std::shared_ptr<StreamHandler> handler) const;

  // Subscriber side: sends "listen" with the arguments. Cancelling or destroying the
  // subscription sends "cancel" and stops every callback at once; done or a refused listen
  // ends it too. One subscription per channel and messenger side at a time: a new one takes
  // over the channel from the previous one.
  [[nodiscard]] Subscription receiveBroadcastStream(Value arguments,
                                                    EventCallbacks callbacks) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

}  // namespace nuvrel

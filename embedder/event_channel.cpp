#include "embedder/event_channel.h"

#include <map>
#include <utility>

#include "base/failure.h"
#include "embedder/channel_error.h"
#include "embedder/method_channel.h"

namespace nuvrel {

namespace {
constexpr const char* kListen = "listen";
constexpr const char* kCancel = "cancel";
}  // namespace

struct EventSink::Stream {
  BinaryMessenger* messenger;
  std::string channel;
  bool active = true;

  bool send(Bytes message, bool last) {
    if (!active) return false;
    if (last) active = false;
    messenger->send(channel, std::move(message));
    return true;
  }
};

bool EventSink::success(const Value& event) const {
  return stream_->send(
      *MethodCodec::encodeReplyOr(MethodReply::success(event), "channel.event_unencodable"), false);
}

bool EventSink::error(std::string code, std::optional<std::string> message,
                      const Value& details) const {
  return stream_->send(
      *MethodCodec::encodeReplyOr(
          MethodReply::error(MethodError{std::move(code), std::move(message), details}),
          "channel.event_unencodable"),
      false);
}

bool EventSink::endOfStream() const { return stream_->send(Bytes{}, true); }

bool EventSink::isActive() const { return stream_->active; }

namespace {

void answer(const MethodResult& result, const std::optional<MethodError>& error) {
  if (error)
    result.error(error->code, error->message, error->details);
  else
    result.success();
}

}  // namespace

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler) const {
  MethodChannel control(*messenger_, name_);
  if (!handler) {
    control.setMethodCallHandler({});
    return;
  }
  // The handler is the listening's only owner: once it is replaced or removed, the stream it
  // served ends, so that a controller's sink no longer reaches the messenger.
  struct Listening {
    std::shared_ptr<EventSink::Stream> stream;
    ~Listening() {
      if (stream) stream->active = false;
    }
  };
  auto current = std::make_shared<Listening>();
  control.setMethodCallHandler([handler, current, messenger = messenger_, name = name_](
                                   const MethodCall& call, MethodResult result) {
    if (call.method == kListen) {
      if (current->stream && current->stream->active) {
        current->stream->active = false;
        handler->onCancel(Value());
      }
      current->stream = std::make_shared<EventSink::Stream>(EventSink::Stream{messenger, name});
      std::optional<MethodError> error;
      try {
        error = handler->onListen(call.arguments, EventSink(current->stream));
      } catch (...) {
        // The subscriber is told the listen failed, so nobody is listening on this stream.
        current->stream->active = false;
        throw;
      }
      if (error) current->stream->active = false;
      answer(result, error);
    } else if (call.method == kCancel) {
      if (!current->stream || !current->stream->active) {
        result.error("channel.no_active_stream", "No active stream to cancel.");
        return;
      }
      current->stream->active = false;
      answer(result, handler->onCancel(call.arguments));
    } else {
      result.notImplemented();
    }
  });
}

namespace {

struct SubscriberState;
using ChannelKey = std::pair<const BinaryMessenger*, std::string>;

// The subscription that currently owns each channel of a messenger side (loop thread only).
// A newer subscription takes the channel over; the older one then only goes quiet, so that
// its late cancel can neither remove the newer one's handler nor cancel its stream.
std::map<ChannelKey, std::weak_ptr<SubscriberState>>& channelOwners() {
  static std::map<ChannelKey, std::weak_ptr<SubscriberState>> owners;
  return owners;
}

struct SubscriberState {
  BinaryMessenger* messenger;
  std::string channel;
  Value arguments;
  EventCallbacks callbacks;
  bool active = true;

  void fail(std::exception_ptr failure) {
    if (active && callbacks.onError) callbacks.onError(std::move(failure));
  }

  // Only an active subscription owns its channel.
  void release() {
    active = false;
    messenger->setHandler(channel, {});
    channelOwners().erase(ChannelKey(messenger, channel));
  }

  void finish() {
    if (!active) return;
    release();
    if (callbacks.onDone) callbacks.onDone();
  }

  void cancel() {
    if (!active) return;
    release();
    // The host's answer to cancel carries nothing the subscriber still needs.
    MethodChannel(*messenger, channel).invoke(kCancel, arguments);
  }

  void receive(const Bytes& message) {
    if (!active) return;
    if (message.empty()) {
      finish();
      return;
    }
    MethodReply reply;
    try {
      reply = MethodCodec::decodeReply(message);
    } catch (const Failure&) {
      fail(std::make_exception_ptr(
          FormatError(QStringLiteral("The event does not decode."), "channel.event_invalid")));
      return;
    }
    if (auto* value = std::get_if<Value>(&reply.outcome)) {
      if (callbacks.onEvent) callbacks.onEvent(*value);
    } else if (auto* error = std::get_if<MethodError>(&reply.outcome)) {
      fail(std::make_exception_ptr(ChannelError::fromReply(*error)));
    }
  }
};

}  // namespace

Subscription EventChannel::receiveBroadcastStream(Value arguments, EventCallbacks callbacks) const {
  auto state = std::make_shared<SubscriberState>(
      SubscriberState{messenger_, name_, arguments, std::move(callbacks)});
  std::weak_ptr<SubscriberState>& owner = channelOwners()[ChannelKey(messenger_, name_)];
  // The host cancels the previous stream itself when it sees the new listen.
  if (auto previous = owner.lock()) previous->active = false;
  owner = state;
  std::weak_ptr<SubscriberState> weak = state;
  messenger_->setHandler(name_, [weak](Bytes message, BinaryReply) {
    if (auto s = weak.lock()) s->receive(message);
  });
  MethodChannel(*messenger_, name_)
      .invoke(kListen, std::move(arguments))
      .then([weak](const Future<Value>& done) {
        auto s = weak.lock();
        if (!s || !done.hasFailure() || !s->active) return;
        s->fail(done.failure());
        // A refused listen ends the subscription; nothing will arrive.
        if (s->active) s->release();
      });
  return Subscription([state] { state->cancel(); });
}

}  // namespace nuvrel

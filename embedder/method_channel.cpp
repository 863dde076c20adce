/*
 * Carries method calls over a BinaryMessenger by encoding them to bytes on one side and decoding
 * them on the other. invoke() sends a call and returns a future that the reply callback settles
 * later. On the receiving side, the handler wrapper decodes the call and passes it on with a
 * MethodResult, which sends the answer back. Exceptions from the handler become error replies, so
 * the caller sees them as a failed future.
 */
#include "embedder/method_channel.h"

#include <exception>

#include "base/failure.h"

namespace nuvrel {
namespace {

// Rethrows to recover the type: a Failure keeps its code and text, anything else gets one fixed
// code and no message.
void answerFailure(const MethodResult& result, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& f) {
    std::optional<std::string> message;
    if (!f.message().isEmpty()) message = f.message().toStdString();
    result.error(f.code(), std::move(message));
  } catch (...) {
    result.error("channel.handler_failed");
  }
}

}  // namespace

bool MethodResult::success(Value value) const {
  // Skips encoding a reply that would be dropped; the slot inside send() still decides when two
  // threads answer at once.
  if (answered()) return false;
  return reply_.send(MethodCodec::encodeReplyOr(MethodReply::success(std::move(value)),
                                                "channel.reply_unencodable"));
}

bool MethodResult::error(std::string code, std::optional<std::string> message,
                         const Value& details) const {
  if (answered()) return false;
  return reply_.send(MethodCodec::encodeReplyOr(
      MethodReply::error(MethodError{std::move(code), std::move(message), details}),
      "channel.reply_unencodable"));
}

bool MethodResult::notImplemented() const { return reply_.send(std::nullopt); }

Future<Value> MethodChannel::invoke(std::string method, Value arguments) const {
  Bytes message;
  try {
    // method is copied, not moved, because the reply callback needs it for MissingHandlerError.
    message = MethodCodec::encodeMethodCall(MethodCall{method, std::move(arguments)});
  } catch (...) {
    return Future<Value>::failed(std::current_exception());
  }
  Completer<Value> completer;
  messenger_->send(
      name_, std::move(message), [completer, channel = name_, method](std::optional<Bytes> reply) {
        MethodReply decoded;
        try {
          decoded = MethodCodec::decodeReply(reply);
        } catch (const Failure&) {
          completer.fail(FormatError(QStringLiteral("The channel reply does not decode."),
                                     "channel.reply_invalid"));
          return;
        }
        if (auto* value = std::get_if<Value>(&decoded.outcome)) {
          completer.complete(std::move(*value));
        } else if (auto* error = std::get_if<MethodError>(&decoded.outcome)) {
          completer.fail(ChannelError::fromReply(*error));
        } else {
          // Neither a value nor an error: the reply was nullopt.
          completer.fail(MissingHandlerError(channel, method));
        }
      });
  return completer.future();
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
  if (!handler) {
    messenger_->setHandler(name_, {});
    return;
  }
  messenger_->setHandler(name_, [handler = std::move(handler)](Bytes message, BinaryReply reply) {
    MethodResult result(std::move(reply));
    MethodCall call;
    try {
      call = MethodCodec::decodeMethodCall(message);
    } catch (const Failure&) {
      result.error("channel.call_invalid");
      return;
    }
    try {
      // Returning unanswered is allowed: the handler may keep a copy of result and answer later.
      handler(call, result);
    } catch (...) {
      // An exception thrown after the answer went out is dropped, since the slot takes one reply.
      if (!result.answered()) answerFailure(result, std::current_exception());
    }
  });
}

}  // namespace nuvrel

/*
 * Turns method calls and replies into list envelopes and passes them through StandardMessageCodec,
 * which checks the bytes; the code here checks only the shape of the envelope. The number of
 * elements tells the replies apart: one is a success, three an error, and no bytes at all mean not
 * implemented. No state is kept between calls.
 */
#include "embedder/method_codec.h"

#include "base/failure.h"
#include "embedder/standard_message_codec.h"

namespace nuvrel {
namespace {

[[noreturn]] void invalid(const char* why) {
  throw FormatError(QString::fromLatin1(why), "codec.invalid");
}

}  // namespace

Bytes MethodCodec::encodeMethodCall(const MethodCall& call) {
  return StandardMessageCodec::encode(Value(ValueList{Value(call.method), call.arguments}));
}

MethodCall MethodCodec::decodeMethodCall(std::span<const std::uint8_t> message) {
  Value envelope = StandardMessageCodec::decode(message);
  // Both elements are required, so a call without arguments still carries a null in second place.
  if (!envelope.isList() || envelope.asList().size() != 2) invalid("malformed method call");
  ValueList& parts = envelope.asList();
  if (!parts[0].isString() || parts[0].asString().empty()) invalid("malformed method name");
  return MethodCall{parts[0].asString(), std::move(parts[1])};
}

std::optional<Bytes> MethodCodec::encodeReply(const MethodReply& reply) {
  // The extra list around the value keeps a success distinct from an error: a value that is itself
  // a three-element list still arrives in an envelope of size 1.
  if (const auto* value = std::get_if<Value>(&reply.outcome))
    return StandardMessageCodec::encode(Value(ValueList{*value}));
  if (const auto* error = std::get_if<MethodError>(&reply.outcome)) {
    Value message = error->message ? Value(*error->message) : Value();
    return StandardMessageCodec::encode(
        Value(ValueList{Value(error->code), std::move(message), error->details}));
  }
  return std::nullopt;
}

std::optional<Bytes> MethodCodec::encodeReplyOr(const MethodReply& reply,
                                                const std::string& unencodableCode) {
  try {
    return encodeReply(reply);
  } catch (const Failure&) {
    // The substitute has no message or details that could fail to encode. If the code itself is
    // not UTF-8, this second failure reaches the caller.
    return encodeReply(MethodReply::error(MethodError{unencodableCode, std::nullopt, {}}));
  }
}

MethodReply MethodCodec::decodeReply(const std::optional<Bytes>& message) {
  if (!message) return MethodReply::notImplemented();
  Value envelope = StandardMessageCodec::decode(*message);
  if (!envelope.isList()) invalid("malformed reply");
  ValueList& parts = envelope.asList();
  if (parts.size() == 1) return MethodReply::success(std::move(parts[0]));
  if (parts.size() != 3 || !parts[0].isString() || parts[0].asString().empty() ||
      !(parts[1].isNull() || parts[1].isString()))
    invalid("malformed error reply");
  MethodError error{parts[0].asString(), std::nullopt, std::move(parts[2])};
  if (parts[1].isString()) error.message = parts[1].asString();
  return MethodReply::error(std::move(error));
}

}  // namespace nuvrel

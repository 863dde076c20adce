#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/value.h"

namespace nuvrel {

// One method call on a channel.
struct MethodCall {
  std::string method;
  Value arguments;

  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// The error answer of a method call. The message is one sentence or absent; details are
// null unless a handler has something structured to add.
struct MethodError {
  std::string code;
  std::optional<std::string> message;
  Value details;

  friend bool operator==(const MethodError&, const MethodError&) = default;
};

// The answer to a method call. "Not implemented" is not encoded: on the wire it is the
// absence of a reply, the same as a channel without a handler.
struct MethodReply {
  struct NotImplemented {
    friend bool operator==(NotImplemented, NotImplemented) = default;
  };
  std::variant<Value, MethodError, NotImplemented> outcome;

  static MethodReply success(Value value) { return {std::move(value)}; }
  static MethodReply error(MethodError e) { return {std::move(e)}; }
  static MethodReply notImplemented() { return {NotImplemented{}}; }

  friend bool operator==(const MethodReply&, const MethodReply&) = default;
};

// Envelopes over the standard codec: a call is the list [method, arguments]; a success is
// [value]; an error is [code, message or null, details]. Decoding throws FormatError
// ("codec.invalid") for anything else.
class MethodCodec {
 public:
  static Bytes encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(std::span<const std::uint8_t> message);

  // nullopt for not implemented.
  static std::optional<Bytes> encodeReply(const MethodReply& reply);
  // Same, but a reply that cannot be encoded (text that is not UTF-8, nesting too deep) is
  // sent as the error `unencodableCode` instead, so the peer still gets an answer.
  static std::optional<Bytes> encodeReplyOr(const MethodReply& reply,
                                            const std::string& unencodableCode);
  static MethodReply decodeReply(const std::optional<Bytes>& message);
};

}  // namespace nuvrel

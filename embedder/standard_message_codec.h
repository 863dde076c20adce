#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/value.h"

namespace nuvrel {

// The binary encoding of every value that crosses a channel. Little-endian; one tag byte per
// value; sizes take one byte below 254, else 254 and a uint16, else 255 and a uint32.
//
// Decoding is strict so that each value has exactly one accepted encoding: unknown tags,
// truncation, trailing bytes, non-minimal sizes or integers, non-string or duplicate map
// keys, invalid UTF-8 and nesting deeper than kMaxDepth are all refused.
class StandardMessageCodec {
 public:
  enum class Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kBytes = 8,
    kList = 12,
    kMap = 13,
  };

  // Containers nested deeper than this are refused; a top-level list is depth 1.
  static constexpr std::size_t kMaxDepth = 64;

  // Throws ArgumentError ("codec.unencodable") for a string that is not UTF-8, a container
  // nested deeper than kMaxDepth or a size above 2^32 - 1.
  static Bytes encode(const Value& value);

  // Throws FormatError with code "codec.invalid"; the message never quotes the input.
  static Value decode(std::span<const std::uint8_t> message);
};

}  // namespace nuvrel

/*
 * Encodes and decodes values by recursion: Writer appends tagged bytes to a buffer owned by
 * encode(), and Reader moves a position through a message it only views. Both start at depth 0 and
 * refuse containers at the same limit. Reader compares each length with the bytes left before it
 * uses them, and decode() finally requires that none are left over. Failures leave as exceptions,
 * ArgumentError from encoding and FormatError from decoding.
 */
#include "embedder/standard_message_codec.h"

#include <bit>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/encoding.h"
#include "base/failure.h"

namespace nuvrel {
namespace {

using Tag = StandardMessageCodec::Tag;

constexpr std::uint8_t kSize16 = 254;
constexpr std::uint8_t kSize32 = 255;
// A map of 32 entries is still scanned for duplicate keys; from 33 on Reader uses a hash set, as
// scanning costs grow with the square of the size.
constexpr std::size_t kLinearKeyCheck = 32;

[[noreturn]] void unencodable(const char* why) {
  throw ArgumentError(QStringLiteral("value"), QString::fromLatin1(why), "codec.unencodable");
}

[[noreturn]] void invalid(const char* why) {
  throw FormatError(QString::fromLatin1(why), "codec.invalid");
}

// An exception can leave a partial message in the buffer, which encode() then never returns.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void write(const Value& value, std::size_t depth) {
    switch (value.type()) {
      case Value::Type::Null:
        tag(Tag::kNull);
        return;
      case Value::Type::Bool:
        tag(value.asBool() ? Tag::kTrue : Tag::kFalse);
        return;
      case Value::Type::Int: {
        const std::int64_t v = value.asInt();
        // The short form is required whenever the number fits, because Reader refuses such a
        // number in the long one: 2147483647 takes 4 bytes after the tag, 2147483648 takes 8.
        if (v >= std::numeric_limits<std::int32_t>::min() &&
            v <= std::numeric_limits<std::int32_t>::max()) {
          tag(Tag::kInt32);
          // Narrowing to 32 bits before widening to unsigned keeps the sign bits out of the upper
          // half; -1 is written as FF FF FF FF.
          little(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
        } else {
          tag(Tag::kInt64);
          little(static_cast<std::uint64_t>(v), 8);
        }
        return;
      }
      case Value::Type::Double:
        tag(Tag::kFloat64);
        // Copies the bit pattern, so -0.0 keeps its sign.
        little(std::bit_cast<std::uint64_t>(value.asDouble()), 8);
        return;
      case Value::Type::String:
        string(value.asString());
        return;
      case Value::Type::Bytes: {
        const Bytes& b = value.asBytes();
        tag(Tag::kBytes);
        size(b.size());
        out_.insert(out_.end(), b.begin(), b.end());
        return;
      }
      case Value::Type::List: {
        // The outermost container has depth 0, so depth 63 is the 64th level and the last one
        // accepted.
        if (depth >= StandardMessageCodec::kMaxDepth) unencodable("nesting too deep");
        const ValueList& list = value.asList();
        tag(Tag::kList);
        size(list.size());
        for (const Value& item : list) write(item, depth + 1);
        return;
      }
      case Value::Type::Map: {
        if (depth >= StandardMessageCodec::kMaxDepth) unencodable("nesting too deep");
        const ValueMap& map = value.asMap();
        tag(Tag::kMap);
        size(map.size());
        for (const auto& [key, item] : map) {
          // Keys are written like string values, with their own tag and UTF-8 check, since Reader
          // reads them with the general read().
          string(key);
          write(item, depth + 1);
        }
        return;
      }
    }
  }

 private:
  void tag(Tag t) { out_.push_back(static_cast<std::uint8_t>(t)); }

  void string(const std::string& s) {
    if (!isValidUtf8(s)) unencodable("string is not UTF-8");
    tag(Tag::kString);
    size(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }

  void little(std::uint64_t v, int bytes) {
    // The lowest byte goes first: 0x0102 in two bytes becomes 02 01.
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // Picks the shortest form, as Reader::size() demands: 253 is FD, 254 is FE FE 00, 65535 is FE FF
  // FF and 65536 is FF 00 00 01 00.
  void size(std::size_t n) {
    if (n < kSize16) {
      out_.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
      out_.push_back(kSize16);
      little(n, 2);
    } else if (n <= 0xFFFFFFFFu) {
      out_.push_back(kSize32);
      little(n, 4);
    } else {
      unencodable("size too large");
    }
  }

  Bytes& out_;
};

// The message must outlive the reader. pos_ never passes its end, which keeps the unsigned
// subtraction in remaining() from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  Value read(std::size_t depth) {
    switch (static_cast<Tag>(byte())) {
      case Tag::kNull:
        return Value();
      case Tag::kTrue:
        return Value(true);
      case Tag::kFalse:
        return Value(false);
      case Tag::kInt32:
        // The step through int32 restores the sign: FF FF FF FF is read as 4294967295 and becomes
        // -1.
        return Value(static_cast<std::int64_t>(static_cast<std::int32_t>(little(4))));
      case Tag::kInt64: {
        const auto v = static_cast<std::int64_t>(little(8));
        if (v >= std::numeric_limits<std::int32_t>::min() &&
            v <= std::numeric_limits<std::int32_t>::max())
          invalid("non-minimal integer");
        return Value(v);
      }
      case Tag::kFloat64:
        return Value(std::bit_cast<double>(little(8)));
      case Tag::kString: {
        const std::size_t n = size(1);
        const std::string_view text(reinterpret_cast<const char*>(take(n)), n);
        if (!isValidUtf8(text)) invalid("string is not UTF-8");
        return Value(text);
      }
      case Tag::kBytes: {
        const std::size_t n = size(1);
        const std::uint8_t* p = take(n);
        return Value(Bytes(p, p + n));
      }
      case Tag::kList: {
        if (depth >= StandardMessageCodec::kMaxDepth) invalid("nesting too deep");
        // An item takes at least its tag byte, so the reserve below is bounded by the bytes left.
        const std::size_t n = size(1);
        ValueList list;
        list.reserve(n);
        for (std::size_t i = 0; i < n; ++i) list.push_back(read(depth + 1));
        return Value(std::move(list));
      }
      case Tag::kMap: {
        if (depth >= StandardMessageCodec::kMaxDepth) invalid("nesting too deep");
        // A key takes at least two bytes and a value one.
        const std::size_t n = size(3);
        ValueMap map;
        map.reserve(n);
        // Small maps (nearly all channel payloads) check duplicates by scanning.
        const bool hashed = n > kLinearKeyCheck;
        std::unordered_set<std::string> seen;
        if (hashed) seen.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          Value key = read(depth + 1);
          if (!key.isString()) invalid("map key is not a string");
          const bool duplicate =
              hashed ? !seen.insert(key.asString()).second : map.contains(key.asString());
          // Keys are kept unique here, before the value is read, so a repeated key stops decoding
          // at once.
          if (duplicate) invalid("duplicate map key");
          Value item = read(depth + 1);
          map.appendUnchecked(key.asString(), std::move(item));
        }
        return Value(std::move(map));
      }
    }
    // Reached by a byte that matches no case, such as 5; the cast to Tag does not reject it.
    invalid("unknown tag");
  }

  bool atEnd() const { return pos_ == in_.size(); }

 private:
  std::size_t remaining() const { return in_.size() - pos_; }

  std::uint8_t byte() {
    if (remaining() < 1) invalid("truncated");
    return in_[pos_++];
  }

  const std::uint8_t* take(std::size_t n) {
    // Comparing n with the bytes left, rather than pos_ + n with the size, leaves no sum that
    // could overflow.
    if (remaining() < n) invalid("truncated");
    const std::uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }

  std::uint64_t little(int bytes) {
    const std::uint8_t* p = take(static_cast<std::size_t>(bytes));
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }

  // Sizes must be minimal and leave room for n items of at least minItemBytes each, so a
  // hostile size can neither allocate beyond the message nor hide a second encoding.
  std::size_t size(std::size_t minItemBytes) {
    const std::uint8_t first = byte();
    std::size_t n = first;
    if (first == kSize16) {
      n = static_cast<std::size_t>(little(2));
      // FE FD 00 would spell 253, which fits in one byte, so it is refused.
      if (n < kSize16) invalid("non-minimal size");
    } else if (first == kSize32) {
      n = static_cast<std::size_t>(little(4));
      if (n <= 0xFFFF) invalid("non-minimal size");
    }
    // Dividing avoids a product that could overflow. With 10 bytes left and 3 per entry, 10 / 3 =
    // 3, so 3 entries pass and 4 do not.
    if (n > remaining() / minItemBytes) invalid("size beyond the message");
    return n;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

Bytes StandardMessageCodec::encode(const Value& value) {
  Bytes out;
  Writer(out).write(value, 0);
  return out;
}

Value StandardMessageCodec::decode(std::span<const std::uint8_t> message) {
  Reader reader(message);
  Value value = reader.read(0);
  // A message is exactly one value: 00 decodes to null, but 00 00 is refused.
  if (!reader.atEnd()) invalid("trailing bytes");
  return value;
}

}  // namespace nuvrel

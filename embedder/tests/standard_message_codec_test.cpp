/*
 * Checks a binary message format from both ends: values must survive encoding and decoding, a few
 * must give exact bytes or sizes, and malformed messages must be refused. Round trips alone would
 * miss a mistake that the encoder and decoder share, which the hand-written bytes can show. The
 * two directions fail differently: a value that cannot be encoded raises ArgumentError, and bytes
 * that cannot be decoded raise FormatError.
 */
#include "embedder/standard_message_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/failure.h"

namespace nuvrel {
namespace {

// Wraps the number 1 in as many lists as asked: depth 0 gives 1 itself, depth 2 gives [[1]].
Value nested(int depth) {
  Value v = 1;
  for (int i = 0; i < depth; ++i) v = ValueList{v};
  return v;
}

// The numbered keys are all different, so the map really has the requested size. With 300 entries
// its count no longer fits the one-byte form, which ends at 253.
Value bigMap(int entries) {
  ValueMap map;
  for (int i = 0; i < entries; ++i) map.set("k" + std::to_string(i), i);
  return map;
}

struct RoundTrip {
  const char* name;
  Value value;
};

TEST(StandardMessageCodecTest, RoundTripsEveryTypeAndNesting) {
  // Many cases sit on either side of a change of form. Integers need the wide form just above the
  // int32 maximum; sizes take one byte up to 253, 16 bits from 254 to 65535, and 32 bits from
  // 65536 on.
  const std::vector<RoundTrip> cases = {
      {"null", Value()},
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"int32 min", std::int64_t{std::numeric_limits<std::int32_t>::min()}},
      {"int32 max", std::int64_t{std::numeric_limits<std::int32_t>::max()}},
      {"just above int32", std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1},
      {"int64 min", std::numeric_limits<std::int64_t>::min()},
      {"int64 max", std::numeric_limits<std::int64_t>::max()},
      {"double", 1.5},
      {"double one stays double", 1.0},
      {"negative zero", -0.0},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"empty string", ""},
      {"unicode string", "繁體中文 \xF0\x9F\x98\x80"},
      {"string with nul", std::string("a\0b", 3)},
      {"253-byte string", std::string(253, 'x')},
      {"254-byte string (16-bit size)", std::string(254, 'x')},
      {"65535-byte string", std::string(65535, 'x')},
      {"65536-byte string (32-bit size)", std::string(65536, 'x')},
      {"empty bytes", Bytes{}},
      {"bytes", Bytes{0, 1, 254, 255}},
      {"empty list", ValueList{}},
      {"mixed list", ValueList{Value(), true, 7, 2.5, "s", Bytes{9}}},
      {"empty map", ValueMap{}},
      {"map keeps order", ValueMap{{"z", 1}, {"a", 2}, {"", 3}}},
      {"map of lists of maps", ValueMap{{"l", ValueList{ValueMap{{"k", ValueList{}}}}}}},
      {"300-entry map", bigMap(300)},
      {"deepest allowed nesting", nested(StandardMessageCodec::kMaxDepth)},
  };
  for (const auto& c : cases) {
    const Bytes encoded = StandardMessageCodec::encode(c.value);
    // NaN is among the cases, and as a plain double it is not equal to itself, so this check
    // relies on Value's equality to treat two NaNs as the same.
    EXPECT_EQ(StandardMessageCodec::decode(encoded), c.value) << c.name;
  }
}

TEST(StandardMessageCodecTest, EncodesIntegersInTheirSmallestForm) {
  // One tag byte, then the number in four bytes with the lowest first. The next value, 2 to the
  // power of 40, does not fit in 32 bits and takes eight bytes after its tag, 9 in all. Text is a
  // tag, its length in bytes and the bytes themselves.
  EXPECT_EQ(StandardMessageCodec::encode(Value(5)), (Bytes{3, 5, 0, 0, 0}));
  EXPECT_EQ(StandardMessageCodec::encode(Value(std::int64_t{1} << 40)).size(), 9u);
  EXPECT_EQ(StandardMessageCodec::encode(Value("ab")), (Bytes{7, 2, 'a', 'b'}));
}

struct Malformed {
  const char* name;
  Bytes message;
};

TEST(StandardMessageCodecTest, RejectsMalformedInput) {
  // Besides cut and unknown input, the table holds messages that could be read but are spelled
  // wastefully. A size of 1 written in the 16-bit or 32-bit form, or an int32 value in eight
  // bytes, is refused, so a size or integer has just one accepted spelling.
  const std::vector<Malformed> cases = {
      {"empty message", {}},
      {"unknown tag 5", {5}},
      {"unknown tag 9", {9}},
      {"unknown tag 200", {200}},
      {"trailing byte after null", {0, 0}},
      {"trailing bytes after list", {12, 1, 0, 0}},
      {"truncated int32", {3, 1, 0}},
      {"truncated int64", {4, 1, 0, 0, 0, 0, 0, 0}},
      {"truncated double", {6, 0, 0, 0}},
      {"string longer than message", {7, 3, 'a', 'b'}},
      {"list size beyond message", {12, 200, 0}},
      {"map size beyond message", {13, 2, 7, 1, 'k', 0}},
      {"32-bit size beyond message", {8, 255, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"non-minimal 16-bit size", {7, 254, 1, 0, 'a'}},
      {"non-minimal 32-bit size", {7, 255, 1, 0, 0, 0, 'a'}},
      {"int64 holding an int32 value", {4, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"lone continuation byte", {7, 1, 0x80}},
      {"overlong slash", {7, 2, 0xC0, 0xAF}},
      {"overlong three-byte form", {7, 3, 0xE0, 0x80, 0xAF}},
      {"surrogate", {7, 3, 0xED, 0xA0, 0x80}},
      {"above U+10FFFF", {7, 4, 0xF4, 0x90, 0x80, 0x80}},
      {"cut multi-byte sequence", {7, 2, 0xE4, 0xB8}},
      {"map key not a string", {13, 1, 3, 1, 0, 0, 0, 0}},
      {"duplicate map key", {13, 2, 7, 1, 'k', 0, 7, 1, 'k', 1}},
      {"bad UTF-8 in map key", {13, 1, 7, 1, 0xFF, 0}},
  };
  for (const auto& c : cases) {
    try {
      // The result is not needed: getting past this call at all is the failure.
      StandardMessageCodec::decode(c.message);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.code(), "codec.invalid") << c.name;
    }
  }
}

TEST(StandardMessageCodecTest, RejectsTruncationAtEveryByte) {
  const Value sample = ValueMap{{"mode", "ai"},
                                {"count", std::int64_t{1} << 40},
                                {"rate", 0.25},
                                {"items", ValueList{true, Value(), Bytes{1, 2, 3}, "中"}}};
  const Bytes encoded = StandardMessageCodec::encode(sample);
  // Runs from the empty message to one byte short of the whole, so every proper prefix is tried.
  // None of them can pass as a complete message, because the outer map states its number of
  // entries up front.
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    const Bytes prefix(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(StandardMessageCodec::decode(prefix), FormatError) << "cut at " << n;
  }
}

TEST(StandardMessageCodecTest, LimitsNestingBothWays) {
  // The round trips accept a value nested exactly kMaxDepth deep, so together the two tests fix
  // the limit to the level.
  EXPECT_THROW(StandardMessageCodec::encode(nested(StandardMessageCodec::kMaxDepth + 1)),
               ArgumentError);
  // One list more than the limit around a null.
  Bytes message;
  // Counting up to and including kMaxDepth opens one list too many, each with a single entry; the
  // null after the loop fills the innermost. The message is otherwise well formed, which leaves
  // its depth as the only ground for refusal.
  for (std::size_t i = 0; i <= StandardMessageCodec::kMaxDepth; ++i) {
    message.push_back(12);
    message.push_back(1);
  }
  message.push_back(0);
  EXPECT_THROW(StandardMessageCodec::decode(message), FormatError);
}

TEST(StandardMessageCodecTest, RefusesToEncodeInvalidUtf8) {
  // The first value is the overlong slash that the decoder refuses above, here stopped on the way
  // out. The second shows that map keys are checked as well as values.
  EXPECT_THROW(StandardMessageCodec::encode(Value(std::string("\xC0\xAF"))), ArgumentError);
  EXPECT_THROW(StandardMessageCodec::encode(Value(ValueMap{{"\xFF", 1}})), ArgumentError);
}

}  // namespace
}  // namespace nuvrel

/*
 * Pins the text forms of bytes and identifiers: unpadded base64url, lower-case hex, well-formed
 * UTF-8 and canonical UUIDs. Each decoder is strict, so a value has one accepted spelling, and the
 * tables pair accepted forms with near misses that must be refused. Several checks are repeated
 * with a QString, because that overload has to judge the text as the byte version does.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace nuvrel {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64UrlTest, Rfc4648VectorsRoundTrip) {
  // Lengths from 0 to 6 cover each remainder modulo 3. Without padding a remainder of 1 gives two
  // closing characters, as in "Zg", and a remainder of 2 gives three, as in "Zm8".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64UrlEncode(bytesOf(plain)), encoded);
    EXPECT_EQ(base64UrlDecode(std::string_view(encoded)), bytesOf(plain));
  }
  // Holds each byte value once, so the round trip would show a value that is mishandled.
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const std::string text = base64UrlEncode(all);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(base64UrlDecode(std::string_view(text)), all);
  // The 16 bits split into 111110, 111111 and 1111 filled up with 00, which are 62, 63 and 60: the
  // two characters that differ from standard base64, then '8'.
  EXPECT_EQ(base64UrlEncode(Bytes{0xfb, 0xff}), "-_8");
}

TEST(Base64UrlTest, StrictDecoding) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL in the last entry, which a plain C string would drop. In "Zh" the
  // last character is 33, binary 100001, but just its top two bits carry data, so the rest must be
  // zero as in 'g', 32.
  const std::string_view refused[] = {
      "Zg=="sv,        // padding
      "Zm8="sv,        // padding
      "Zh"sv,          // unused low bits set (canonical is Zg)
      "Zm9"sv,         // unused low bits set (canonical is Zm8)
      "Z"sv,           // length 1 mod 4
      "Zm9vY"sv,       // length 1 mod 4
      "+_8"sv,         // standard alphabet
      "-/8"sv,         // standard alphabet
      "Zm9vYg\n\n"sv,  // whitespace
      " Zm9vYg"sv,     // whitespace
      "Zm 9vYg"sv,     // whitespace
      "Zm9vYg\0"sv,    // NUL
  };
  for (std::string_view text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64UrlDecode(text));
  }
  // A character outside ASCII must make the QString overload refuse, not be dropped or replaced.
  EXPECT_FALSE(base64UrlDecode(QStringLiteral("Zm9vé")));
  EXPECT_EQ(base64UrlDecode(QStringLiteral("Zm9v")), bytesOf("foo"));
}

TEST(Base64UrlTest, ExactAndMaximumByteCounts) {
  // The second argument is the exact number of decoded bytes, so both 2 and 4 are refused for the
  // three bytes of "foo".
  EXPECT_TRUE(base64UrlDecode(std::string_view("Zm9v"), 3));
  EXPECT_FALSE(base64UrlDecode(std::string_view("Zm9v"), 2));
  EXPECT_FALSE(base64UrlDecode(std::string_view("Zm9v"), 4));
  // The third argument is an upper limit that may be reached: 3 bytes pass, and the 4 bytes of
  // "Zm9vYg" do not.
  EXPECT_TRUE(base64UrlDecode(std::string_view("Zm9v"), std::nullopt, 3));
  EXPECT_FALSE(base64UrlDecode(std::string_view("Zm9vYg"), std::nullopt, 3));
  EXPECT_TRUE(base64UrlDecode(std::string_view(""), 0));
  const std::string key = base64UrlEncode(Bytes(32, 7));
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one partial
  // one.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_TRUE(base64UrlDecode(std::string_view(key), 32));
}

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  using namespace std::string_view_literals;
  // The sv suffix makes "\0" a text of one byte. Ranges are tested at their edge: f4 8f bf bf is
  // the last code point, f4 90 80 80 the first value past it.
  const std::pair<std::string_view, bool> cases[] = {
      {""sv, true},
      {"plain"sv, true},
      {"\0"sv, true},
      {"\xc3\xa9"sv, true},           // U+00E9
      {"\xe4\xb8\xad"sv, true},       // U+4E2D
      {"\xf0\x9f\x98\x80"sv, true},   // U+1F600
      {"\xf4\x8f\xbf\xbf"sv, true},   // U+10FFFF
      {"\x80"sv, false},              // lone continuation byte
      {"\xc0\xaf"sv, false},          // overlong two-byte form
      {"\xe0\x80\xaf"sv, false},      // overlong three-byte form
      {"\xf0\x80\x80\xaf"sv, false},  // overlong four-byte form
      {"\xed\xa0\x80"sv, false},      // surrogate
      {"\xf4\x90\x80\x80"sv, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80"sv, false},  // lead byte beyond the range
      {"\xe4\xb8"sv, false},          // cut sequence
      {"a\xe4\xb8za"sv, false},       // continuation missing mid-text
      {"\xff"sv, false},
  };
  for (const auto& [text, ok] : cases) {
    // Traced as hex, since many of these texts cannot be printed.
    SCOPED_TRACE(hexEncode(Bytes(text.begin(), text.end())));
    EXPECT_EQ(isValidUtf8(text), ok);
  }
}

TEST(HexTest, LowerCaseOnly) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(hexDecode(std::string_view("00abff")), (Bytes{0x00, 0xab, 0xff}));
  // Empty text is valid and gives empty bytes, which differs from a refusal.
  EXPECT_EQ(hexDecode(std::string_view("")), Bytes{});
  // In turn: upper case, odd length, a digit outside hex, a prefix, and a space on either side.
  for (const char* bad : {"00ABFF", "0", "0g", "0x00", " 00", "00 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hexDecode(std::string_view(bad)));
  }
  EXPECT_FALSE(hexDecode(QStringLiteral("ab\u00e9")));
}

TEST(UuidTest, CanonicalFormAndRandomVersion4) {
  // The all-zero entry is accepted, so the check concerns the form and not the version digit. The
  // refused ones vary case, hyphens, braces, length and a final non-hex digit.
  const std::pair<const char*, bool> cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123E4567-e89b-12d3-a456-426614174000", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(isCanonicalUuid(std::string_view(text)), ok) << text;
    EXPECT_EQ(isCanonicalUuid(QString::fromLatin1(text)), ok) << text;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = randomUuidV4();
    EXPECT_TRUE(isCanonicalUuid(std::string_view(id))) << id;
    // Index 14 opens the third group, after 8 + 1 + 4 + 1 characters, and holds the version. Index
    // 19 opens the fourth and holds the variant, whose top bits 10 allow 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  // A set drops repeats, so 100 entries mean that no identifier came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace nuvrel

/*
 * Covers reading, key sorting and writing of JSON. Reading goes through tryParse(), which turns a
 * refusal into nullopt, so tables can list accepted and refused texts side by side. The reader
 * tests fix number kinds, duplicate keys, depth, size and encoding, then run a public corpus. The
 * writer tests compare the exact text of each style, feed it back to the parser where a round trip
 * is wanted, and end with values that must be refused before any text is returned.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include "base/failure.h"
#include "testing/support/testdata.h"

namespace nuvrel {
namespace {

// Catches FormatError alone and checks its code on the way. Another exception type passes through
// and fails the calling test.
std::optional<Value> tryParse(std::string_view text, JsonReadOptions options = {}) {
  try {
    return parseJson(text, options);
  } catch (const FormatError& e) {
    EXPECT_EQ(e.code(), "json.invalid");
    return std::nullopt;
  }
}

TEST(JsonReadTest, NumbersKeepTheirTokenKind) {
  struct Case {
    const char* text;
    std::optional<Value> expected;  // nullopt: refused
  };
  // A fraction or an exponent makes a double, even for a whole value such as 1e0. Plain digits
  // must fit a signed 64-bit integer: 9223372036854775807 is kept, and one more is refused instead
  // of being rounded to a double. 1e400 is refused because a double ends near 1.8e308.
  const Case cases[] = {
      {"1", Value(1)},
      {"1.0", Value(1.0)},
      {"1e0", Value(1.0)},
      {"1E2", Value(100.0)},
      {"-0", Value(0)},
      {"-0.0", Value(-0.0)},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"0.1", Value(0.1)},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {"NaN", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tryParse(c.text), c.expected);
  }
}

TEST(JsonKeySortTest, SortsEveryObjectAndKeepsNumberTokens) {
  EXPECT_EQ(sortJsonKeys(R"( {"b": [ {"z": 1.50, "a": 1E3} ], "a": "\u00e9\n", "c": -0.0} )"),
            "{\"a\":\"\xc3\xa9\\n\",\"b\":[{\"a\":1E3,\"z\":1.50}],\"c\":-0.0}");
  const Value same = ValueMap{{"b", 1}, {"a", ValueList{true, nullptr, "x"}}};
  // On text from the compact writer, sorting must agree with the sorted writer style.
  EXPECT_EQ(sortJsonKeys(writeJson(same)), writeJson(same, JsonStyle::SortedKeys));
  // Sorting refuses what the parser refuses: duplicate keys, also when escaped, trailing data, and
  // numbers out of range, even though number tokens are otherwise carried over as they stand.
  for (const char* bad : {R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", "[1] 2", "[1e999]",
                          "[18446744073709551616]"}) {
    EXPECT_THROW(sortJsonKeys(bad), FormatError) << bad;
  }
  EXPECT_THROW(sortJsonKeys("[[1]]", JsonReadOptions{1, 0}), FormatError);
}

TEST(JsonReadTest, RefusesDuplicateKeysAlsoWhenEscaped) {
  const char* refused[] = {
      R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})",        R"({"é":1,"\u00e9":2})",
      R"({"":1,"":2})",   R"({"x":{"a":1,"b":2,"a":3}})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tryParse(text));
  }
  // The same name in different objects is no duplicate.
  EXPECT_TRUE(tryParse(R"({"a":{"a":1},"b":{"a":2}})"));
}

TEST(JsonReadTest, LargeObjectsCheckDuplicatesByIndex) {
  // The text is left open with a trailing comma, so each check below can append one more member
  // and close it.
  std::string text = "{";
  for (int i = 0; i < 100000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Drops the trailing comma before closing, which gives the valid document.
  const std::string unique = text.substr(0, text.size() - 1) + "}";
  const auto parsed = tryParse(unique);
  ASSERT_TRUE(parsed);
  // Stops on a wrong size, since the next line indexes the last entry.
  ASSERT_EQ(parsed->asMap().size(), 100000u);
  EXPECT_EQ(parsed->asMap().entries()[99999].first, "k99999");  // insertion order kept
  EXPECT_FALSE(tryParse(text + "\"k\\u0035\":0}"));             // k5, escaped
  EXPECT_FALSE(tryParse(text + "\"k99999\":0}"));
}

TEST(JsonReadTest, DepthLimitAtTheBoundary) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Without options 64 levels are accepted and 65 are not.
  EXPECT_TRUE(tryParse(nested(64)));
  EXPECT_FALSE(tryParse(nested(65)));
  EXPECT_TRUE(tryParse(nested(3), {.maxDepth = 3}));
  EXPECT_FALSE(tryParse(nested(4), {.maxDepth = 3}));
  // Objects count as levels like arrays do: this has four against a limit of three.
  EXPECT_FALSE(tryParse(R"({"a":{"b":{"c":{}}}})", {.maxDepth = 3}));
  // A bare scalar opens no level, so it passes even with a limit of 0.
  EXPECT_TRUE(tryParse("1", {.maxDepth = 0}));
  EXPECT_FALSE(tryParse(nested(100000)));  // no stack exhaustion
}

TEST(JsonReadTest, RefusesTrailingDataInvalidUtf8AndOversizeInput) {
  // The explicit length of 3 keeps the NUL after "{}" as trailing data. The quoted entries hold,
  // in turn, a byte that UTF-8 never uses, an overlong form, an encoded surrogate and a cut
  // sequence; the last entry escapes a lone surrogate.
  const std::string refused[] = {
      "{} {}",       "1 2",      "[1]x",         std::string("{}\0", 3), "",
      "   ",         "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",     "\"\xe2\x82\"",
      R"("\ud800")",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tryParse(text));
  }
  EXPECT_TRUE(tryParse(" {} \n"));
  // The limit includes its own value and counts raw bytes. A trailing space is harmless to the
  // grammar but makes six bytes, so the text is refused.
  EXPECT_TRUE(tryParse("[1,2]", {.maxBytes = 5}));
  EXPECT_FALSE(tryParse("[1,2] ", {.maxBytes = 5}));
}

TEST(JsonReadTest, MessagesNeverQuoteTheInput) {
  try {
    // The repeated key is the cause of the error, yet its name must not reach the message, which
    // may end up where the input should not.
    parseJson(R"({"secret-token-value":1,"secret-token-value":2})");
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_FALSE(e.message().contains(QStringLiteral("secret")));
  }
}

TEST(JsonReadTest, PublicCorpus) {
  const std::filesystem::path dir = test::testdataDir() / "json-test-suite/test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  // Refused on purpose: duplicate keys are never accepted.
  const std::set<std::string> refusedOnPurpose = {"y_object_duplicated_key.json",
                                                  "y_object_duplicated_key_and_value.json"};
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::optional<std::string> text = test::readFile(entry.path());
    ASSERT_TRUE(text);
    bool accepted = false;
    try {
      // Allows deeper nesting than the default 64, so documents up to 1000 levels are judged by
      // their syntax.
      parseJson(*text, {.maxDepth = 1000});
      accepted = true;
    } catch (const FormatError&) {
    }
    // The prefix gives the verdict: y_ must be accepted, n_ must be refused. Other names may go
    // either way, but an exception other than FormatError still fails the test.
    if (name.starts_with("y_")) {
      EXPECT_EQ(accepted, !refusedOnPurpose.contains(name));
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted);
    }
    ++seen;
  }
  // Keeps a nearly empty directory from passing.
  EXPECT_GT(seen, 300);
}

TEST(JsonWriteTest, StylesOfTheSameDocument) {
  const Value doc(ValueMap{
      {"b", ValueList{1, 2.5, -0.0, true, nullptr}},
      {"a", ValueMap{{"z", "x\"y\\z\n\x01"}, {"é", 1}, {"Z", 1e22}}},
  });
  EXPECT_EQ(writeJson(doc),
            R"({"b":[1,2.5,-0.0,true,null],"a":{"z":"x\"y\\z\n\u0001","é":1,"Z":1e+22}})");
  // Sorting is by bytes and reaches nested objects: "Z" is 5a, "z" is 7a, and "é" starts with c3.
  EXPECT_EQ(writeJson(doc, JsonStyle::SortedKeys),
            R"({"a":{"Z":1e+22,"z":"x\"y\\z\n\u0001","é":1},"b":[1,2.5,-0.0,true,null]})");
}

TEST(JsonWriteTest, RoundTripsInEveryStyle) {
  // Values that are easily lost on the way: the lowest 64-bit integer, a whole double that must
  // not come back as an integer, the smallest positive double, and a fraction that needs 16
  // digits.
  const Value doc(ValueMap{
      {"int", std::numeric_limits<std::int64_t>::min()},
      {"double", 1.0},
      {"tiny", 5e-324},
      {"pi", 3.141592653589793},
      {"text", "tab\t \"quoted\" \\ \xf0\x9f\x98\x80 \x7f"},
      {"list", ValueList{ValueMap{}, ValueList{}, ""}},
  });
  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::SortedKeys}) {
    const Value back = parseJson(writeJson(doc, style));
    EXPECT_EQ(back.asMap().size(), doc.asMap().size());
    // Looked up by key because the sorted style changes the order of members; the size check above
    // catches extra ones.
    for (const auto& [k, v] : doc.asMap()) EXPECT_EQ(*back.get(k), v) << k;
  }
  EXPECT_EQ(parseJson(writeJson(doc)), doc);
}

TEST(JsonWriteTest, CanonicalForm) {
  struct Case {
    Value value;
    std::string expected;
  };
  // The last case holds -9007199254740993, one past 2^53 in size. A double cannot represent it, so
  // integers must be written without passing through one.
  const Case cases[] = {
      {ValueMap{{"b", 1}, {"a", ValueMap{{"d", ValueList{}}, {"c", nullptr}}}},
       R"({"a":{"c":null,"d":[]},"b":1})"},
      // Code point order: U+00E9 (c3 a9) sorts before U+1F600 (f0 ...) and after "z".
      {ValueMap{{"\xf0\x9f\x98\x80", 1}, {"\xc3\xa9", 2}, {"z", 3}, {"Z", 4}},
       "{\"Z\":4,\"z\":3,\"\xc3\xa9\":2,\"\xf0\x9f\x98\x80\":1}"},
      // Only backslash and quote are escaped; control bytes stay raw.
      {Value("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\nd\te\x01\""},
      {ValueList{true, false, std::int64_t{-9007199254740993}, 0},
       "[true,false,-9007199254740993,0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJson(c.value, JsonStyle::Canonical), c.expected);
}

TEST(JsonWriteTest, RefusesWhatJsonCannotCarry) {
  struct Case {
    Value value;
    JsonStyle style;
  };
  // Bytes have no JSON form in any of the styles. The canonical style also refuses doubles, even
  // the whole 1.0, while the other styles refuse just NaN and infinity. Malformed UTF-8 is refused
  // in a key as well as in a value.
  const Case cases[] = {
      {Value(Bytes{1}), JsonStyle::Compact},
      {Value(ValueList{Bytes{}}), JsonStyle::SortedKeys},
      {Value(Bytes{}), JsonStyle::Canonical},
      {Value(1.0), JsonStyle::Canonical},
      {Value(ValueMap{{"a", 0.5}}), JsonStyle::Canonical},
      {Value(std::numeric_limits<double>::quiet_NaN()), JsonStyle::Compact},
      {Value(std::numeric_limits<double>::infinity()), JsonStyle::SortedKeys},
      {Value("\xff"), JsonStyle::Compact},
      {Value(ValueMap{{"\xc0\x80", 1}}), JsonStyle::Canonical},
  };
  for (const auto& c : cases) EXPECT_THROW(writeJson(c.value, c.style), ArgumentError);
}

}  // namespace
}  // namespace nuvrel

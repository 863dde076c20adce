/*
 * Exercises StrictDecoder by running small JSON documents through it and looking at which field it
 * blames. kDecoder turns each complaint into a RecordError; failingField() parses a document,
 * opens its root as a map, runs a test body on it and reduces the outcome to one string. Most
 * tests are therefore tables of document, access and expected path, where an empty string means
 * the access succeeded. The last test uses a handler that returns, to show what happens without a
 * throw.
 */
#include "base/decoding.h"

#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/json.h"

namespace nuvrel {
namespace {

// A caller-specific failure, to show the decoder throws what the caller asks for.
struct RecordError {
  // Path of the offending value, such as "l[1]"; empty when the root itself is wrong.
  QString field;
  QString reason;
};

const StrictDecoder kDecoder([](const QString& field, const QString& reason) {
  throw RecordError{field, reason};
});

// Runs body on the parsed document; returns the failing field, or "" on success.
template <typename Body>
std::string failingField(std::string_view json, Body body) {
  // Parsed outside the try block, so a malformed test document escapes as an exception instead of
  // looking like a decoding failure.
  const Value doc = parseJson(json);
  try {
    // Inside the try block, because a root that is not an object, such as [], already fails here.
    const StrictMap map = kDecoder.map(doc);
    body(map);
    return "";
  } catch (const RecordError& e) {
    // A root failure has an empty path, which would read as success, so it gets a name of its own.
    return e.field.isEmpty() ? "<root>" : e.field.toStdString();
  }
}

TEST(StrictDecoderTest, KeySets) {
  // The three rules differ in what they tolerate: exactKeys() neither missing nor extra keys,
  // requireKeys() extra ones, allowKeys() missing ones.
  auto exact = [](const StrictMap& m) { m.exactKeys({"a", "b"}); };
  auto required = [](const StrictMap& m) { m.requireKeys({"a", "b"}); };
  auto allowed = [](const StrictMap& m) { m.allowKeys({"a", "b"}); };
  EXPECT_EQ(failingField(R"({"a":1,"b":2})", exact), "");
  EXPECT_EQ(failingField(R"({"a":1})", exact), "b");
  EXPECT_EQ(failingField(R"({"a":1,"b":2,"c":3})", exact), "c");
  EXPECT_EQ(failingField(R"({"a":1,"b":2,"c":3})", required), "");
  EXPECT_EQ(failingField(R"({"b":null})", required), "a");
  EXPECT_EQ(failingField(R"({"b":1})", allowed), "");
  EXPECT_EQ(failingField(R"({"d":1})", allowed), "d");
  EXPECT_EQ(failingField(R"([])", exact), "<root>");
}

TEST(StrictDecoderTest, TypedFieldsAndRules) {
  // Static, so the captureless lambdas in the table can take its address. The alternation has to
  // be anchored as a whole: "ab-12" matches through its second branch, while "ab-12x" must not
  // pass on its leading part.
  static const QRegularExpression kId = anchoredRegex(QStringLiteral("[a-z]+|[a-z]+-[0-9]+"));
  struct Case {
    const char* json;
    std::function<void(const StrictMap&)> body;
    const char* failing;
  };
  // The two characters of "é😀" take 2 + 4 bytes and 1 + 2 UTF-16 units. A minimum of 3 characters
  // must fail, though it would pass if units were counted. Integers are judged by token, so 5.0 is
  // refused as an integer while 5 is accepted as a number. "Zm9v" decodes to 3 bytes, which fits
  // an expected length of 3 and not 32. Failing paths join keys with dots and count list items
  // from 0, as in "o.x.y[1].z".
  const Case cases[] = {
      {R"({"s":"abc"})", [](auto& m) { EXPECT_EQ(m.string("s"), "abc"); }, ""},
      {R"({"s":1})", [](auto& m) { m.string("s"); }, "s"},
      {R"({"s":null})", [](auto& m) { m.string("s"); }, "s"},
      {R"({})", [](auto& m) { m.string("s"); }, "s"},
      {R"({"s":"ab-12"})", [](auto& m) { m.string("s", {.pattern = &kId}); }, ""},
      // Anchored: a matching prefix or the first alternative alone is not enough.
      {R"({"s":"ab-12x"})", [](auto& m) { m.string("s", {.pattern = &kId}); }, "s"},
      {R"({"s":"Ab"})", [](auto& m) { m.string("s", {.pattern = &kId}); }, "s"},
      // "é😀" is 2 code points, 6 UTF-8 bytes, 3 UTF-16 units.
      {R"({"s":"é😀"})", [](auto& m) { m.string("s", {.maxChars = 2}); }, ""},
      {R"({"s":"é😀"})", [](auto& m) { m.string("s", {.maxChars = 1}); }, "s"},
      {R"({"s":"é😀"})", [](auto& m) { m.string("s", {.minChars = 3}); }, "s"},
      {R"({"s":"é😀"})", [](auto& m) { m.string("s", {.maxBytes = 6}); }, ""},
      {R"({"s":"é😀"})", [](auto& m) { m.string("s", {.maxBytes = 5}); }, "s"},
      {R"({"n":5})", [](auto& m) { m.integer("n", {.min = 5, .max = 5}); }, ""},
      {R"({"n":6})", [](auto& m) { m.integer("n", {.max = 5}); }, "n"},
      {R"({"n":-1})", [](auto& m) { m.integer("n", {.min = 0}); }, "n"},
      {R"({"n":5.0})", [](auto& m) { m.integer("n"); }, "n"},
      {R"({"n":5})", [](auto& m) { EXPECT_EQ(m.number("n"), 5.0); }, ""},
      {R"({"n":"5"})", [](auto& m) { m.number("n"); }, "n"},
      {R"({"b":false})", [](auto& m) { EXPECT_FALSE(m.boolean("b")); }, ""},
      {R"({"b":0})", [](auto& m) { m.boolean("b"); }, "b"},
      {R"({"k":"Zm9v"})", [](auto& m) { EXPECT_EQ(m.base64Url("k", 3).size(), 3u); }, ""},
      {R"({"k":"Zm9v"})", [](auto& m) { m.base64Url("k", 32); }, "k"},
      {R"({"o":{"x":{"y":[1,{"z":true}]}}})",
       [](auto& m) { m.map("o").map("x").list("y").map(1).string("z"); }, "o.x.y[1].z"},
      {R"({"l":[1,2,3]})", [](auto& m) { m.list("l").sizeWithin(1, 2); }, "l"},
      {R"({"l":["a",2]})", [](auto& m) { m.list("l").strings(); }, "l[1]"},
      {R"({"l":{}})", [](auto& m) { m.list("l"); }, "l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(failingField(c.json, c.body), c.failing);
  }
}

TEST(StrictDecoderTest, OptionalFieldsAndNull) {
  // Gives three states to tell apart: a key with a value, a key with null, and a key that is
  // missing.
  const char* doc = R"({"present":"x","nothing":null})";
  EXPECT_EQ(failingField(doc,
                         [](const StrictMap& m) {
                           EXPECT_EQ(m.optionalString("present"), QStringLiteral("x"));
                           EXPECT_EQ(m.optionalString("absent"), std::nullopt);
                           EXPECT_EQ(m.optionalString("nothing"), std::nullopt);
                           // NullMeans::Invalid concerns an explicit null; a missing key still
                           // gives nullopt.
                           EXPECT_EQ(m.optionalInteger("absent", {}, NullMeans::Invalid),
                                     std::nullopt);
                           // A null entry counts as present for has(), and a missing key does not
                           // count as null.
                           EXPECT_TRUE(m.isNull("nothing"));
                           EXPECT_FALSE(m.isNull("absent"));
                           EXPECT_TRUE(m.has("nothing"));
                           EXPECT_FALSE(m.optionalMap("nothing"));
                         }),
            "");
  // By default null reads like a missing key; here the caller asks for it to be a failure.
  EXPECT_EQ(failingField(doc, [](auto& m) { m.optionalString("nothing", {}, NullMeans::Invalid); }),
            "nothing");
  // Optional covers absence, not a wrong type: text in place of an integer is still refused.
  EXPECT_EQ(failingField(doc, [](auto& m) { m.optionalInteger("present"); }), "present");
}

TEST(StrictDecoderTest, FallsBackToFormatErrorWhenTheCallerDoesNotThrow) {
  // This handler returns normally. integer() has no value to give back then, so the decoder throws
  // on its own.
  const StrictDecoder lenient([](const QString&, const QString&) {});
  EXPECT_THROW(lenient.integer(Value("x"), QStringLiteral("n")), FormatError);
}

}  // namespace
}  // namespace nuvrel

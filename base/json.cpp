/*
 * Reads JSON text into a Value, writes a Value as JSON, and sorts the object keys of JSON text
 * without turning its fractional numbers into doubles. Both readers go through runSax, which
 * checks the text and feeds parser events to a builder. Each builder keeps a stack of open
 * containers; a finished value joins the container on top or, with none open, becomes the root. A
 * callback that returns false ends the parse, and runSax turns the stored reason into a
 * FormatError. Writing uses no builder: Writer walks the Value recursively and throws
 * ArgumentError for what the chosen style cannot express.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/encoding.h"
#include "base/failure.h"

namespace nuvrel {
namespace {

constexpr const char* kJsonInvalid = "json.invalid";

[[noreturn]] void invalid(const char* reason) {
  throw FormatError(QString::fromLatin1(reason), kJsonInvalid);
}

// Objects up to this size are checked for duplicate keys by a linear scan; larger ones get a
// hash index so that a huge object does not take quadratic time.
constexpr std::size_t kLinearKeyScan = 16;

// One open container. isMap tells which of map and list is in use, and key holds the name from
// key() until add() receives its value. The positions in index stay right because entries are only
// appended.
struct Frame {
  bool isMap = false;
  ValueMap map;
  ValueList list;
  std::string key;
  // key hash -> entry index; built once the object outgrows the linear scan.
  std::unique_ptr<std::unordered_multimap<std::size_t, std::size_t>> index;
};

class ValueBuilder {
 public:
  using json = nlohmann::json;

  explicit ValueBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {
    // maxDepth comes from the caller and may be large, so the memory set aside up front is capped
    // at 32 frames.
    stack_.reserve(std::min<std::size_t>(maxDepth, 32));
  }

  const char* error() const { return error_; }
  // Moves the tree out, so call it once, after a successful parse.
  Value takeRoot() { return std::move(root_); }

  bool null() { return add(Value()); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(json::number_integer_t v) { return add(Value(static_cast<std::int64_t>(v))); }
  // The parser reports non-negative integers here. Value stores int64, so 9223372036854775807
  // passes and 9223372036854775808 is refused; negative integers arrive through number_integer and
  // already fit.
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) return fail("integer out of range");
    return add(Value(static_cast<std::int64_t>(v)));
  }
  bool number_float(json::number_float_t v, const json::string_t& token) {
    // The lexer turns integers beyond uint64 into floats; an integer token stays an integer.
    if (token.find_first_of(".eE") == std::string::npos) return fail("integer out of range");
    if (!std::isfinite(v)) return fail("number out of range");
    return add(Value(static_cast<double>(v)));
  }
  // Copied, not moved: the lexer reuses the buffer, and stealing it costs an allocation per token.
  bool string(json::string_t& s) { return add(Value(std::string(s))); }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    stack_.emplace_back().isMap = true;
    return true;
  }
  // Refuses a repeated key before its value is read, so add() can append without a lookup.
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    if (isDuplicate(f, k)) return fail("duplicate object key");
    f.key = k;
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    stack_.emplace_back();
    return true;
  }
  bool end_array() { return leave(); }

  // Keeps a reason that was already set. The library's own message is dropped, as it can quote the
  // input.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (error_ == nullptr) error_ = "malformed JSON";
    return false;
  }

 private:
  bool fail(const char* reason) {
    error_ = reason;
    return false;
  }

  bool enter() {
    // The size counts containers already open. With maxDepth_ 2, [[1]] passes and [[[1]]] fails;
    // with 0, only a bare scalar is accepted.
    if (stack_.size() >= maxDepth_) return fail("nesting too deep");
    return true;
  }

  bool leave() {
    Frame& f = stack_.back();
    // The contents must leave the frame before pop_back destroys it, and the pop must precede
    // add() so that the value lands in the parent.
    Value v = f.isMap ? Value(std::move(f.map)) : Value(std::move(f.list));
    stack_.pop_back();
    return add(std::move(v));
  }

  static std::size_t hashKey(const std::string& k) { return std::hash<std::string>{}(k); }

  static bool isDuplicate(Frame& f, const std::string& k) {
    const auto& entries = f.map.entries();
    if (!f.index) {
      for (const auto& e : entries)
        if (e.first == k) return true;
      return false;
    }
    // Equal hashes only make candidates. The keys themselves are compared, so a collision between
    // different keys is not taken for a duplicate.
    auto [it, end] = f.index->equal_range(hashKey(k));
    for (; it != end; ++it)
      if (entries[it->second].first == k) return true;
    return false;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.isMap) {
      f.list.push_back(std::move(v));
      return true;
    }
    f.map.appendUnchecked(std::move(f.key), std::move(v));
    // A moved-from string has an unspecified value; clearing makes the next use start from a known
    // state.
    f.key.clear();
    const auto& entries = f.map.entries();
    if (f.index) {
      // f.key has been moved away by now, so the key is read back from the entry just appended.
      f.index->emplace(hashKey(entries.back().first), entries.size() - 1);
    } else if (entries.size() >= kLinearKeyScan) {
      // Reached when the 16th entry is added. All 16 are indexed at once, the newest included, so
      // the 17th key is the first to be looked up by hash.
      f.index = std::make_unique<std::unordered_multimap<std::size_t, std::size_t>>();
      f.index->reserve(entries.size() * 4);
      for (std::size_t i = 0; i < entries.size(); ++i)
        f.index->emplace(hashKey(entries[i].first), i);
    }
    return true;
  }

  std::size_t maxDepth_;
  std::vector<Frame> stack_;
  Value root_;
  const char* error_ = nullptr;
};

// ---- writer ----

[[noreturn]] void unwritable(const char* reason) {
  throw ArgumentError(QStringLiteral("value"), QString::fromLatin1(reason), "json.unwritable");
}

// The JSON string of valid UTF-8 text: quotes, backslashes and control characters escaped,
// everything else raw.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test for
    // control characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Appends to one string for the whole walk. If a write throws, out_ holds a partial document, so
// take() belongs after a write that returned.
class Writer {
 public:
  explicit Writer(JsonStyle style) : style_(style) {}

  std::string take() { return std::move(out_); }

  void write(const Value& v) {
    switch (v.type()) {
      case Value::Type::Null:
        out_ += "null";
        return;
      case Value::Type::Bool:
        out_ += v.asBool() ? "true" : "false";
        return;
      case Value::Type::Int:
        writeInt(v.asInt());
        return;
      case Value::Type::Double:
        writeDouble(v.asDouble());
        return;
      case Value::Type::String:
        writeString(v.asString());
        return;
      case Value::Type::Bytes:
        // unwritable never returns, so control cannot fall into the List case.
        unwritable("bytes have no JSON form");
      case Value::Type::List: {
        out_ += '[';
        bool first = true;
        for (const auto& item : v.asList()) {
          if (!first) out_ += ',';
          first = false;
          write(item);
        }
        out_ += ']';
        return;
      }
      case Value::Type::Map:
        writeMap(v.asMap());
        return;
    }
  }

 private:
  void writeInt(std::int64_t i) {
    // The longest int64, -9223372036854775808, takes 20 characters. to_chars adds no terminator,
    // hence the append by pointer range.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  void writeDouble(double d) {
    // Goes by type, not by value: a Double holding 2.0 is refused as well.
    if (style_ == JsonStyle::Canonical) unwritable("canonical JSON has no floating-point numbers");
    if (!std::isfinite(d)) unwritable("non-finite number");
    char buf[32];
    // Gives the shortest text that reads back as the same double, at most 24 characters.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    out_ += text;
    // 3.0 is printed as "3", which parseJson would read as an Int; the suffix keeps it a Double. A
    // form such as 1e+30 is already marked by its exponent.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  void writeString(const std::string& s) {
    // Covers map keys too, since writeMap sends them through here.
    if (!isValidUtf8(s)) unwritable("string is not UTF-8");
    if (style_ != JsonStyle::Canonical) {
      appendEscaped(out_, s);
      return;
    }
    // Canonical strings escape just the quote and the backslash, so a newline goes out as the raw
    // byte here and as \n in the other styles.
    out_ += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }

  void writeMap(const ValueMap& map) {
    out_ += '{';
    // Compact keeps the order of the map's entries; every other style, Canonical included, takes
    // the sorting branch.
    if (style_ == JsonStyle::Compact) {
      bool first = true;
      for (const auto& [k, v] : map) {
        if (!first) out_ += ',';
        first = false;
        writeString(k);
        out_ += ':';
        write(v);
      }
    } else {
      // Sorting pointers leaves the caller's map untouched and copies no values; they are valid
      // while the map stays unchanged.
      std::vector<const ValueMap::Entry*> sorted;
      sorted.reserve(map.size());
      for (const auto& e : map) sorted.push_back(&e);
      // std::string compares as unsigned bytes, which for UTF-8 is code point order.
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* e : sorted) {
        if (!first) out_ += ',';
        first = false;
        writeString(e->first);
        out_ += ':';
        write(e->second);
      }
    }
    out_ += '}';
  }

  JsonStyle style_;
  std::string out_;
};

// ---- key sorting with number tokens kept ----

struct TokenMember;

// A parsed node whose scalars are kept as their JSON text. Members are a struct of their own:
// a std::pair of a type that is still incomplete is not allowed by every standard library.
struct TokenNode {
  // With both flags false the node is a scalar, and text holds its finished JSON.
  bool isMap = false;
  bool isList = false;
  std::string text;
  std::vector<TokenMember> members;
  std::vector<TokenNode> items;
};

struct TokenMember {
  std::string key;
  TokenNode value;
};

// Answers the same parser events as ValueBuilder but stores scalars as text, and looks for
// duplicate keys when an object closes, not when a key arrives.
class TokenTreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TokenTreeBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  const char* error() const { return error_; }
  TokenNode takeRoot() { return std::move(root_); }

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) return fail("integer out of range");
    return scalar(std::to_string(v));
  }
  bool number_float(json::number_float_t v, const json::string_t& token) {
    if (token.find_first_of(".eE") == std::string::npos) return fail("integer out of range");
    if (!std::isfinite(v)) return fail("number out of range");
    // The source token is kept, so 1.50 stays 1.50 and 1E2 stays 1E2.
    return scalar(token);
  }
  bool string(json::string_t& s) {
    std::string text;
    text.reserve(s.size() + 2);
    appendEscaped(text, s);
    return scalar(std::move(text));
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(true); }
  bool key(json::string_t& k) {
    // Adds the member with an empty node; add() fills it in later. Nested containers have frames
    // of their own, so this member is still the last one when its value is complete.
    stack_.back().members.push_back(TokenMember{std::string(k), TokenNode{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (error_ == nullptr) error_ = "malformed JSON";
    return false;
  }

 private:
  bool fail(const char* reason) {
    error_ = reason;
    return false;
  }
  bool open(bool isMap) {
    if (stack_.size() >= maxDepth_) return fail("nesting too deep");
    TokenNode node;
    node.isMap = isMap;
    node.isList = !isMap;
    stack_.push_back(std::move(node));
    return true;
  }
  bool close() {
    TokenNode node = std::move(stack_.back());
    stack_.pop_back();
    if (node.isMap) {
      // Sorting puts equal keys side by side, so comparing neighbours finds every duplicate. The
      // sort need not be stable, because an object with equal keys is refused.
      std::sort(node.members.begin(), node.members.end(),
                [](const auto& a, const auto& b) { return a.key < b.key; });
      for (std::size_t i = 1; i < node.members.size(); ++i) {
        if (node.members[i - 1].key == node.members[i].key) {
          return fail("duplicate object key");
        }
      }
    }
    return add(std::move(node));
  }
  bool scalar(std::string text) {
    TokenNode node;
    node.text = std::move(text);
    return add(std::move(node));
  }
  bool add(TokenNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
    } else if (stack_.back().isMap) {
      stack_.back().members.back().value = std::move(node);
    } else {
      stack_.back().items.push_back(std::move(node));
    }
    return true;
  }

  std::size_t maxDepth_;
  std::vector<TokenNode> stack_;
  TokenNode root_;
  const char* error_ = nullptr;
};

// Keys are stored decoded and need escaping here, while scalar text is already JSON and is copied
// as it stands. No whitespace is written.
void writeTokens(const TokenNode& node, std::string& out) {
  if (node.isMap) {
    out += '{';
    for (std::size_t i = 0; i < node.members.size(); ++i) {
      if (i > 0) out += ',';
      appendEscaped(out, node.members[i].key);
      out += ':';
      writeTokens(node.members[i].value, out);
    }
    out += '}';
  } else if (node.isList) {
    out += '[';
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      if (i > 0) out += ',';
      writeTokens(node.items[i], out);
    }
    out += ']';
  } else {
    out += node.text;
  }
}

// Runs one of the builders over the text with the reader's checks; throws FormatError.
template <class Builder>
void runSax(std::string_view text, const JsonReadOptions& options, Builder& builder) {
  // A maxBytes of 0 means no limit.
  if (options.maxBytes != 0 && text.size() > options.maxBytes) invalid("document too large");
  // nlohmann's lexer reads a NUL byte as the end of input, which would let trailing data through.
  // A raw NUL is never valid JSON (inside strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) invalid("malformed JSON");
  const char* begin = text.data();
  bool ok = false;
  try {
    // Strict mode refuses anything but whitespace after the first value. Parser exceptions become
    // the same FormatError; others, such as a failed allocation, pass through.
    ok = nlohmann::json::sax_parse(begin, begin + text.size(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) invalid(builder.error() != nullptr ? builder.error() : "malformed JSON");
}

}  // namespace

std::string sortJsonKeys(std::string_view text, const JsonReadOptions& options) {
  TokenTreeBuilder builder(options.maxDepth);
  runSax(text, options, builder);
  std::string out;
  // Sorting keeps the length, while dropped whitespace and shorter escapes only reduce it, so the
  // input size is enough.
  out.reserve(text.size());
  writeTokens(builder.takeRoot(), out);
  return out;
}

Value parseJson(std::string_view text, const JsonReadOptions& options) {
  ValueBuilder builder(options.maxDepth);
  runSax(text, options, builder);
  // Reached only if runSax did not throw, so a partly built tree is never returned.
  return builder.takeRoot();
}

std::string writeJson(const Value& value, JsonStyle style) {
  Writer writer(style);
  writer.write(value);
  return writer.take();
}

}  // namespace nuvrel

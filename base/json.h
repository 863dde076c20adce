#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/value.h"

namespace nuvrel {

struct JsonReadOptions {
  // Containers nested deeper than this are refused; the top-level container is depth 1.
  std::size_t maxDepth = 64;
  // 0 means no limit.
  std::size_t maxBytes = 0;
};

// Strict JSON reader. Integer tokens become Int (outside int64 is an error), tokens with a
// fraction or exponent become Double, so 1, 1.0 and 1e0 stay distinct. Refuses duplicate keys
// (compared after unescaping), nesting deeper than maxDepth, trailing data, invalid UTF-8 and
// non-finite numbers. Throws FormatError with code "json.invalid"; the message never quotes
// the input.
Value parseJson(std::string_view text, const JsonReadOptions& options = {});

enum class JsonStyle {
  // No whitespace, keys in insertion order.
  Compact,
  // No whitespace, keys sorted by UTF-8 bytes (code point order) at every level.
  SortedKeys,
  // Canonical JSON of signed-metadata frameworks: sorted keys, no whitespace, strings escape
  // only backslash and quote (every other byte is written raw), integers only.
  Canonical,
};

// Throws ArgumentError for bytes, non-finite doubles, strings that are not UTF-8, and any
// double in the canonical style. Doubles are written shortest round-trip and always with a
// '.' or an exponent so that they read back as doubles.
std::string writeJson(const Value& value, JsonStyle style = JsonStyle::Compact);

// The JSON text written again compactly with the keys of every object sorted (as SortedKeys),
// each number token exactly as it was written, so that a document checked and saved again
// differs from what was received only in its key order and white space. Refuses what
// parseJson refuses, with the same error.
std::string sortJsonKeys(std::string_view text, const JsonReadOptions& options = {});

}  // namespace nuvrel

/*
 * Tests untyped JSON values for the diagnostics code: each pointer overload turns null or a wrong
 * type into a refusal, and the text overloads hold the format rules. The channel helper copies an
 * id only after the same test.
 */
#include "host/diagnostics/diagnostic_values.h"

#include <cmath>

#include "base/encoding.h"

namespace nuvrel::host {

std::optional<std::int64_t> jsonInteger(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->isInt()) {
    if (value->asInt() < 0) return std::nullopt;
    return value->asInt();
  }
  if (!value->isDouble()) return std::nullopt;
  const double d = value->asDouble();
  // 2^63 is exact in a double; anything at or above it does not fit.
  if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0 || std::trunc(d) != d) {
    // Refused rather than rounded or clamped: 5.0 gives 5, while 5.5, -1.0 and NaN give none.
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

std::optional<bool> jsonBool(const Value* value) {
  if (value == nullptr || !value->isBool()) return std::nullopt;
  return value->asBool();
}

bool isAttemptId(std::string_view text) {
  // The format test comes first, so positions 14 and 19 are read only in text it accepted.
  return isCanonicalUuid(text) && text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool isAttemptId(const Value* value) {
  return value != nullptr && value->isString() && isAttemptId(std::string_view(value->asString()));
}

bool isBuildNumber(std::string_view text) {
  constexpr std::string_view kLargest = "18446744073709551615";
  if (text.empty() || text.size() > kLargest.size() || text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // With equal length and digits only, text order is number order: "18446744073709551616" fails on
  // its last digit.
  return text.size() < kLargest.size() || text <= kLargest;
}

bool isBuildNumber(const Value* value) {
  return value != nullptr && value->isString() &&
         isBuildNumber(std::string_view(value->asString()));
}

ValueMap copyDiagnosticAttemptId(ValueMap options, const Value* value) {
  if (isAttemptId(value)) options.set("diagnosticAttemptId", *value);
  return options;
}

}  // namespace nuvrel::host

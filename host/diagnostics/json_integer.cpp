#include "host/diagnostics/json_integer.h"

#include <cmath>

namespace nuvrel::host {

std::optional<std::int64_t> jsonInteger(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->isInt()) {
    if (value->asInt() < 0) return std::nullopt;
    return value->asInt();
  }
  if (!value->isDouble()) return std::nullopt;
  const double number = value->asDouble();
  // 2^63 is exact as a double; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(number) || number < 0 || number >= kLimit || std::trunc(number) != number) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

}  // namespace nuvrel::host

#pragma once

#include <cstdint>
#include <optional>

#include "base/value.h"

namespace nuvrel::host {

// A count read from JSON that an extension or a journal wrote: a number that is not a
// Boolean, finite, not negative, below 2^63 and integral (12.0 counts as 12). Anything else,
// an absent value (null pointer) included, is none.
std::optional<std::int64_t> jsonInteger(const Value* value);

}  // namespace nuvrel::host

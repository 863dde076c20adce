#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/value.h"

namespace nuvrel::host {

// The host's JSON value tests, shared by its diagnostics, its tunnel starts and its probe
// reply check. Each takes an optional value (null pointer: absent).

inline constexpr std::int64_t kJournalCounterLimit = 1000000000000;

// A non-negative integral number below 2^63 in any notation (5.0 counts as 5); never a
// Boolean, a string or a fraction.
std::optional<std::int64_t> jsonInteger(const Value* value);
// A JSON Boolean only (a number is no Boolean).
std::optional<bool> jsonBool(const Value* value);
// The whole string is a lower-case version-4 UUID.
bool isAttemptId(const Value* value);
bool isAttemptId(std::string_view text);
// 1 to 20 digits, no leading zero, at most the largest unsigned 64-bit number.
bool isBuildNumber(const Value* value);
bool isBuildNumber(std::string_view text);
// `options` with "diagnosticAttemptId" added when `value` is an attempt id; never fails.
ValueMap copyDiagnosticAttemptId(ValueMap options, const Value* value);

// The same tests over a channel argument that may be absent.
inline bool isAttemptId(const std::optional<Value>& value) {
  return isAttemptId(value ? &*value : nullptr);
}
inline ValueMap copyDiagnosticAttemptId(ValueMap options, const std::optional<Value>& value) {
  return copyDiagnosticAttemptId(std::move(options), value ? &*value : nullptr);
}

}  // namespace nuvrel::host

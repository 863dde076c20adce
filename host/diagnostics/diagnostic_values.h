#pragma once

#include <optional>

#include "base/value.h"

namespace nuvrel::host {

// Whether the value is text that is, as a whole, a lower-case version-4 UUID.
bool isAttemptId(const std::optional<Value>& value);

// The start options with "diagnosticAttemptId" set when the argument is an attempt id;
// otherwise unchanged. Never fails: a missing or malformed id only leaves the option out.
ValueMap copyDiagnosticAttemptId(ValueMap options, const std::optional<Value>& value);

}  // namespace nuvrel::host

#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace nuvrel::host::report_checks {

// Rules that both report schemas share.

inline constexpr std::size_t kMaxReportBytes = 1048576;

// The text parsed as a JSON object when it is within kMaxReportBytes (tested before parsing).
std::optional<Value> parseReportObject(std::string_view text);
// The accepted text written compactly with sorted keys, number tokens as received; none when
// it cannot be written.
std::optional<std::string> canonical(std::string_view text);

bool oneOf(const Value* value, std::initializer_list<const char*> texts);
// "unknown" or a system build string such as 23F79.
bool isBuildText(const Value* value);
// 32 lower-case hexadecimal characters.
bool isRequestId(const Value& value);
// osBuild a build text, platform "ios", "macos" or "unknown", and the three version texts.
bool headerValid(const ValueMap& document);

}  // namespace nuvrel::host::report_checks

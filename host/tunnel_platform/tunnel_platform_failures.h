#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <string>

#include "embedder/method_codec.h"

namespace nuvrel::host {

// The failure's own description, as the channel's error messages carry it: its message, else
// its code. Never more than the failure itself says.
QString describeFailure(const std::exception_ptr& failure);

inline MethodError channelError(std::string code, std::optional<std::string> message) {
  return MethodError{std::move(code), std::move(message), {}};
}

}  // namespace nuvrel::host

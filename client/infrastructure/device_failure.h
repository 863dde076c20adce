#pragma once

#include <string>

#include "base/failure.h"

namespace nuvrel::app {

// A failure of the device and connection HTTP exchanges and of the device records, told apart
// by code ("device.unavailable", "device.response_invalid", ...).
class DeviceFailure : public Failure {
 public:
  using Failure::Failure;
};

}  // namespace nuvrel::app

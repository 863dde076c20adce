#pragma once

#include <string>

#include "client/diagnostics/recorded_failure.h"

namespace nuvrel::app {

// A failure of the device and connection HTTP exchanges and of the device records, told apart
// by code ("device.unavailable", "device.response_invalid", ...). The event log records its
// code as it stands.
class DeviceFailure : public RecordedFailure {
 public:
  using RecordedFailure::RecordedFailure;
};

}  // namespace nuvrel::app

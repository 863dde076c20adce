#pragma once

#include <string>

#include "base/failure.h"

namespace nuvrel::app {

// A failure whose code the event log records as it stands (normalised by the event schema).
// The device and sign-in failures derive from it; every other failure type is recorded as
// "unknown", so a failure never carries more into diagnostics than an allow-listed code.
class RecordedFailure : public Failure {
 public:
  using Failure::Failure;
};

}  // namespace nuvrel::app

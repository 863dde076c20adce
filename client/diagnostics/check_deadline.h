#pragma once

#include <chrono>

#include "base/failure.h"

namespace nuvrel::app {

// The time limits of the connection check and its snapshot are fixed; checking them once at
// construction keeps a mistaken edit from turning a bounded wait into an endless one.
inline std::chrono::milliseconds checkDeadline(std::chrono::milliseconds limit,
                                               std::chrono::milliseconds bound) {
  if (limit <= std::chrono::milliseconds(0) || limit > bound) {
    throw ArgumentError(QStringLiteral("limit"),
                        QStringLiteral("Check deadlines must be positive and bounded"));
  }
  return limit;
}

}  // namespace nuvrel::app

// The native connection runtime over the fake native host and the scripted device transport,
// with the waits its tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/connection/native_connection_runtime.h"
#include "client/connection/tests/runtime_test_support.h"

namespace nuvrel::app::test {

using namespace std::chrono_literals;

class NativeConnectionRuntimeTest : public RuntimeFixture {
 protected:
  template <class T>
  std::string outcomeOf(const Future<T>& future, std::chrono::milliseconds budget = 24h) {
    nuvrel::test::detail::runManualUntil(
        scheduler_, [&] { return future.isReady(); }, budget);
    if (!future.isReady()) return "pending";
    return future.hasFailure() ? failureCodeOf(future) : "ok";
  }

  // Runs the background give-up to its end.
  void settle() {
    while (runtime_.hasOutstandingSettlement() && scheduler_.advanceToNextTimer()) {
    }
    scheduler_.runUntilIdle();
  }
};

}  // namespace nuvrel::app::test

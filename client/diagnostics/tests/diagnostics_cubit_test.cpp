/*
 * Checks that a fresh DiagnosticsCubit reports the default, idle and empty state, hashes like it,
 * and sends nothing on its stream: subscribing delivers no state, and close() runs the done
 * callback exactly once before it returns.
 */
#include "client/diagnostics/diagnostics_cubit.h"

#include <gtest/gtest.h>

namespace nuvrel::app {
namespace {

TEST(DiagnosticsCubitTest, HoldsTheConstantStateUntilClosed) {
  DiagnosticsCubit cubit;
  EXPECT_FALSE(cubit.state().busy());
  EXPECT_TRUE(cubit.state().message().isEmpty());
  EXPECT_TRUE(cubit.state().failureCode().isEmpty());
  EXPECT_TRUE(cubit.state().events().isEmpty());
  EXPECT_EQ(cubit.state(), DiagnosticsState());
  EXPECT_EQ(qHash(cubit.state(), 7), qHash(DiagnosticsState(), 7));

  int states = 0;
  int done = 0;
  Subscription subscription =
      cubit.stream([&](const DiagnosticsState&) { ++states; }, [&] { ++done; });
  cubit.close();
  EXPECT_TRUE(cubit.isClosed());
  EXPECT_EQ(states, 0);
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace nuvrel::app

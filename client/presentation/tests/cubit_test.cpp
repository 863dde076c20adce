/*
 * Exercises the state holder's contract: emit() stores a state and tells subscribers, unless it
 * equals the current one or the cubit is closed. Two small subclasses expose emit() through set(),
 * one with a comparable state and one without.
 */
#include "client/presentation/cubit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvrel::app {
namespace {

// The defaulted operator== is what lets equal states be skipped; removing it would make each set()
// emit.
struct Counter {
  int value = 0;
  friend bool operator==(const Counter&, const Counter&) = default;
};

class CounterCubit : public Cubit<Counter> {
 public:
  CounterCubit() : Cubit(Counter{}) {}
  void set(int v) { emit(Counter{v}); }
};

// A state that is never merged with an equal one.
struct Notice {
  int value = 0;
};

class NoticeCubit : public Cubit<Notice> {
 public:
  NoticeCubit() : Cubit(Notice{}) {}
  void set(int v) { emit(Notice{v}); }
};

// The first 0 equals the initial state and the second 1 repeats the current one, so neither is
// heard. The last 1 is, since only the current state is compared, not earlier ones.
TEST(CubitTest, EmitsChangesAndSkipsEqualStates) {
  CounterCubit cubit;
  std::vector<int> seen;
  auto subscription = cubit.stream([&](const Counter& c) { seen.push_back(c.value); });
  for (int v : {0, 1, 1, 2, 1}) cubit.set(v);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(cubit.state().value, 1);
}

TEST(CubitTest, NeverEmitsAfterClose) {
  CounterCubit cubit;
  std::vector<std::string> seen;
  auto subscription =
      cubit.stream([&](const Counter& c) { seen.push_back(std::to_string(c.value)); },
                   [&] { seen.push_back("done"); });
  cubit.set(1);
  cubit.close();
  cubit.set(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "done"}));
  EXPECT_EQ(cubit.state().value, 1);
  EXPECT_TRUE(cubit.isClosed());
  // Subscribing after close() reports done immediately, so a late listener does not wait forever.
  bool lateDone = false;
  auto late = cubit.stream([](const Counter&) {}, [&] { lateDone = true; });
  EXPECT_TRUE(lateDone);
}

TEST(CubitTest, CancelledSubscriberHearsNothingMore) {
  CounterCubit cubit;
  int calls = 0;
  auto subscription = cubit.stream([&](const Counter&) { ++calls; });
  cubit.set(1);
  subscription.cancel();
  cubit.set(2);
  EXPECT_EQ(calls, 1);
}

TEST(CubitTest, StatesWithoutEqualityAreAlwaysEmitted) {
  NoticeCubit cubit;
  int calls = 0;
  auto subscription = cubit.stream([&](const Notice&) { ++calls; });
  // Even the first 0, identical to the initial state, is delivered.
  cubit.set(0);
  cubit.set(0);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace nuvrel::app

/*
 * Checks that BroadcastStream calls its subscribers within emit and close, in subscription order,
 * and copes with subscriptions that end during a delivery or outlive the stream. No scheduler is
 * involved: callbacks append to a log, which the tests compare right after the calls.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/broadcast_stream.h"

namespace nuvrel {
namespace {

TEST(BroadcastStream, DeliversToEverySubscriberInOrderAndEndsWithDone) {
  BroadcastStream<int> stream;
  std::vector<std::string> log;
  Subscription a = stream.subscribe([&](int v) { log.push_back("a" + std::to_string(v)); },
                                    [&] { log.push_back("a done"); });
  Subscription b = stream.subscribe([&](int v) {
    log.push_back("b" + std::to_string(v));
    // The condition keeps the nested emit from repeating itself when 2 arrives.
    if (v == 1) stream.emit(2);  // re-entrant: delivered after 1 reached everyone
  });
  stream.emit(1);
  stream.close();
  // A closed stream delivers nothing more, so no entry for 3 appears.
  stream.emit(3);
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a done"}));
  EXPECT_EQ(stream.subscriberCount(), 0u);

  bool lateDone = false;
  // Subscribing to a closed stream reports done within the call itself.
  Subscription late = stream.subscribe([](int) {}, [&] { lateDone = true; });
  EXPECT_TRUE(lateDone);
}

TEST(BroadcastStream, SubscribersMayCancelThemselvesOrOthersDuringDelivery) {
  BroadcastStream<int> stream;
  std::vector<std::string> log;
  // Optionals let a callback destroy a subscription by resetting it, which cancels it. They are
  // declared before the callbacks, which capture them by reference.
  std::optional<Subscription> self;
  std::optional<Subscription> victim;
  self = stream.subscribe([&](int v) {
    log.push_back("self" + std::to_string(v));
    self.reset();
  });
  Subscription killer = stream.subscribe([&](int v) {
    log.push_back("killer" + std::to_string(v));
    // Runs before victim's turn, so victim misses even the 1 being delivered.
    victim.reset();
  });
  victim = stream.subscribe([&](int v) { log.push_back("victim" + std::to_string(v)); });
  stream.emit(1);
  stream.emit(2);
  EXPECT_EQ(log, (std::vector<std::string>{"self1", "killer1", "killer2"}));
  EXPECT_EQ(stream.subscriberCount(), 1u);
  killer.cancel();
  EXPECT_FALSE(killer.isActive());
  EXPECT_EQ(stream.subscriberCount(), 0u);
}

TEST(BroadcastStream, SubscriptionOutlivingItsStreamIsHarmless) {
  // Declared outside the block so that the stream is destroyed first.
  Subscription subscription;
  {
    BroadcastStream<int> stream;
    subscription = stream.subscribe([](int) {});
  }
  subscription.cancel();
  EXPECT_FALSE(subscription.isActive());
}

}  // namespace
}  // namespace nuvrel

/*
 * Checks that the fence is a flag which one caller at a time can raise, first call by call and
 * then with eight threads racing for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/tunnel_platform/app_update_preparation_fence.h"

namespace nuvrel::host {
namespace {

TEST(AppUpdatePreparationFenceTest, OnlyALoweredFenceCanBeRaised) {
  AppUpdatePreparationFence fence;
  EXPECT_FALSE(fence.isActive());
  EXPECT_TRUE(fence.tryActivate());
  EXPECT_FALSE(fence.tryActivate());
  EXPECT_TRUE(fence.isActive());
  fence.deactivate();
  // Lowering a fence that is already down is allowed and leaves it down.
  fence.deactivate();
  EXPECT_FALSE(fence.isActive());
  EXPECT_EQ(&AppUpdatePreparationFence::shared(), &AppUpdatePreparationFence::shared());
}

TEST(AppUpdatePreparationFenceTest, ExactlyOneOfManyRacingThreadsRaisesIt) {
  for (int round = 0; round < 50; ++round) {
    AppUpdatePreparationFence fence;
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (fence.tryActivate()) ++winners;
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_TRUE(fence.isActive());
  }
}

}  // namespace
}  // namespace nuvrel::host

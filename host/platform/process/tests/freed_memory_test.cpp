#include "host/platform/process/freed_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace nuvrel::host {
namespace {

// Allocates, touches and frees one block of `bytes`.
void useAndFree(std::size_t bytes) {
  void* block = std::malloc(bytes);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, bytes);
  std::free(block);
}

TEST(FreedMemory, LargeTemporariesLeaveNoFreeMemoryBehind) {
  returnFreedMemoryPromptly();
  constexpr std::size_t kLarge = 4 * 1024 * 1024;
  // Without fixed thresholds the first free raises them, and the second block of the same
  // size is carved from the heap and kept there once freed.
  const std::size_t before = mallinfo2().fordblks;
  useAndFree(kLarge);
  useAndFree(kLarge);
  useAndFree(kLarge / 2);
  const struct mallinfo2 after = mallinfo2();
  EXPECT_LT(after.fordblks, before + kLarge / 8) << "freed bytes kept by the allocator";
  EXPECT_LT(after.keepcost, kLarge / 8) << "free top of the heap not trimmed";
}

}  // namespace
}  // namespace nuvrel::host

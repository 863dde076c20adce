#include "host/platform/process/freed_memory.h"

#include <malloc.h>

namespace nuvrel::host {

namespace {
// glibc's own starting values; setting them explicitly turns their growth off.
constexpr int kMmapThresholdBytes = 128 * 1024;
constexpr int kTrimThresholdBytes = 128 * 1024;
}  // namespace

void returnFreedMemoryPromptly() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace nuvrel::host

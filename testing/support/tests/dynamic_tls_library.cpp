// A library with a thread_local of its own, loaded with dlopen() by the sanitizer defaults
// test: its TLS block is allocated on each thread's first use, as libnuvrel_app.so's is.
#include <cstdint>

namespace {
thread_local std::uint64_t tTouched = 0;
}  // namespace

// The address of this thread's block (the library's only thread_local), after first use.
extern "C" __attribute__((visibility("default"))) void* nuvrel_testing_touch_thread_block() {
  tTouched = 1;
  return &tTouched;
}

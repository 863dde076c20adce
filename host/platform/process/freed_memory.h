#pragma once

namespace nuvrel::host {

// Makes the allocator hand freed memory back to the system instead of keeping it. By default
// glibc raises its mmap and trim thresholds each time a large block is freed, so after one
// big temporary (reading a store, a system file) later temporaries of that size come from
// the heap and what they free stays resident for the life of the process. Fixed thresholds
// keep large blocks in their own mappings and trim the heap's free top. First thing in main,
// before any thread exists.
void returnFreedMemoryPromptly();

}  // namespace nuvrel::host

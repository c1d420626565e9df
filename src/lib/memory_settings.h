#pragma once
// How the C library's allocator gives memory back, in the program's process and in the web
// engine's (setup.cpp hands the same values to those through their environment).
#include <cstddef>

namespace zorv_lib {

// Blocks of this size and more get pages of their own, given back to the system when freed, and
// a heap gives back its free top past it. The library's default threshold climbs up to 32 MiB as
// large blocks are freed, after which they stay in the heap: the program's process kept some
// 14 MiB of freed memory 20 s after a sign-in to 20 rooms.
inline constexpr std::size_t kSmallHeapThreshold = 32 * 1024;
inline constexpr const char* kSmallHeapThresholdText = "32768";

// Sets the threshold for this process unless one was set from outside (MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_ or GLIBC_TUNABLES). Call first thing in main, before the first thread.
void keep_small_heap();

}  // namespace zorv_lib

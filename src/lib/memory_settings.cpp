/*
 * Fixes glibc's mmap and trim thresholds, which also stops their automatic growth; one variable
 * already set leaves both alone.
 */
#include "lib/memory_settings.h"

#include <malloc.h>

#include <cstdlib>

namespace zorv_lib {

void keep_small_heap() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_") || std::getenv("GLIBC_TUNABLES"))
    return;
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSmallHeapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kSmallHeapThreshold));
}

}  // namespace zorv_lib

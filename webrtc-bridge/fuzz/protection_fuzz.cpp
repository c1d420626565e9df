// libFuzzer target: received encrypted frames (clear header, split, unescape, open) and the
// packet trailer parser.
#include <cstddef>
#include <cstdint>

#include "protection_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protection_fuzz::run_one(data, size);
  return 0;
}

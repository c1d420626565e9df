// libFuzzer target: AV1 access-unit normalisation and the H.26x packet buffer.
#include <cstddef>
#include <cstdint>

#include "video_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  video_fuzz::run_one(data, size);
  return 0;
}

// libFuzzer target: AV1 access-unit normalisation and the H.26x packet buffer.
#include <cstddef>
#include <cstdint>

#include <rtc_base/logging.h>

#include "video_fuzz_driver.h"

// The buffer's warnings on hostile input would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  video_fuzz::run_one(data, size);
  return 0;
}

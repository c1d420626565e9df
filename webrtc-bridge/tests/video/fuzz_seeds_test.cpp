// Replays the video fuzz target's seed inputs (webrtc-bridge/fuzz/corpus), so that every input
// that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include <filesystem>

#include "video_fuzz_driver.h"
#include "video_test_support.h"

namespace {

TEST(VideoFuzzSeeds, ReplayWithoutFault) {
  const std::filesystem::path corpus = ZORV_VIDEO_FUZZ_CORPUS;
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const auto bytes = video_test::read_file(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    video_fuzz::run_one(bytes.data(), bytes.size());
    ++replayed;
  }
  EXPECT_GE(replayed, 7u);
}

}  // namespace

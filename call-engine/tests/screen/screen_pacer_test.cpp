#include <gtest/gtest.h>

#include "video/screen_memory_capture.h"
#include "video/screen_pacer.h"
#include "video/screen_share_start.h"
#include "video/share_test_pictures.h"
#include "video/share_picture_sink.h"

namespace zorv_call::video {
namespace {

using namespace std::chrono_literals;
using Clock = StillPacer::Clock;

TEST(StillPacer, NewPicturesAreHeldToTheFrameRateWithAMargin) {
  const auto t0 = Clock::now();
  CaptureCounters counters(t0);
  StillPacer pacer(33'333us, 100ms, t0);
  ASSERT_TRUE(pacer.admit(1, t0, counters, t0));  // next due: t0 + 33.3 ms
  const auto due = t0 + 33'333us;
  EXPECT_FALSE(pacer.admit(2, due - 15ms, counters, due - 15ms));
  EXPECT_EQ(counters.early.load(), 1u);
  EXPECT_TRUE(pacer.admit(3, due - 10ms, counters, due - 10ms));
  EXPECT_EQ(counters.handed_on.load(), 2u);
  // The capture side's next picture time: the next due less 35 % of an interval.
  EXPECT_EQ(counters.next_due.load(), 54'999u);  // 66 666 µs less 11 666.55 µs
}

TEST(StillPacer, AStillScreenIsSentAgainEveryRepeatInterval) {
  const auto t0 = Clock::now();
  CaptureCounters counters(t0);
  StillPacer pacer(33'333us, 1000ms, t0);
  ASSERT_TRUE(pacer.admit(7, t0, counters, t0));
  int repeats = 0;
  for (auto t = t0 + 33ms; t < t0 + 3500ms; t += 33ms) repeats += pacer.admit(7, t, counters, t);
  EXPECT_EQ(repeats, 3);
  // After a long still phase the first new picture goes at once, the next one an interval later.
  const auto later = t0 + 10s;
  EXPECT_TRUE(pacer.admit(8, later, counters, later));
  EXPECT_FALSE(pacer.admit(9, later + 10ms, counters, later + 10ms));
  EXPECT_TRUE(pacer.admit(10, later + 30ms, counters, later + 30ms));
}

TEST(StillPacer, RepeatIntervalFromTheEnvironment) {
  EXPECT_EQ(still_repeat_interval(std::string("1000")), 1000ms);
  EXPECT_EQ(still_repeat_interval(std::string("+250")), 250ms);
  for (const char* bad : {"", "+", "-5", "1e3", "ten", "99999999999999999999999"})
    EXPECT_EQ(still_repeat_interval(std::string(bad)), 100ms) << bad;
  EXPECT_EQ(still_repeat_interval(std::nullopt), 100ms);
}

TEST(ShareShapes, SizesKindsRatesAndHashes) {
  EXPECT_EQ(share_target_size(1920, 1080, 720), std::make_pair(1280u, 720u));
  EXPECT_EQ(share_target_size(1920, 1080, 0), std::make_pair(1920u, 1080u));
  EXPECT_EQ(share_target_size(1365, 767, 0), std::make_pair(1364u, 766u));
  EXPECT_EQ(share_preview_size(3840, 2160), std::make_pair(1280u, 720u));
  EXPECT_EQ(share_preview_size(1000, 700), std::make_pair(1000u, 700u));
  EXPECT_EQ(parse_share_kind("screen"), 0);
  EXPECT_EQ(parse_share_kind("window"), 1);
  EXPECT_EQ(parse_share_kind("Screen"), 2);
  EXPECT_EQ(effective_frame_rate(0), 1u);
  EXPECT_EQ(effective_frame_rate(61), 60u);
  EXPECT_EQ(1'000'000 / effective_frame_rate(30), 33'333u);
  // A 1 x 1 picture with step 8 mixes only its size.
  const uint8_t pixel[4] = {1, 2, 3, 4};
  uint64_t h = 0xcbf29ce484222325ull;
  h = (h ^ 1) * 0x100000001b3ull;
  h = (h ^ 1) * 0x100000001b3ull;
  EXPECT_EQ(sample_hash(pixel, 4, 4, 1, 1, 8), h);
  EXPECT_NE(sample_hash(pixel, 4, 4, 1, 1, 1), h);
}

TEST(ShareTestPictures, ModesClockAndPage) {
  EXPECT_EQ(test_picture_mode(std::string("test")), TestPictureMode::Still);
  EXPECT_EQ(test_picture_mode(std::string("test-clock")), TestPictureMode::Clock);
  for (const char* real : {"Test", "test ", "", "test-"})
    EXPECT_EQ(test_picture_mode(std::string(real)), std::nullopt) << real;
  EXPECT_LT(unix_millis(), uint64_t{1} << 40);
  // At 1920 wide the cells are 20 x 40: bit i at column 40 i, its complement 20 columns on.
  std::vector<uint8_t> px;
  draw_base_picture(px, 1920, 1080);
  const uint64_t ms = 0b101;
  draw_binary_clock(px.data(), px.size(), 1920, 1080, ms);
  auto at = [&](uint32_t x, uint32_t y) { return px[(size_t{y} * 1920 + x) * 4]; };
  EXPECT_EQ(at(0, 0), 235);   // bit 0 is 1
  EXPECT_EQ(at(20, 39), 16);  // its complement
  EXPECT_EQ(at(40, 0), 16);   // bit 1 is 0
  EXPECT_EQ(at(60, 0), 235);
  EXPECT_EQ(at(80, 10), 235);  // bit 2 is 1
  EXPECT_NE(at(0, 40), 235);   // below the clock: the base picture
  EXPECT_EQ(at(1600, 0), px[1600 * 4]);  // the clock ends at column 1600
  // The base picture: 40 bands across, 16 steps down.
  std::vector<uint8_t> base;
  draw_base_picture(base, 1920, 1080);
  EXPECT_EQ(base[0], 24);
  EXPECT_EQ(base[3], 255);
  const size_t last = (size_t{1079} * 1920 + 1919) * 4;
  EXPECT_EQ(base[last], (39 + 15 + 24) % 256);
  // The text page moves up two rows a picture.
  std::vector<uint8_t> a = base, b = base;
  draw_text_page(a.data(), a.size(), 1920, 1080, 1);
  draw_text_page(b.data(), b.size(), 1920, 1080, 2);
  const size_t row = 1920 * 4;
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 272 * row, a.begin() + 273 * row),
            std::vector<uint8_t>(b.begin() + 270 * row, b.begin() + 271 * row));
}

TEST(ShareGenerations, AnOldShareEndingNeverStopsANewerOne) {
  ShareGenerations shares;
  const uint64_t first = shares.begin();
  const uint64_t second = shares.begin();  // the share was replaced
  EXPECT_FALSE(shares.end(first));         // the first one's late end task
  EXPECT_EQ(shares.current(), second);
  EXPECT_TRUE(shares.end(second));
  EXPECT_FALSE(shares.end(second));  // one ending only
  EXPECT_EQ(shares.current(), 0u);
}

}  // namespace
}  // namespace zorv_call::video

#include "video/screen_codec_support.h"

namespace zorv_call::video {
namespace {

TEST(ScreenCodecSupport, H265NeedsOurEncoderAndTheLibrary) {
  EXPECT_TRUE(h265_sendable(true, {"video/VP8", "video/h265"}));
  EXPECT_FALSE(h265_sendable(false, {"video/H265"}));
  EXPECT_FALSE(h265_sendable(true, {"video/H264", "video/H2650"}));
}

}  // namespace
}  // namespace zorv_call::video

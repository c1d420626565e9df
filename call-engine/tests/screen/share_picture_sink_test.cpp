// The share's picture sink on its own: what becomes of each picture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <api/video/video_sink_interface.h>

#include <thread>

#include "recording_maker.h"
#include "video/share_picture_sink.h"
#include "video/share_test_pictures.h"

namespace zorv_call::video {
namespace {

using namespace std::chrono_literals;

// Feeds pictures drawn in memory to a PictureSink and checks what becomes of them: encoded units,
// raw frames at the track source, previews or the end of the share. The fixture holds the flags,
// report box and source slot it hands to the sink, so a test steers a running sink by storing a
// flag and reads the outcome from the box and the recording maker. Encoded shares are checked
// through the maker, raw ones through a counter attached to the source. A test puts its source
// into the slot before the first full-size picture.
struct FrameCounter : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
  // The width is stored before the count goes up, so whoever sees the new count also sees the
  // width of that frame or a later one.
  void OnFrame(const webrtc::VideoFrame& f) override {
    width = f.width();
    frames++;
  }
};

struct SinkFixture : ::testing::Test {
  std::shared_ptr<ReportBox> box = std::make_shared<ReportBox>();
  // The starting state is a share that somebody takes, with the HEVC switch off and no failure or
  // end.
  Flag taken = make_flag(true), hevc = make_flag(false), failing = make_flag(false), ended = make_flag(false);
  std::shared_ptr<SourceSlot> slot = std::make_shared<SourceSlot>();
  std::shared_ptr<testing::RecordingMaker> maker = testing::RecordingMaker::install();

  std::unique_ptr<PictureSink> make(PictureSinkConfig config, std::optional<PictureSender> preview = std::nullopt) {
    return std::make_unique<PictureSink>(
        PictureSinkShared{taken, hevc, failing, ended, slot, std::make_shared<ReportSender>(box), std::move(preview)},
        config);
  }
  // The encoder is made at the first picture, not with the sink, so the variable must be set
  // before a test delivers anything.
  void SetUp() override { setenv("ZORV_ENCODER", "software", 1); }
  // Also clears the "off" that the failed remake test leaves behind.
  void TearDown() override { unsetenv("ZORV_ENCODER"); }
};

// Draws the base picture with a 30 by 20 block whose place depends on n, so successive pictures
// differ. For 640x360 and n = 99 the block starts at column 990 % 610 = 380 and row 120. The width
// must be above 30: at 30 the modulo divides by zero, and below it the unsigned subtraction wraps.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t n) {
  std::vector<uint8_t> px;
  draw_base_picture(px, w, h);
  for (uint32_t y = h / 3; y < h / 3 + 20 && y < h; ++y)
    for (uint32_t x = (n * 10) % (w - 30); x < (n * 10) % (w - 30) + 30; ++x) px[(size_t{y} * w + x) * 4] = 250;
  return px;
}

TEST_F(SinkFixture, ATinyPictureIsIgnoredEntirely) {
  auto sink = make({2'000'000, 0, 30, true});
  const uint8_t px[4] = {};
  EXPECT_TRUE(sink->deliver(MemoryPicture{4, 1, 1, px}));
  // A wait of 0 ms suffices, as a report is expected to be in the box once deliver returns.
  EXPECT_EQ(box->wait(0ms), std::nullopt);
}

TEST_F(SinkFixture, TheFirstPictureMakesTheEncoderAndIsReportedAtTheTargetSize) {
  slot->put(livekit_ffi::new_video_track_source({1280, 720}, false));
  // The 720 is the target height: 1080 lines become 720 and the width follows, 1920 * 720 / 1080 =
  // 1280. With 0, as in the other tests, pictures keep their size.
  auto sink = make({2'000'000, 720, 30, true});
  auto px = picture(1920, 1080, 0);
  EXPECT_TRUE(sink->deliver(MemoryPicture{1920 * 4, 1920, 1080, px.data()}));
  auto report = box->wait(0ms);
  ASSERT_TRUE(report);
  const auto first = std::get<FirstPicture>(*report);
  EXPECT_EQ(first.width, 1280u);
  EXPECT_EQ(first.height, 720u);
  EXPECT_TRUE(first.pre_encoded);
  auto units = maker->take();
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].width, 1280);
  EXPECT_EQ(units[0].frame_type, 0u);
  EXPECT_EQ(units[0].codec, 0u);
}

TEST_F(SinkFixture, ARawSharePassesPicturesToTheSource) {
  auto source = livekit_ffi::new_video_track_source({640, 360}, true);
  FrameCounter counter;
  static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source->rtc_source().get())->AddOrUpdateSink(&counter, rtc::VideoSinkWants{});
  slot->put(source);
  auto sink = make({2'000'000, 0, 30, false});
  auto px = picture(640, 360, 0);
  EXPECT_TRUE(sink->deliver(MemoryPicture{640 * 4, 640, 360, px.data()}));
  EXPECT_FALSE(std::get<FirstPicture>(*box->wait(0ms)).pre_encoded);
  EXPECT_EQ(counter.frames.load(), 1);
  EXPECT_EQ(counter.width.load(), 640);
  EXPECT_EQ(maker->count(), 0u);
  // The counter is a local destroyed before the source, so the source must drop its pointer to it
  // first.
  static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source->rtc_source().get())->RemoveSink(&counter);
}

TEST_F(SinkFixture, NobodyTakingTheScreenGetsPreviewsButNoEncoding) {
  slot->put(livekit_ffi::new_video_track_source({640, 360}, false));
  auto [tx, rx] = zorv_rt::watch::channel<std::shared_ptr<VideoPicture>>(nullptr);
  auto sink = make({2'000'000, 0, 30, true}, std::move(tx));
  auto px = picture(640, 360, 0);
  ASSERT_TRUE(sink->deliver(MemoryPicture{640 * 4, 640, 360, px.data()}));
  // Taking empties the record, so the later count of 0 covers only pictures delivered while nobody
  // takes the screen.
  maker->take();
  taken->store(false);
  int previews = 0;
  std::shared_ptr<VideoPicture> last = rx.borrow_and_update();
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t n = 1; std::chrono::steady_clock::now() - start < 500ms; ++n) {
    auto q = picture(640, 360, n);
    sink->deliver(MemoryPicture{640 * 4, 640, 360, q.data()});
    auto now = rx.borrow_and_update();
    // A preview counts as new when its pointer differs. Holding the last one keeps its address
    // from being reused by the next.
    previews += now != last;
    last = now;
    std::this_thread::sleep_for(16ms);
  }
  EXPECT_EQ(maker->count(), 0u);
  EXPECT_GE(previews, 3);
  // About 30 pictures go in during the 500 ms, so the upper bound shows that previews are thinned
  // out.
  EXPECT_LE(previews, 6);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->width, 640u);
  // Taken again: the next picture is a whole one.
  taken->store(true);
  auto q = picture(640, 360, 99);
  sink->deliver(MemoryPicture{640 * 4, 640, 360, q.data()});
  auto units = maker->take();
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].frame_type, 0u);
}

// An encoder that cannot be made anew for a new size ends the share (one end, by the ended
// flag) instead of feeding pictures of the wrong size to the old one.
TEST_F(SinkFixture, AFailedRemakeAtANewSizeEndsTheShare) {
  slot->put(livekit_ffi::new_video_track_source({640, 360}, false));
  auto sink = make({2'000'000, 0, 30, true});
  auto a = picture(640, 360, 0);
  ASSERT_TRUE(sink->deliver(MemoryPicture{640 * 4, 640, 360, a.data()}));
  EXPECT_FALSE(ended->load());
  // Set only after the first encoder exists, so it is the remake for 320x240 that fails.
  setenv("ZORV_ENCODER", "off", 1);
  auto b = picture(320, 240, 1);
  sink->deliver(MemoryPicture{320 * 4, 320, 240, b.data()});
  EXPECT_TRUE(ended->load());
}

TEST_F(SinkFixture, TheOwnersCodecSwitchMakesANewEncoderThatStartsWhole) {
  slot->put(livekit_ffi::new_video_track_source({640, 360}, false));
  auto sink = make({2'000'000, 0, 30, true});
  for (uint32_t n = 0; n < 3; ++n) {
    auto px = picture(640, 360, n);
    ASSERT_TRUE(sink->deliver(MemoryPicture{640 * 4, 640, 360, px.data()}));
  }
  // This take also clears the record, so the first unit read after the switch belongs to the new
  // encoder.
  EXPECT_EQ(maker->take().back().codec, 0u);
  hevc->store(true);
  auto px = picture(640, 360, 9);
  ASSERT_TRUE(sink->deliver(MemoryPicture{640 * 4, 640, 360, px.data()}));
  auto units = maker->take();
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].codec, 1u);
  EXPECT_EQ(units[0].frame_type, 0u);
  EXPECT_TRUE(sink->encoder()->hevc());
}

// The encoder's downscale level decides the size the sink scales pictures to before encoding.
TEST_F(SinkFixture, ADownscaleLevelSendsSmallerPicturesAndFullSizeAgainWhenItIsLifted) {
  slot->put(livekit_ffi::new_video_track_source({1280, 720}, false));
  auto sink = make({2'000'000, 0, 30, true});
  auto px = picture(1280, 720, 0);
  ASSERT_TRUE(sink->deliver(MemoryPicture{1280 * 4, 1280, 720, px.data()}));
  EXPECT_EQ(maker->take().back().width, 1280);
  // Level 2 halves each side here, 1280x720 to 640x360. The encoder is fetched from the sink at
  // each use because a change of size replaces it.
  sink->encoder()->downscaler().level = 2;
  std::this_thread::sleep_for(40ms);
  auto q = picture(1280, 720, 1);
  ASSERT_TRUE(sink->deliver(MemoryPicture{1280 * 4, 1280, 720, q.data()}));
  auto units = maker->take();
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units.back().width, 640);
  EXPECT_EQ(units.back().height, 360);
  EXPECT_EQ(units.back().frame_type, 0u);  // a new size starts whole
  EXPECT_EQ(sink->encoder()->downscaler().level, 2u);  // the new encoder kept the level
  sink->encoder()->downscaler().level = 0;
  std::this_thread::sleep_for(40ms);
  auto r = picture(1280, 720, 2);
  ASSERT_TRUE(sink->deliver(MemoryPicture{1280 * 4, 1280, 720, r.data()}));
  EXPECT_EQ(maker->take().back().width, 1280);
}

}  // namespace
}  // namespace zorv_call::video

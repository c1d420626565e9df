// Screen shares end to end on the share thread: test pictures without a screen, and a window of
// another program on the test's X display, captured, paced, encoded and ended when it closes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <zorv_rt/log.h>

#include "recording_maker.h"
#include "test_window.h"
#include "test_pictures.h"
#include "video/screen_share_start.h"
#include "zorv_test/log_lines.h"

namespace zorv_call::video {
namespace {

using namespace std::chrono_literals;

struct ShareFixture : ::testing::Test {
  std::shared_ptr<testing::RecordingMaker> maker = testing::RecordingMaker::install();
  std::atomic<int> ends{0};
  std::atomic<uint64_t> ended_generation{0};

  ShareRequest request(uint8_t kind, uint64_t id, uint32_t rate) {
    ShareRequest r;
    r.kind = kind;
    r.source_id = id;
    r.bitrate = 2'000'000;
    r.frame_rate = rate;
    r.card = true;
    r.generation = 7;
    r.end_share = [this](uint64_t generation) {
      ended_generation = generation;
      ends++;
    };
    r.first_report_timeout = 20s;
    return r;
  }
  // Stops a share and waits for its capture thread to end (the preview channel closes with it):
  // the thread is detached, and one still running when the test's objects or the process go
  // would call into freed memory.
  static void stop_and_wait(StartedShare& share) {
    share.stop->store(true);
    wait_ended(share);
  }
  // Waits for a share that ends by itself, without stopping it.
  static void wait_ended(StartedShare& share) {
    for (int i = 0; i < 1000; ++i) {
      auto r = share.preview.poll_take();
      if (r && !r->has_value()) return;
      if (!r) std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the capture thread did not end";
  }
  void TearDown() override {
    unsetenv("ZORV_GPU");
    unsetenv("ZORV_ENCODER");
    unsetenv("ZORV_SHARE");
    unsetenv("ZORV_STILL_REPEAT_MS");
  }
  // Decodes every unit; the number of pictures that came out.
  static size_t decode_all(const std::vector<testing::RecordedUnit>& units, bool hevc, uint32_t w, uint32_t h) {
    zorv_win_encoder::testing::Decoder decoder(hevc);
    size_t pictures = 0;
    auto on_picture = [&](const AVFrame& f) {
      EXPECT_EQ(f.width, static_cast<int>(w));
      EXPECT_EQ(f.height, static_cast<int>(h));
      pictures++;
    };
    for (const auto& u : units) EXPECT_TRUE(decoder.decode(u.bytes, on_picture));
    decoder.flush(on_picture);
    return pictures;
  }
};

class TestPictureShare : public ShareFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(TestPictureShare, RunsTheWholePathWithoutAScreen) {
  const bool hevc = GetParam();
  setenv("ZORV_ENCODER", "software", 1);
  setenv("ZORV_SHARE", "test", 1);
  auto r = request(0, 0, 30);
  r.max_height = 720;
  r.hevc = hevc;
  auto started = start_share_capture(std::move(r));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->pre_encoded);
  EXPECT_EQ(started->width, 1280u);
  EXPECT_EQ(started->height, 720u);
  EXPECT_EQ(started->hevc->load(), hevc);
  // Ten pictures through the encoder, however long a loaded machine takes for them.
  for (int i = 0; i < 2000 && maker->count() < 10; ++i) std::this_thread::sleep_for(10ms);
  stop_and_wait(*started);
  auto units = maker->take();
  ASSERT_GE(units.size(), 10u);
  EXPECT_EQ(units[0].frame_type, 0u);
  EXPECT_EQ(units[0].codec, hevc ? 1u : 0u);
  EXPECT_EQ(decode_all(units, hevc, 1280, 720), units.size());
  EXPECT_EQ(ends.load(), 0);  // test pictures start no end task
}

INSTANTIATE_TEST_SUITE_P(Codecs, TestPictureShare, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "H265" : "H264"; });

TEST_F(ShareFixture, ChangingARawShareToAPreEncodedCaptureIsRefused) {
  setenv("ZORV_ENCODER", "software", 1);
  setenv("ZORV_SHARE", "test", 1);
  auto old_source = livekit_ffi::new_video_track_source({1920, 1080}, true);
  auto r = request(0, 0, 30);
  r.previous = PreviousShare{old_source, make_flag(false), make_flag(false), false};
  auto started = start_share_capture(std::move(r));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the new capture is encoded another way than the one sent");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(maker->count(), 0u);  // the old share's source got nothing
}

TEST_F(ShareFixture, AChangedShareKeepsTheRunningSourceAndCodecFlags) {
  setenv("ZORV_ENCODER", "software", 1);
  setenv("ZORV_SHARE", "test", 1);
  auto old_source = livekit_ffi::new_video_track_source({1920, 1080}, false);
  Flag hevc = make_flag(true), failing = make_flag(false);
  auto r = request(0, 0, 30);
  r.previous = PreviousShare{old_source, hevc, failing, true};
  auto started = start_share_capture(std::move(r));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->source, old_source);
  EXPECT_EQ(started->hevc, hevc);
  for (int i = 0; i < 100 && maker->count() == 0; ++i) std::this_thread::sleep_for(50ms);
  stop_and_wait(*started);
  auto units = maker->take();
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].codec, 1u);  // the codec state carried over
}

TEST_F(ShareFixture, AnUnknownValueOfTheTestSwitchCapturesForReal) {
  setenv("ZORV_SHARE", "Test", 1);
  auto r = request(1, 1, 30);  // no such window
  auto started = start_share_capture(std::move(r));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "NotFoundError: what was to be shared is gone");
}

// Both capture paths: on the card (X11 shared memory and Composite into the card's textures)
// and into memory (the library's desktop capturer).
class WindowShare : public ShareFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) setenv("ZORV_GPU", "off", 1);
    lines_.emplace(std::initializer_list<std::string_view>{"zorv_call::video", "zorv_call::video::card_share"},
                   spdlog::level::info);
  }
  void TearDown() override {
    lines_.reset();
    ShareFixture::TearDown();
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const auto& line : lines_->lines()) n += line.text.find(text) != std::string::npos;
    return n;
  }
  void expect_path() {
    EXPECT_EQ(logged("the screen is captured, converted and encoded on the graphics card"), GetParam() ? 1 : 0);
  }
  std::optional<zorv_test::LogLines> lines_;
};

TEST_P(WindowShare, AMovingWindowIsPacedEncodedAndEndsTheShareWhenItCloses) {
  setenv("ZORV_ENCODER", "software", 1);
  TestWindow window("zorv moving window", 640, 480, true);
  std::this_thread::sleep_for(200ms);
  auto started = start_share_capture(request(1, window.id(), 15));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->pre_encoded);
  EXPECT_EQ(started->width, 640u);
  EXPECT_EQ(started->height, 480u);
  maker->take();
  std::this_thread::sleep_for(2000ms);
  auto units = maker->take();
  // The window changes every 30 ms; the share holds it to 15 pictures a second. A busy machine
  // may draw or encode fewer in the two seconds, so the share only has to go on giving them.
  EXPECT_LE(units.size(), 36u);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       units.size() < 10 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    for (auto& unit : maker->take()) units.push_back(std::move(unit));
  }
  EXPECT_GE(units.size(), 10u);
  EXPECT_EQ(decode_all(units, false, 640, 480), units.size());
  expect_path();

  window.close_window();
  for (int i = 0; i < 100 && ends.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(ended_generation.load(), 7u);
  EXPECT_FALSE(started->stop->load());
  if (GetParam()) EXPECT_EQ(logged("what was shared is gone"), 1);
  stop_and_wait(*started);
}

TEST_P(WindowShare, AStillWindowIsSentAgainEveryRepeatInterval) {
  setenv("ZORV_ENCODER", "software", 1);
  setenv("ZORV_STILL_REPEAT_MS", "400", 1);
  TestWindow window("zorv still window", 320, 240, false);
  std::this_thread::sleep_for(200ms);
  auto started = start_share_capture(request(1, window.id(), 30));
  ASSERT_TRUE(started) << started.error();
  maker->take();
  std::this_thread::sleep_for(2000ms);
  auto units = maker->take();
  stop_and_wait(*started);
  // About five repeats in two seconds, not thirty pictures a second.
  EXPECT_GE(units.size(), 3u);
  EXPECT_LE(units.size(), 8u);
  expect_path();
  EXPECT_EQ(ends.load(), 0);  // stopped by its owner: no end task
}

TEST_P(WindowShare, AnOldShareThatEndsLateStartsNoEndTask) {
  setenv("ZORV_ENCODER", "software", 1);
  auto generations = std::make_shared<ShareGenerations>();
  TestWindow window("zorv old window", 320, 240, true);
  std::this_thread::sleep_for(200ms);
  auto r = request(1, window.id(), 30);
  r.generation = generations->begin();
  r.generations = generations;
  r.end_share = [&](uint64_t generation) {
    if (generations->end(generation)) ends++;
  };
  auto started = start_share_capture(std::move(r));
  ASSERT_TRUE(started) << started.error();
  const uint64_t newer = generations->begin();  // another share took over meanwhile
  window.close_window();
  wait_ended(*started);
  EXPECT_EQ(ends.load(), 0);
  EXPECT_EQ(generations->current(), newer);
}

// The preview closes only once the capture thread has done all it does: a test (or an owner)
// that goes once it closed is not called into afterwards.
TEST_P(WindowShare, ThePreviewClosesAfterTheEndOfTheShareWasStarted) {
  setenv("ZORV_ENCODER", "software", 1);
  TestWindow window("zorv last word window", 320, 240, true);
  std::this_thread::sleep_for(200ms);
  auto r = request(1, window.id(), 30);
  auto told = std::make_shared<std::atomic<bool>>(false);
  r.end_share = [told](uint64_t) {
    std::this_thread::sleep_for(300ms);
    told->store(true);
  };
  auto started = start_share_capture(std::move(r));
  ASSERT_TRUE(started) << started.error();
  window.close_window();
  wait_ended(*started);
  EXPECT_TRUE(told->load()) << "the preview closed while the capture thread was still at work";
}

TEST_P(WindowShare, WithoutAnEncoderTheShareGoesRawFromMemory) {
  setenv("ZORV_ENCODER", "off", 1);
  TestWindow window("zorv raw window", 320, 240, true);
  std::this_thread::sleep_for(200ms);
  auto started = start_share_capture(request(1, window.id(), 30));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->pre_encoded);
  stop_and_wait(*started);
  EXPECT_EQ(logged("the screen is captured into memory: no encoder takes the card's pictures"), GetParam() ? 1 : 0);
  EXPECT_EQ(logged("the screen is captured, converted and encoded on the graphics card"), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, WindowShare, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OnTheCard" : "IntoMemory"; });

}  // namespace
}  // namespace zorv_call::video

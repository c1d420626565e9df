// The test camera: its size and rate from the request, its pattern, and its frames on a local
// track started by name through ZORV_CAMERA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "camera_test_support.h"
#include "video/camera_start.h"
#include "video/test_camera.h"
#include "zorv_platform/camera/fake_camera_backend.h"

namespace {

using namespace zorv_call;
using namespace camera_test;

TEST(TestCamera, SizeAndIntervalFromTheRequest) {
  struct Case {
    uint32_t height, width_out, height_out;
  };
  for (auto c : std::vector<Case>{{720, 1280, 720}, {721, 1280, 720}, {0, 2, 2}, {1, 2, 2}, {480, 852, 480}}) {
    auto size = test_camera_size(c.height);
    EXPECT_EQ(size.width, c.width_out) << c.height;
    EXPECT_EQ(size.height, c.height_out) << c.height;
  }
  EXPECT_EQ(test_camera_interval(30).count(), 33'333);
  EXPECT_EQ(test_camera_interval(0).count(), 1'000'000);
  EXPECT_EQ(test_camera_interval(120).count(), 16'666);
}

TEST(TestCamera, PatternOfTheFirstFrame) {
  auto picture = draw_test_picture(0, 640, 360);
  for (uint32_t x = 0; x < 256; ++x) EXPECT_EQ(picture->data_y()[x], x / 2) << x;
  for (uint32_t k = 0; k < 320; ++k) EXPECT_EQ(picture->data_u()[k], 128 + k % 40) << k;
  for (uint32_t k = 0; k < 320; ++k) EXPECT_EQ(picture->data_v()[k], 128);
  // Row 1, column 1: (0 + 1 + 1) / 2 + 1.
  EXPECT_EQ(picture->data_y()[picture->stride_y() + 1], 2);
  auto later = draw_test_picture(10, 640, 360);
  EXPECT_EQ(later->data_y()[0], 20);
  EXPECT_EQ(later->data_v()[later->stride_v()], 128 + 11);
}

struct TestCameraVariable : ::testing::Test {
  void SetUp() override { setenv("ZORV_CAMERA", "test", 1); }
  void TearDown() override { unsetenv("ZORV_CAMERA"); }
};

TEST_F(TestCameraVariable, FramesReachALocalTrackAtTheAskedSizeAndRate) {
  auto started = start_camera({.frame_rate = 30, .height = 720});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->width, 1280u);
  EXPECT_EQ(started->height, 720u);
  LocalTrack local(started->source);
  ASSERT_TRUE(eventually([&] { return local.recorder->snapshot().size() >= 12; }));
  started = std::unexpected(std::string("released"));  // releasing the handle stops the camera
  auto frames = local.recorder->snapshot();
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 1280u);
    EXPECT_EQ(frames[i].height, 720u);
  }
  // Each picture waits for its interval; only a busy machine stretches it. The source aligns
  // the camera's times to the moments the pictures reach it, by a running mean that weighs its
  // first few heavily: one slow first picture (a busy machine again) moves the next aligned
  // times closer together. So the rate is read from the sixth picture on.
  const size_t from = 5;
  const int64_t mean =
      (frames.back().timestamp_us - frames[from].timestamp_us) / int64_t(frames.size() - 1 - from);
  EXPECT_GE(mean, 33'333 - 2'000);
  EXPECT_LT(mean, 3 * 33'333);
  // The pattern moves: two pixels a picture along the first row.
  EXPECT_NE(frames[0].first_row, frames[1].first_row);
  // Stopped: no frame comes any more.
  const size_t count = local.recorder->snapshot().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(local.recorder->snapshot().size(), count + 1);
}

TEST(TestCameraVariableOther, OnlyExactlyTestMeansTheTestCamera) {
  auto no_camera = std::make_shared<zorv_platform::camera::FakeCameraBackend>(zorv_platform::camera::FakeCameraScript{});
  for (const char* value : {"TEST", "test ", ""}) {
    setenv("ZORV_CAMERA", value, 1);
    auto started = start_camera({.height = 720}, {.backend = no_camera});
    EXPECT_FALSE(started) << value;
    if (!started) {
      EXPECT_EQ(started.error(), "NotFoundError: no camera");
    }
  }
  unsetenv("ZORV_CAMERA");
}

}  // namespace

// Starting a camera through the fake backend (formats tried in order, the camera chosen by name,
// pictures on a local track, failures and a camera unplugged mid-call) and through the V4L2
// backend of this machine, which has no camera.
#include <gtest/gtest.h>

#include <filesystem>

#include "camera_test_support.h"
#include "video/camera_format_requests.h"
#include "video/camera_start.h"
#include "zorv_platform/camera/fake_camera_backend.h"
#include "zorv_platform/camera/v4l2_backend.h"
#include "zorv_rt/runtime.h"

namespace {

using namespace zorv_call;
using namespace camera_test;
namespace cam = zorv_platform::camera;
// Drives start_camera against scripted cameras and checks three things together: the handle or
// error text it returns, what the backend saw opened, stopped and released, and whether the
// owner's end_camera ran. The fixture supplies the runtime, the owner and the options, and fake()
// must put a backend into those options before a start. Capture goes on after start_camera
// returns, so later effects are polled with eventually. The owner is told when a capture ends by
// itself, but not when its handle is released.
constexpr auto M = cam::PixelFormat::Mjpeg;
constexpr auto Y = cam::PixelFormat::Yuyv;

cam::FakeCamera camera(std::string name, uint32_t index, std::vector<cam::FormatOffer> offers) {
  return {{std::move(name), "fake", "", index}, std::move(offers)};
}

// GoogleTest builds a new fixture for each test, so the ended count starts at 0. Members are
// destroyed in reverse order, which makes the runtime the last to go, after the fixture's own
// references to the owner and the backend.
struct CameraStart : ::testing::Test {
  zorv_rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<CountingOwner> owner = std::make_shared<CountingOwner>();
  CameraStartOptions options;

  CameraRequest request(uint32_t height, uint32_t rate, std::optional<std::string> device = std::nullopt) {
    return {.runtime = runtime.handle(), .owner = owner, .device = std::move(device), .frame_rate = rate,
            .height = height};
  }
  // Replaces the backend of the shared options, so a test can call it again for its next case. The
  // options keep the backend alive, which is why some callers ignore the returned pointer; it is
  // needed only to read the counters or to unplug.
  std::shared_ptr<cam::FakeCameraBackend> fake(cam::FakeCameraScript script) {
    auto backend = std::make_shared<cam::FakeCameraBackend>(std::move(script));
    options.backend = backend;
    // Tests that run through thirty or more failed pictures in a row stay quick with a pause of 1
    // ms.
    options.capture.failure_pause = std::chrono::milliseconds(1);
    return backend;
  }
};

TEST(CameraFormatRequests, FiveInOrder) {
  // The width follows from the height at 16:9 and is cut to a whole number: 480 * 16 / 9 = 853.3
  // gives 853. A rate of 0 is raised to 1, and the 120 below is lowered to 60.
  auto r = camera_format_requests(480, 0);
  EXPECT_EQ(r[0], (cam::FormatRequest{cam::RequestKind::Closest, 853, 480, 1, M}));
  EXPECT_EQ(r[1], (cam::FormatRequest{cam::RequestKind::Closest, 853, 480, 1, Y}));
  EXPECT_EQ(r[2].kind, cam::RequestKind::HighestRateAtResolution);
  EXPECT_EQ(r[2].width, 853u);
  EXPECT_EQ(r[3].kind, cam::RequestKind::HighestRate);
  EXPECT_EQ(r[4].kind, cam::RequestKind::Any);
  EXPECT_EQ(camera_format_requests(720, 120)[0].frame_rate, 60u);
}

TEST_F(CameraStart, FormatsAreTriedInOrder) {
  struct Case {
    const char* what;
    std::vector<cam::FormatOffer> offers;
    size_t opens;  // requests made until one opened
    std::optional<cam::FormatOffer> chosen;
  };
  // The request is 1280x720 at 30. In the second case 640x480 misses it by 640 and 240, 1920x1080
  // by 640 and 360, so the smaller one is nearer, and 30 fps then beats 15. In the third, size
  // outweighs rate: 1280x720 at 10 fps wins over 640x480 at 30. Grey, Nv12 and Rgb24 fit neither
  // of the two Closest requests, so those cameras open only at the third or fourth.
  const std::vector<Case> cases = {
      {"MJPEG at the asked size first", {{640, 480, 30, Y}, {1280, 720, 30, M}}, 1, cam::FormatOffer{1280, 720, 30, M}},
      {"the nearest MJPEG size", {{1920, 1080, 30, M}, {640, 480, 30, M}, {640, 480, 15, M}}, 1,
       cam::FormatOffer{640, 480, 30, M}},
      {"YUYV without MJPEG", {{1280, 720, 10, Y}, {640, 480, 30, Y}}, 2, cam::FormatOffer{1280, 720, 10, Y}},
      {"the highest rate at exactly the size", {{1280, 720, 15, cam::PixelFormat::Grey}, {1280, 720, 25, cam::PixelFormat::Grey}},
       3, cam::FormatOffer{1280, 720, 25, cam::PixelFormat::Grey}},
      {"the highest rate of all", {{320, 240, 15, cam::PixelFormat::Nv12}, {160, 120, 60, cam::PixelFormat::Rgb24}}, 4,
       cam::FormatOffer{160, 120, 60, cam::PixelFormat::Rgb24}},
  };
  for (const auto& c : cases) {
    auto backend = fake({.cameras = {camera("Desk", 0, c.offers)}});
    auto started = start_camera(request(720, 30), options);
    ASSERT_TRUE(started) << c.what << ": " << started.error();
    EXPECT_EQ(backend->open_requests().size(), c.opens) << c.what;
    EXPECT_EQ(backend->opened_format(), c.chosen) << c.what;
    EXPECT_EQ(started->width, c.chosen->width) << c.what;
    EXPECT_EQ(started->height, c.chosen->height) << c.what;
  }
  // Each handle was released at the end of its pass through the loop, and a release does not run
  // end_camera.
  EXPECT_EQ(owner->ended.load(), 0);
}

TEST_F(CameraStart, NoFormatFitsAfterFiveTries) {
  VideoLog log;
  // PixelFormat::Other is refused even by the last request, RequestKind::Any, so all five are made
  // before the start fails.
  auto backend = fake({.cameras = {camera("Desk", 0, {{640, 480, 30, cam::PixelFormat::Other}})}});
  auto started = start_camera(request(720, 30), options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "NotFoundError: no camera");
  EXPECT_EQ(backend->open_requests().size(), 5u);
  EXPECT_TRUE(log.has(spdlog::level::warn, "the camera could not be opened: no format of the camera fits the request"));
}

TEST_F(CameraStart, PicturesReachALocalTrackEvenAndUpright) {
  // 1281 x 721 pictures are delivered as 1280 x 720, pictures below 2 x 2 are passed over.
  auto backend = fake({.cameras = {camera("Desk", 0, {{1281, 721, 30, cam::PixelFormat::Rgb24}})},
                       .picture = [](uint64_t n, const cam::FormatOffer& f) -> std::expected<cam::Picture, std::string> {
                         // Picture 0 is a single pixel. The start has to wait for picture 1, or
                         // the handle could not report 1280x720.
                         if (n == 0) return cam::Picture{{0, 0, 0}, 1, 1, cam::PixelFormat::Rgb24};
                         cam::Picture p = cam::draw_fake_picture(n, f);
                         std::fill(p.bytes.begin(), p.bytes.end(), 255);  // white
                         return p;
                       }});
  auto started = start_camera(request(720, 30), options);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->width, 1280u);
  EXPECT_EQ(started->height, 720u);
  // Declared after the handle, so it is destroyed first and the sink leaves the track before the
  // camera is released.
  LocalTrack local(started->source);
  ASSERT_TRUE(eventually([&] { return local.recorder->snapshot().size() >= 3; }));
  for (const auto& frame : local.recorder->snapshot()) {
    EXPECT_EQ(frame.width, 1280u);
    EXPECT_EQ(frame.height, 720u);
    EXPECT_NEAR(frame.first_row[0], 235, 1);  // white in studio range
  }
}

TEST_F(CameraStart, TheCameraIsChosenByItsExactName) {
  // "Cam" must give index 1: "Cam A" only begins with the name, and of the two cameras called
  // exactly "Cam" the first wins over index 2. A name that differs in case, is unknown or is not
  // given falls back to the first camera, index 0.
  const std::vector<std::pair<std::optional<std::string>, uint32_t>> cases = {
      {"Cam", 1}, {"cam", 0}, {std::nullopt, 0}, {"Cam A", 0}, {"Other", 0}};
  for (const auto& [device, index] : cases) {
    auto backend = fake({.cameras = {camera("Cam A", 0, {{640, 360, 30, M}}), camera("Cam", 1, {{640, 360, 30, M}}),
                                     camera("Cam", 2, {{640, 360, 30, M}})}});
    auto started = start_camera(request(360, 30, device), options);
    ASSERT_TRUE(started) << device.value_or("none");
    EXPECT_EQ(backend->opened_index(), cam::CameraIndex(index)) << device.value_or("none");
  }
}

TEST_F(CameraStart, UnpluggedMidCallTheCameraEndsItselfForTheRoom) {
  // Created before the start, because the line about the delivered format is logged while the
  // camera starts.
  VideoLog log;
  auto backend = fake({.cameras = {camera("Desk", 0, {{640, 360, 30, M}})}});
  auto started = start_camera(request(360, 30), options);
  ASSERT_TRUE(started) << started.error();
  LocalTrack local(started->source);
  ASSERT_TRUE(eventually([&] { return !local.recorder->snapshot().empty(); }));
  // The handle is still held here, so the stop can only come from the lost device. The end task
  // and the release of the camera are awaited separately, as neither has to be visible when the
  // other is.
  backend->unplug();
  ASSERT_TRUE(eventually([&] { return owner->ended.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return backend->cameras_released() == 1; }));
  EXPECT_EQ(backend->streams_stopped(), 1);
  EXPECT_TRUE(log.has(spdlog::level::info, "the camera Desk delivers 640x360 MJPEG at 30 fps"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "the camera stopped: the camera is gone: No such device"));
}

TEST_F(CameraStart, ThirtyFailuresInARowAreWaitedOutTheThirtyFirstEndsTheCapture) {
  auto backend = fake({.cameras = {camera("Desk", 0, {{64, 36, 60, Y}})},
                       .picture = [](uint64_t n, const cam::FormatOffer& f) -> std::expected<cam::Picture, std::string> {
                         // Pictures 0 to 29 fail, which is 30 in a row and still tolerated.
                         // Picture 30 succeeds and starts the count anew, then 31 to 61 are the 31
                         // failures that end the capture.
                         if (n < 30 || n > 30) return std::unexpected(std::string("damaged"));
                         return cam::draw_fake_picture(n, f);
                       },
                       .paced = false});
  auto started = start_camera(request(36, 60), options);
  ASSERT_TRUE(started) << started.error();  // picture 30 came after 30 failures
  ASSERT_TRUE(eventually([&] { return owner->ended.load() == 1; }));
  EXPECT_EQ(backend->streams_stopped(), 1);
}

TEST_F(CameraStart, ReleasingTheHandleStopsWithoutTheEndTask) {
  auto backend = fake({.cameras = {camera("Desk", 0, {{64, 36, 60, Y}})}});
  {
    auto started = start_camera(request(36, 60), options);
    ASSERT_TRUE(started);
  }
  // Leaving the block only asks the capture to stop. The camera is let go a little later, so this
  // is polled, and the stream must have been stopped by then.
  ASSERT_TRUE(eventually([&] { return backend->cameras_released() == 1; }));
  EXPECT_EQ(backend->streams_stopped(), 1);
  EXPECT_EQ(owner->ended.load(), 0);
}

// The handle shares its stop flag with the test, which stands in for the capture and reads the
// flag directly. No source is needed, hence the null pointers.
TEST(StartedCamera, ReleasingOrReplacingTheHandleSetsTheStopFlag) {
  auto first = std::make_shared<std::atomic<bool>>(false), second = std::make_shared<std::atomic<bool>>(false);
  {
    StartedCamera held(first, nullptr, 2, 2);
    StartedCamera moved(std::move(held));
    // A move hands the flag over without setting it, otherwise returning a handle from a function
    // would stop the camera.
    EXPECT_FALSE(first->load());
    // Assignment must stop the camera held so far before taking the new one. The temporary dies at
    // the end of this statement, so the check that second is still false also shows that a
    // moved-from handle sets nothing.
    moved = StartedCamera(second, nullptr, 4, 4);
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(second->load());
    EXPECT_EQ(moved.width, 4u);
  }
  EXPECT_TRUE(second->load());
}

TEST_F(CameraStart, FailuresOfTheStartAreTheirTexts) {
  VideoLog log;
  // The camera opens but its stream does not start, which gives NotReadableError rather than the
  // NotFoundError of a camera that could not be opened.
  fake({.cameras = {camera("Desk", 0, {{64, 36, 30, Y}})}, .start_error = "busy"});
  EXPECT_EQ(start_camera(request(36, 30), options).error(), "NotReadableError: the camera did not start");
  EXPECT_TRUE(log.has(spdlog::level::warn, "the camera did not start: busy"));

  // Every picture fails: the capture gives up and the start hears that no picture came.
  fake({.cameras = {camera("Desk", 0, {{64, 36, 30, Y}})},
        .picture = [](uint64_t, const cam::FormatOffer&) -> std::expected<cam::Picture, std::string> {
          return std::unexpected(std::string("damaged"));
        },
        .paced = false});
  EXPECT_EQ(start_camera(request(36, 30), options).error(), "NotReadableError: the camera gave no picture");
  // The capture ended by itself after too many failures, so the owner is told even though
  // start_camera had already returned an error.
  ASSERT_TRUE(eventually([&] { return owner->ended.load() == 1; }));
}

TEST_F(CameraStart, AFirstPictureTooLateFailsTheStartAndTheThreadGivesUp) {
  auto backend = fake({.cameras = {camera("Desk", 0, {{64, 36, 30, Y}})},
                       .first_picture_delay = std::chrono::milliseconds(300)});
  // The wait of 50 ms runs out well before the first picture at 300 ms, so the start fails while
  // the capture thread is still busy with the camera.
  options.first_picture_wait = std::chrono::milliseconds(50);
  EXPECT_EQ(start_camera(request(36, 30), options).error(), "NotReadableError: the camera gave no picture");
  ASSERT_TRUE(eventually([&] { return backend->cameras_released() == 1; }));
  // Here the start gave up, not the capture, so the thread releases the camera without running
  // end_camera.
  EXPECT_EQ(owner->ended.load(), 0);
}

TEST_F(CameraStart, WithoutACameraTheV4l2BackendFindsNone) {
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "zorv-no-cameras";
  std::filesystem::create_directories(empty);
  // An empty folder in place of /dev makes the result the same on a machine that does have a
  // camera.
  options.backend = cam::make_v4l2_backend({.device_folder = empty});
  EXPECT_EQ(start_camera(request(720, 30), options).error(), "NotFoundError: no camera");
  // The process's own layer looks at real devices, so this half runs only where /dev/video0 does
  // not exist.
  if (!std::filesystem::exists("/dev/video0")) {
    options.backend = nullptr;  // the process's own layer, on this machine's /dev
    EXPECT_EQ(start_camera(request(720, 30), options).error(), "NotFoundError: no camera");
  }
  EXPECT_EQ(owner->ended.load(), 0);
}

}  // namespace

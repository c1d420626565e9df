/*
 * Starts a synthetic picture or a real camera and returns the handle that stops it. For a real
 * camera it chooses an index, gives a detached thread everything it needs and blocks on the report
 * channel for the first picture's size, an error or the deadline. Only after a size arrives is the
 * video source made and put into the slot shared with the thread. The thread is never joined, so
 * the shared stop flag is how it is told to end.
 */
#include "video/camera_start.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "video/camera_format_requests.h"
#include "video/camera_list.h"
#include "video/test_camera.h"
#include "zorv_platform/camera/camera_layer.h"
#include "zorv_rt/env.h"

namespace zorv_call {
namespace {

namespace cam = zorv_platform::camera;

// Thread names are cut to the 15 characters the system keeps.
template <class F>
std::expected<void, std::string> start_named_thread(const char* name, F body) {
  try {
    // The name is captured as a bare pointer and must outlive the detached thread; the callers
    // pass string literals.
    std::thread([name, body = std::move(body)]() mutable {
      // The system call refuses a longer name instead of shortening it, so "zorv-test-camera", 16
      // characters, is set as "zorv-test-camer".
      pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
      body();
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::shared_ptr<livekit_ffi::VideoTrackSource> camera_source(uint32_t width, uint32_t height) {
  return livekit_ffi::new_video_track_source({width, height}, false);
}

StartedCamera start_test_camera(const CameraRequest& request) {
  const auto size = test_camera_size(request.height);
  auto source = camera_source(size.width, size.height);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Without its thread the source still shows its placeholder pictures.
  (void)start_named_thread("zorv-test-camera",
                           [env = TestCameraEnv{test_camera_interval(request.frame_rate), stop, source, size.width,
                                                size.height}]() mutable { run_test_camera(std::move(env)); });
  return StartedCamera(stop, source, size.width, size.height);
}

// Returns a reference into one of its arguments, so the caller must copy the index before the list
// or the fallback goes away. An unknown device name gives the first camera, and of two cameras
// with the same name the earlier one wins.
const cam::CameraIndex& chosen_index(const std::vector<CameraInfo>& cameras, const std::optional<std::string>& device,
                                     const cam::CameraIndex& fallback) {
  if (cameras.empty()) return fallback;
  if (device)
    for (const auto& camera : cameras)
      if (camera.name == *device) return camera.index;
  return cameras.front().index;
}

}  // namespace

std::expected<StartedCamera, std::string> start_camera(CameraRequest request, const CameraStartOptions& options) {
  if (zorv_rt::env_var("ZORV_CAMERA") == "test") return start_test_camera(request);

  auto backend = options.backend ? options.backend : cam::camera_backend();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<CameraSourceSlot>();
  auto [sender, receiver] = camera_report_channel();
  std::optional<CameraReport> report;
  {
    const auto cameras = list_cameras(*backend);
    // An empty list, also after a failed query, still leads to an attempt with index 0.
    const cam::CameraIndex index = chosen_index(cameras, request.device, cam::CameraIndex{uint32_t{0}});
    CameraCaptureEnv env{.runtime = request.runtime,
                         .owner = request.owner,
                         .reports = std::move(sender),
                         .camera_index = index,
                         .stop = stop,
                         .source_slot = slot,
                         .requests = camera_format_requests(request.height, request.frame_rate),
                         .backend = backend,
                         .options = options.capture};
    // The sender moves into the thread with env, so the receiver wakes as soon as the thread drops
    // it without a report instead of waiting out the deadline.
    auto started = start_named_thread("zorv-camera", [env = std::move(env)]() mutable {
      run_camera_capture(std::move(env));
    });
    if (!started) return std::unexpected(started.error());
    report = receiver.receive_until(std::chrono::steady_clock::now() + options.first_picture_wait);
  }
  if (!report) {
    // The thread may still be running after the wait, so it is told to stop before the error is
    // returned.
    stop->store(true);
    return std::unexpected(std::string("NotReadableError: the camera gave no picture"));
  }
  if (!*report) {
    stop->store(true);
    return std::unexpected(report->error());
  }
  // The source takes the size the camera really delivered, which can differ from the requested
  // height.
  auto source = camera_source((*report)->width, (*report)->height);
  {
    std::lock_guard lock(slot->mutex);
    slot->source = source;
  }
  return StartedCamera(stop, source, (*report)->width, (*report)->height);
}

}  // namespace zorv_call

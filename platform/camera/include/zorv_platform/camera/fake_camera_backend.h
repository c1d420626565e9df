#pragma once
// A scriptable camera backend for tests: cameras with their offers, pictures of the opened
// format drawn on demand at the offer's rate, failures on cue, and a camera that disappears.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "zorv_platform/camera/camera_types.h"

namespace zorv_platform::camera {

struct FakeCamera {
  CameraInfo info;
  std::vector<FormatOffer> offers;
};

struct FakeCameraScript {
  std::vector<FakeCamera> cameras;
  std::optional<std::string> list_error;
  std::optional<std::string> start_error;
  // Picture number n (from 0) of the opened format; unset: a drawn picture of that format.
  std::function<std::expected<Picture, std::string>(uint64_t n, const FormatOffer& format)> picture;
  // Pauses before the first picture is delivered.
  std::chrono::milliseconds first_picture_delay{0};
  // Pace pictures at the offer's rate (off: as fast as asked).
  bool paced = true;
};

// A picture of the format with a moving pattern (MJPEG pictures are real JPEG files).
Picture draw_fake_picture(uint64_t n, const FormatOffer& format);

class FakeCameraBackend : public CameraBackend {
 public:
  explicit FakeCameraBackend(FakeCameraScript script);

  std::expected<std::vector<CameraInfo>, std::string> list() override;
  std::expected<std::unique_ptr<OpenCamera>, std::string> open(const CameraIndex& index,
                                                              const FormatRequest& request) override;

  // From now on every open camera's pictures fail, as after unplugging it.
  void unplug() { unplugged_->store(true); }

  std::vector<FormatRequest> open_requests() const;
  std::optional<FormatOffer> opened_format() const;
  std::optional<CameraIndex> opened_index() const;
  int streams_stopped() const { return stats_->stopped.load(); }
  int cameras_released() const { return stats_->released.load(); }

  struct Stats {
    std::atomic<int> stopped{0};
    std::atomic<int> released{0};
  };

 private:
  FakeCameraScript script_;
  std::shared_ptr<std::atomic<bool>> unplugged_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  mutable std::mutex mutex_;
  std::vector<FormatRequest> requests_;
  std::optional<FormatOffer> opened_;
  std::optional<CameraIndex> opened_index_;
};

}  // namespace zorv_platform::camera

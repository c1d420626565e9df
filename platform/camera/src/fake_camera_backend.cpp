/*
 * Plays cameras from a script, without hardware. Opening records the request, finds the scripted
 * camera, lets choose_offer pick one of its offers and hands out a camera that draws numbered
 * pictures or calls the script's own picture function. Each opened camera holds its own copy of
 * the script but shares the unplugged flag and the counters with the backend, so unplugging
 * reaches cameras that are already open and their stops and releases are counted there.
 */
#include "zorv_platform/camera/fake_camera_backend.h"

#include <thread>

#include "zorv_platform/camera/format_choice.h"
#include "zorv_platform/camera/jpeg_codec.h"

namespace zorv_platform::camera {
namespace {

// Moves by 4 from one picture to the next and wraps at 256: n=3, x=10, y=250 gives 12+260=272,
// stored as 16.
uint8_t pattern(uint64_t n, uint32_t x, uint32_t y) { return static_cast<uint8_t>((n * 4 + x + y) & 0xff); }

class FakeOpenCamera : public OpenCamera {
 public:
  FakeOpenCamera(std::string name, FormatOffer format, FakeCameraScript script,
                 std::shared_ptr<std::atomic<bool>> unplugged, std::shared_ptr<FakeCameraBackend::Stats> stats)
      : name_(std::move(name)), format_(format), script_(std::move(script)), unplugged_(std::move(unplugged)),
        stats_(std::move(stats)) {}
  ~FakeOpenCamera() override { ++stats_->released; }

  std::string name() const override { return name_; }
  FormatOffer format() const override { return format_; }
  Status start() override {
    if (script_.start_error) return std::unexpected(*script_.start_error);
    return {};
  }
  std::expected<Picture, std::string> next_picture() override {
    if (n_ == 0 && script_.first_picture_delay.count() > 0) std::this_thread::sleep_for(script_.first_picture_delay);
    if (script_.paced && format_.frame_rate > 0) {
      // The first picture is not held back. Later ones wait until one interval after the previous
      // wake-up, 33333 microseconds at 30 fps; since last_ takes the real time, a slow reader gets
      // no burst of catch-up pictures.
      const auto interval = std::chrono::microseconds(1'000'000 / format_.frame_rate);
      if (n_ > 0) std::this_thread::sleep_until(last_ + interval);
      last_ = std::chrono::steady_clock::now();
    }
    // Checked after the sleeps, so a camera unplugged during the wait already fails this call, and
    // n_ does not advance.
    if (unplugged_->load()) return std::unexpected("the camera is gone: No such device");
    const uint64_t n = n_++;
    return script_.picture ? script_.picture(n, format_) : draw_fake_picture(n, format_);
  }
  Status stop() override {
    ++stats_->stopped;
    return {};
  }

 private:
  std::string name_;
  FormatOffer format_;
  const FakeCameraScript script_;
  std::shared_ptr<std::atomic<bool>> unplugged_;
  std::shared_ptr<FakeCameraBackend::Stats> stats_;
  uint64_t n_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

Picture draw_fake_picture(uint64_t n, const FormatOffer& format) {
  Picture p{.width = format.width, .height = format.height, .format = format.format};
  const uint32_t w = format.width, h = format.height;
  switch (format.format) {
    case PixelFormat::Mjpeg: {
      // Filling with 255 sets the alpha bytes, as the loop below writes only blue, green and red.
      std::vector<uint8_t> bgra(size_t(w) * h * 4, 255);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          uint8_t* px = &bgra[(size_t(y) * w + x) * 4];
          px[0] = pattern(n, x, 0);
          px[1] = pattern(n, 0, y);
          px[2] = pattern(n, x, y);
        }
      // A failed encode, for example of a picture with zero width, leaves the bytes empty instead
      // of reporting an error.
      p.bytes = encode_jpeg_bgra(bgra, w, h, w * 4).value_or(std::vector<uint8_t>{});
      break;
    }
    case PixelFormat::Yuyv:
      // Two pixels share four bytes and an odd width is rounded up: 5 pixels take 3 groups, so 12
      // bytes a row.
      p.bytes.resize(size_t((w + 1) / 2) * 4 * h);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < (w + 1) / 2; ++x) {
          uint8_t* q = &p.bytes[(size_t(y) * ((w + 1) / 2) + x) * 4];
          // Both luma bytes of a group take the value of its even column; the chroma bytes at 128
          // are neutral, so the picture is grey.
          q[0] = q[2] = pattern(n, 2 * x, y);
          q[1] = 128;
          q[3] = 128;
        }
      break;
    case PixelFormat::Nv12:
      // The chroma plane keeps this neutral 128, while the loop overwrites the luma in front of
      // it. A 5x3 picture needs 15 + 3*2*2 = 27 bytes.
      p.bytes.assign(size_t(w) * h + size_t((w + 1) / 2) * 2 * ((h + 1) / 2), 128);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) p.bytes[size_t(y) * w + x] = pattern(n, x, y);
      break;
    case PixelFormat::Rgb24:
    case PixelFormat::Bgr24:
      p.bytes.resize(size_t(w) * h * 3);
      // The column counts bytes, not pixels, so the three channels of one pixel differ by one step
      // each.
      for (size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = pattern(n, uint32_t(i % (w * 3)), uint32_t(i / (w * 3)));
      break;
    case PixelFormat::Grey:
    case PixelFormat::Other:
      p.bytes.assign(size_t(w) * h, static_cast<uint8_t>(n));
      break;
  }
  return p;
}

FakeCameraBackend::FakeCameraBackend(FakeCameraScript script) : script_(std::move(script)) {}

std::expected<std::vector<CameraInfo>, std::string> FakeCameraBackend::list() {
  if (script_.list_error) return std::unexpected(*script_.list_error);
  std::vector<CameraInfo> cameras;
  for (const auto& camera : script_.cameras) cameras.push_back(camera.info);
  return cameras;
}

std::expected<std::unique_ptr<OpenCamera>, std::string> FakeCameraBackend::open(const CameraIndex& index,
                                                                               const FormatRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so requests whose open fails are listed too.
    requests_.push_back(request);
  }
  const FakeCamera* camera = nullptr;
  for (const auto& candidate : script_.cameras)
    if (candidate.info.index == index) camera = &candidate;
  if (!camera) return std::unexpected("no such camera");
  if (unplugged_->load()) return std::unexpected("the camera is gone: No such device");
  auto offer = choose_offer(camera->offers, request);
  if (!offer) return std::unexpected("no format of the camera fits the request");
  {
    std::lock_guard lock(mutex_);
    // Format and index change together under the lock and only once an offer is found; a failed
    // open leaves the values of the last successful one.
    opened_ = *offer;
    opened_index_ = index;
  }
  return std::make_unique<FakeOpenCamera>(camera->info.name, *offer, script_, unplugged_, stats_);
}

std::vector<FormatRequest> FakeCameraBackend::open_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<FormatOffer> FakeCameraBackend::opened_format() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<CameraIndex> FakeCameraBackend::opened_index() const {
  std::lock_guard lock(mutex_);
  return opened_index_;
}

}  // namespace zorv_platform::camera

#pragma once
// The camera capture layer: what a camera offers, how one is asked for, and the two interfaces
// a backend serves (listing and opening cameras, and an open camera's stream).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv_platform::camera {

// How the layer identifies a camera when it opens it: a number, or a text (a device path).
using CameraIndex = std::variant<uint32_t, std::string>;

struct CameraInfo {
  std::string name;         // shown to the user and passed back to choose the camera
  std::string description;  // the layer's own description (not read by the program)
  std::string misc;         // a further text of the layer (not read by the program)
  CameraIndex index;
};

enum class PixelFormat : uint8_t { Mjpeg, Yuyv, Nv12, Rgb24, Bgr24, Grey, Other };

std::string_view pixel_format_name(PixelFormat format);

// Whether the layer turns pictures of this format into RGB.
bool is_decodable(PixelFormat format);

struct FormatOffer {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;  // pictures a second
  PixelFormat format = PixelFormat::Other;
  bool operator==(const FormatOffer&) const = default;
};

// "1280x720 MJPEG at 30 fps"
std::string describe(const FormatOffer& offer);

enum class RequestKind : uint8_t {
  Closest,                  // nearest resolution, then nearest rate, of one pixel format
  HighestRateAtResolution,  // exactly this resolution, its highest rate
  HighestRate,              // the highest rate anywhere, then the largest resolution
  Any,                      // the first offer
};

struct FormatRequest {
  RequestKind kind = RequestKind::Any;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  PixelFormat format = PixelFormat::Mjpeg;
  bool operator==(const FormatRequest&) const = default;
};

// One picture as the camera delivered it.
struct Picture {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::Other;
};

using Status = std::expected<void, std::string>;

// An opened camera. Used by one thread; destroying it releases the camera.
class OpenCamera {
 public:
  virtual ~OpenCamera() = default;
  virtual std::string name() const = 0;
  virtual FormatOffer format() const = 0;
  virtual Status start() = 0;
  // Blocks until the camera delivers a picture, or fails.
  virtual std::expected<Picture, std::string> next_picture() = 0;
  virtual Status stop() = 0;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  virtual std::expected<std::vector<CameraInfo>, std::string> list() = 0;
  virtual std::expected<std::unique_ptr<OpenCamera>, std::string> open(const CameraIndex& index,
                                                                      const FormatRequest& request) = 0;
};

}  // namespace zorv_platform::camera

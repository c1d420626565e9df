/*
 * Gives pixel formats their printable names, tells which ones the format choice may pick, and
 * joins size, format and rate into one text for messages.
 */
#include "zorv_platform/camera/camera_types.h"

#include <fmt/format.h>

namespace zorv_platform::camera {

std::string_view pixel_format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::Mjpeg: return "MJPEG";
    case PixelFormat::Yuyv: return "YUYV";
    case PixelFormat::Nv12: return "NV12";
    case PixelFormat::Rgb24: return "RGB24";
    case PixelFormat::Bgr24: return "BGR24";
    case PixelFormat::Grey: return "GREY";
    case PixelFormat::Other: break;
  }
  return "other";
}

// Grey and Other both land in the default, so a choice that filters with this function passes over
// grey offers.
bool is_decodable(PixelFormat format) {
  switch (format) {
    case PixelFormat::Mjpeg:
    case PixelFormat::Yuyv:
    case PixelFormat::Nv12:
    case PixelFormat::Rgb24:
    case PixelFormat::Bgr24: return true;
    default: return false;
  }
}

std::string describe(const FormatOffer& offer) {
  return fmt::format("{}x{} {} at {} fps", offer.width, offer.height, pixel_format_name(offer.format),
                     offer.frame_rate);
}

}  // namespace zorv_platform::camera

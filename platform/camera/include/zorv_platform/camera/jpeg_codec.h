#pragma once
// JPEG through libjpeg-turbo. The library's fatal errors come back as error texts
// ("libjpeg fatal error: <message>") instead of ending the process.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zorv_platform::camera {

struct RgbImage {
  std::vector<uint8_t> rgb;  // rows of 3 x width bytes: red, green, blue
  uint32_t width = 0;
  uint32_t height = 0;
};

// `max_pixels` (0: no limit) refuses a picture whose header claims more pixels, before any
// memory is taken for it.
std::expected<RgbImage, std::string> decode_jpeg_rgb(std::span<const uint8_t> jpeg, uint64_t max_pixels = 0);

struct JpegEncodeOptions {
  int quality = 92;
};

// `pixels` holds width x height pixels of 4 bytes in memory order blue, green, red, alpha (the
// alpha byte is ignored), rows of `stride` bytes. A sequential 8-bit YCbCr JFIF file, 4:2:0.
std::expected<std::vector<uint8_t>, std::string> encode_jpeg_bgra(std::span<const uint8_t> pixels, uint32_t width,
                                                                  uint32_t height, uint32_t stride,
                                                                  const JpegEncodeOptions& options = {});

}  // namespace zorv_platform::camera

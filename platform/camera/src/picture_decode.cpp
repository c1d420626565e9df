/*
 * Turns a camera picture of any readable format into tightly packed RGB, three bytes a pixel.
 * decode_to_rgb chooses by format: MJPEG goes to the JPEG decoder, the raw formats to a converter
 * each. A raw converter first computes the bytes that width and height call for and refuses a
 * shorter picture, so its loops need no further bounds checks; surplus bytes are ignored.
 */
#include "zorv_platform/camera/picture_decode.h"

#include <algorithm>

#include <fmt/format.h>

#include "zorv_platform/camera/jpeg_codec.h"

namespace zorv_platform::camera {
namespace {

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 studio range, in integers.
void put_rgb(uint8_t* out, int y, int u, int v) {
  // The factors are scaled by 256, and adding 128 before the shift rounds. With neutral chroma,
  // y=16 gives 0 and y=235 gives (219*298 + 128) >> 8 = 255. Values outside that range can leave
  // 0..255, hence the clamp.
  const int c = (y - 16) * 298, d = u - 128, e = v - 128;
  out[0] = clamp_byte((c + 409 * e + 128) >> 8);
  out[1] = clamp_byte((c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clamp_byte((c + 516 * d + 128) >> 8);
}

std::string short_picture(const Picture& p, uint64_t needed) {
  return fmt::format("a {} picture of {} bytes is shorter than {}x{} needs ({} bytes)", pixel_format_name(p.format),
                     p.bytes.size(), p.width, p.height, needed);
}

std::expected<std::vector<uint8_t>, std::string> from_yuyv(const Picture& p) {
  // An odd width still fills a whole group of four bytes: 5 pixels take 12 bytes a row.
  const uint64_t row = ((uint64_t(p.width) + 1) / 2) * 4;
  if (p.bytes.size() < row * p.height) return std::unexpected(short_picture(p, row * p.height));
  std::vector<uint8_t> rgb(size_t(p.width) * p.height * 3);
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* in = p.bytes.data() + row * y;
    uint8_t* out = rgb.data() + size_t(p.width) * 3 * y;
    for (uint32_t x = 0; x < p.width; ++x) {
      // Bytes run Y0 U Y1 V, and two neighbours share U and V. Pixel 3 uses the group at byte 4
      // and its luma at offset 2, so byte 6 of the row.
      const uint8_t* pair = in + (x / 2) * 4;
      put_rgb(out + 3 * x, pair[(x % 2) * 2], pair[1], pair[3]);
    }
  }
  return rgb;
}

std::expected<std::vector<uint8_t>, std::string> from_nv12(const Picture& p) {
  const uint64_t luma = uint64_t(p.width) * p.height;
  // One U,V pair serves a 2x2 block, with odd sizes rounded up. 640x480 needs 307200 luma bytes
  // plus 640*240 chroma bytes, 460800 in all.
  const uint64_t chroma_row = ((uint64_t(p.width) + 1) / 2) * 2;
  const uint64_t needed = luma + chroma_row * ((uint64_t(p.height) + 1) / 2);
  if (p.bytes.size() < needed) return std::unexpected(short_picture(p, needed));
  std::vector<uint8_t> rgb(size_t(luma) * 3);
  for (uint32_t y = 0; y < p.height; ++y) {
    // Two picture rows read the same chroma row: rows 2 and 3 both use chroma row 1.
    const uint8_t* uv = p.bytes.data() + luma + chroma_row * (y / 2);
    for (uint32_t x = 0; x < p.width; ++x)
      put_rgb(rgb.data() + (size_t(y) * p.width + x) * 3, p.bytes[size_t(y) * p.width + x], uv[(x / 2) * 2],
              uv[(x / 2) * 2 + 1]);
  }
  return rgb;
}

std::expected<std::vector<uint8_t>, std::string> from_packed(const Picture& p, bool bgr) {
  const uint64_t needed = uint64_t(p.width) * p.height * 3;
  if (p.bytes.size() < needed) return std::unexpected(short_picture(p, needed));
  std::vector<uint8_t> rgb(p.bytes.begin(), p.bytes.begin() + needed);
  // Exchanging the first and third byte of each pixel turns BGR into RGB; the size is a multiple
  // of 3, so i + 2 stays inside.
  if (bgr)
    for (size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
  return rgb;
}

std::expected<std::vector<uint8_t>, std::string> from_grey(const Picture& p) {
  const uint64_t needed = uint64_t(p.width) * p.height;
  if (p.bytes.size() < needed) return std::unexpected(short_picture(p, needed));
  std::vector<uint8_t> rgb(needed * 3);
  // Equal red, green and blue keep the grey value as it is, without the range stretching of the
  // YUV formats.
  for (size_t i = 0; i < needed; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = p.bytes[i];
  return rgb;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> decode_to_rgb(const Picture& picture) {
  switch (picture.format) {
    case PixelFormat::Mjpeg: {
      // A damaged header must not make a camera picture take gigabytes.
      auto image = decode_jpeg_rgb(picture.bytes, uint64_t(picture.width) * picture.height);
      if (!image) return std::unexpected(image.error());
      return std::move(image->rgb);
    }
    case PixelFormat::Yuyv: return from_yuyv(picture);
    case PixelFormat::Nv12: return from_nv12(picture);
    case PixelFormat::Rgb24: return from_packed(picture, false);
    case PixelFormat::Bgr24: return from_packed(picture, true);
    case PixelFormat::Grey: return from_grey(picture);
    case PixelFormat::Other: break;
  }
  return std::unexpected("the camera's pixel format cannot be read");
}

}  // namespace zorv_platform::camera

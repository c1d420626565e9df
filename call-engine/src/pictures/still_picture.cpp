/*
 * Scales a picture down to fit an asked size and packs it as raw I420 or as a JPEG.
 * make_still_picture chooses one scale for both sides, and raw_still or jpeg_still applies it to
 * the pixels that to_i420 gives. Only a fatal libjpeg error comes back as an error; the other
 * failures checked here leave the still without bytes.
 */
#include "pictures/still_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "livekit_ffi/yuv_helpers.h"
#include "pictures/picture_conversion.h"
#include "zorv_platform/camera/jpeg_codec.h"

namespace zorv_call {
namespace {

constexpr int kJpegQuality = 92;

// A scaled size: cut to u32, truncated, at least 2.
uint32_t scaled(uint32_t size, double scale) {
  // Clamped before the cast, because casting a double outside the range of uint32_t is undefined.
  const double v = std::clamp(double(size) * scale, 0.0, 4294967295.0);
  const auto n = static_cast<uint32_t>(v);
  return n < 3 ? 2 : n;
}

// Lowest byte first: 640 is written as 128, 2, 0, 0.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends `rows` rows of `row_bytes` from a plane of the given stride; false when it is short.
bool copy_rows(std::vector<uint8_t>& out, const uint8_t* data, uint64_t plane_bytes, uint32_t stride, uint32_t rows,
               uint32_t row_bytes) {
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t at = r * stride;
    // Testing `at` first keeps the subtraction from wrapping. The last row needs only row_bytes,
    // not a full stride.
    if (at >= plane_bytes || plane_bytes - at < row_bytes) return false;
    out.insert(out.end(), data + at, data + at + row_bytes);
  }
  return true;
}

std::optional<std::vector<uint8_t>> raw_still(const std::shared_ptr<VideoPicture>& picture, double scale) {
  uint32_t w0 = picture->width, h0 = picture->height;
  if (scale < 1) {
    w0 = scaled(w0, scale);
    h0 = scaled(h0, scale);
  }
  // Luma sides are made even so that chroma is exactly half: 641 gives w = 640 and cw = 320. For
  // 640 x 360 the total is 12 + 230400 + 2 * 57600 = 345612.
  const uint32_t w = w0 & ~1u, h = h0 & ~1u, cw = w0 / 2, ch = h0 / 2;
  const uint64_t total = 12 + uint64_t(w) * h + 2ull * cw * ch;
  std::vector<uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), {'I', '4', '2', '0'});
  put_u32(out, w);
  put_u32(out, h);
  auto converted = to_i420(picture);
  const auto& b = *converted;
  // No scaling needed: the rows are copied one by one, which drops the stride padding. An
  // odd-sized picture never matches the even w and h and goes through the scaler even at scale 1.
  if (b.width() == w && b.height() == h) {
    const uint64_t chroma_rows = b.chroma_height();
    if (!copy_rows(out, b.data_y(), uint64_t(b.stride_y()) * b.height(), b.stride_y(), h, w) ||
        !copy_rows(out, b.data_u(), uint64_t(b.stride_u()) * chroma_rows, b.stride_u(), ch, cw) ||
        !copy_rows(out, b.data_v(), uint64_t(b.stride_v()) * chroma_rows, b.stride_v(), ch, cw) ||
        out.size() != total)
      return std::nullopt;
    return out;
  }
  // Keeps the 12 header bytes and makes room for the planes. The spans below point into this
  // vector, so it must not grow after this.
  out.resize(total, 0);
  std::span<uint8_t> rest(out.data() + 12, out.size() - 12);
  const size_t luma = size_t(w) * h, chroma = size_t(cw) * ch;
  if (!scale_i420_into(b, {rest.subspan(0, luma), w}, {rest.subspan(luma, chroma), cw},
                       {rest.subspan(luma + chroma), cw}, w, h))
    return std::nullopt;
  return out;
}

std::expected<std::optional<std::vector<uint8_t>>, std::string> jpeg_still(
    const std::shared_ptr<VideoPicture>& picture, double scale) {
  // At least 2 and even, so neither side can become 0.
  const uint32_t w = scaled(picture->width, scale) & ~1u, h = scaled(picture->height, scale) & ~1u;
  std::unique_ptr<livekit_ffi::I420Buffer> small;
  {
    // Only the scale holds the picture; the slow compression runs without it.
    auto converted = to_i420(picture);
    small = converted->scale(int32_t(w), int32_t(h));
  }
  std::vector<uint8_t> bgra(size_t(w) * h * 4, 0);
  // ARGB names the 32-bit word; in little-endian memory its bytes lie as B, G, R, A, the order the
  // JPEG encoder takes.
  if (!livekit_ffi::i420_to_argb(small->data_y(), int32_t(small->stride_y()), small->data_u(),
                                 int32_t(small->stride_u()), small->data_v(), int32_t(small->stride_v()), bgra.data(),
                                 int32_t(w * 4), int32_t(w), int32_t(h)))
    return std::nullopt;
  small.reset();
  auto jpeg = zorv_platform::camera::encode_jpeg_bgra(bgra, w, h, w * 4, {.quality = kJpegQuality});
  if (!jpeg) {
    // The prefix alone tells a fatal library error from an ordinary failure, which just gives no
    // picture.
    if (jpeg.error().starts_with("libjpeg fatal error: ")) return std::unexpected(jpeg.error());
    return std::nullopt;
  }
  return std::move(*jpeg);
}

}  // namespace

std::expected<StillPicture, std::string> make_still_picture(const std::shared_ptr<VideoPicture>& picture,
                                                            uint32_t width, uint32_t height, bool raw) {
  const auto start = std::chrono::steady_clock::now();
  StillPicture still;
  const uint32_t W = picture->width, H = picture->height;
  // A smaller picture gives a still without bytes, not an error.
  if (W >= 2 && H >= 2) {
    // An asked side of 0 to 2 counts as 2, so the scale never becomes 0.
    const double wanted_w = width < 3 ? 2 : width, wanted_h = height < 3 ? 2 : height;
    // The tighter side decides and nothing is enlarged: 1280 x 720 asked at 640 x 640 gives
    // min(0.5, 0.89) = 0.5, so 640 x 360.
    const double scale = std::min(std::min(wanted_w / W, wanted_h / H), 1.0);
    if (raw) {
      still.bytes = raw_still(picture, scale);
    } else {
      auto jpeg = jpeg_still(picture, scale);
      if (!jpeg) return std::unexpected(jpeg.error());
      still.bytes = std::move(*jpeg);
    }
  }
  still.took = std::chrono::steady_clock::now() - start;
  return still;
}

}  // namespace zorv_call

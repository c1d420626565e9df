/*
 * Turns an icon file into one RGBA image of the wanted size. The directory is checked first, the
 * best entry is chosen, its data is decoded as PNG or as a bitmap, and the result is scaled by
 * nearest pixel. Failures carry a code and a message up to the loader for the default window icon,
 * which logs them and goes on without an icon.
 */
#include "zorv_lib/config/icon.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "embedded.h"
#include "zorv_rt/log.h"

namespace zorv_lib::config {
namespace {

// HRESULT-style codes of the failures, as the system reports them.
constexpr std::uint32_t kResourceNotFound = 0x80070716;  // ERROR_RESOURCE_NAME_NOT_FOUND
constexpr std::uint32_t kNotSupported = 0x80070032;      // ERROR_NOT_SUPPORTED
constexpr std::uint32_t kFail = 0x80004005;              // E_FAIL
constexpr std::uint32_t kInvalidData = 0x8007000D;       // ERROR_INVALID_DATA

// Reads little-endian without a bounds check, as does the 32-bit reader below; callers check the
// size first.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// One directory entry, with a stored width or height of 0 already turned into 256.
struct DirEntry {
  std::uint32_t width, height;
  std::uint16_t bit_count;
  std::uint32_t size, offset;
};

std::unexpected<IconError> error(std::uint32_t code, std::string message) {
  return std::unexpected(IconError{code, std::move(message)});
}

std::expected<IconImage, IconError> decode_png(std::span<const std::uint8_t> data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    return error(kInvalidData, fmt::format("the PNG image does not decode: {}", image.message));
  // Has to be set between the two read calls: the first fills in the file's own format, and both
  // PNG_IMAGE_SIZE and the final read follow the one set here.
  image.format = PNG_FORMAT_RGBA;
  IconImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return error(kInvalidData, fmt::format("the PNG image does not decode: {}", image.message));
  }
  return out;
}

// Rows of a bottom-up bitmap copied top-down into `out` (`bpp` bytes a pixel, BGRA order
// afterwards); fails like a short GetDIBits read when the data ends early.
std::expected<void, IconError> read_rows(std::span<const std::uint8_t> bits, std::uint32_t w, std::uint32_t h,
                                         unsigned bit_count, std::vector<std::uint8_t>& out) {
  // Rows are padded to whole 4-byte units. Three pixels at 24 bits are 72 bits, which round up to
  // 96, so the stride is 12 bytes.
  const std::size_t stride = ((static_cast<std::size_t>(w) * bit_count + 31) / 32) * 4;
  // Counts the complete rows available; the test for a zero stride avoids dividing by zero.
  const std::size_t lines = std::min<std::size_t>(h, stride ? bits.size() / stride : 0);
  if (lines != h) return error(kFail, fmt::format("GetDIBits copied {} of {} scan lines", lines, h));
  out.assign(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    // The last stored row is the top of the picture, so y = 0 reads row h - 1.
    const auto* src = bits.data() + (h - 1 - y) * stride;
    auto* dst = out.data() + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      if (bit_count == 32) {
        std::memcpy(dst + x * 4, src + x * 4, 4);
      } else if (bit_count == 24) {
        std::memcpy(dst + x * 4, src + x * 3, 3);
        // 24-bit pixels have no alpha. The zero left here makes decode_bmp take alpha from the
        // mask.
        dst[x * 4 + 3] = 0;
      } else {  // 1-bit mask: white (1) or black (0), as a 32-bit read gives it
        // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
        const bool set = (src[x / 8] >> (7 - x % 8)) & 1;
        std::memset(dst + x * 4, set ? 0xFF : 0x00, 3);
        dst[x * 4 + 3] = 0;
      }
    }
  }
  return {};
}

std::expected<IconImage, IconError> decode_bmp(std::span<const std::uint8_t> data) {
  // The fields read below lie within the first 40 bytes, so this check has to come before them.
  if (data.size() < 40 || u32(data, 0) < 40) return error(kInvalidData, "the icon image header is damaged");
  const auto header_size = u32(data, 0);
  const auto w = static_cast<std::int32_t>(u32(data, 4));
  const auto h2 = static_cast<std::int32_t>(u32(data, 8));
  const auto bit_count = u16(data, 14);
  const auto compression = u32(data, 16);
  // Both sizes are read as signed, so negative values are refused here. The height limit is twice
  // the width limit because the stored height also counts the mask rows.
  if (w <= 0 || h2 <= 0 || w > 1024 || h2 > 2048) return error(kInvalidData, "the icon image size is invalid");
  if (bit_count == 1) return error(kNotSupported, "monochrome icons are not supported");
  if ((bit_count != 32 && bit_count != 24) || compression != 0)
    return error(kNotSupported, fmt::format("{}-bit icon images are not supported", bit_count));
  const auto width = static_cast<std::uint32_t>(w);
  const auto height = static_cast<std::uint32_t>(h2) / 2;  // colour rows, then the mask's
  if (header_size > data.size()) return error(kInvalidData, "the icon image header is damaged");
  const auto colour_bits = data.subspan(header_size);
  // Uses the same row padding as read_rows, so it gives the offset of the mask. At 32x32 with 32
  // bits, a row is 128 bytes and the mask starts after 4096.
  const std::size_t colour_size = ((static_cast<std::size_t>(width) * bit_count + 31) / 32) * 4 * height;
  IconImage img;
  img.width = width;
  img.height = height;
  if (auto r = read_rows(colour_bits, width, height, bit_count, img.rgba); !r) return std::unexpected(r.error());
  bool no_alpha = true;
  // One non-zero alpha byte is enough to trust the image's own alpha, and the loop stops there. If
  // all are zero the picture would be fully invisible, so the mask decides instead.
  for (std::size_t i = 3; i < img.rgba.size() && no_alpha; i += 4) no_alpha = img.rgba[i] == 0;
  if (no_alpha) {
    // Alpha from the AND mask: opaque exactly where the mask pixel is black.
    std::vector<std::uint8_t> mask;
    const auto mask_bits = colour_bits.subspan(std::min(colour_size, colour_bits.size()));
    if (auto r = read_rows(mask_bits, width, height, 1, mask); !r) return std::unexpected(r.error());
    // The mask was expanded to 4 bytes a pixel too, so the same index addresses the same pixel in
    // both buffers.
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i + 3] = mask[i] == 0 ? 255 : 0;
  }
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) std::swap(img.rgba[i], img.rgba[i + 2]);  // BGRA → RGBA
  return img;
}

// Both target sizes must be at least 1, which decode_icon ensures.
IconImage scale_nearest(const IconImage& in, std::uint32_t w, std::uint32_t h) {
  if (in.width == w && in.height == h) return in;
  IconImage out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Multiplying before dividing keeps the position exact: from 64 to 32 pixels x = 5 reads
      // column 10, from 16 to 32 it reads column 2. Since x is below w, the result stays below the
      // source width.
      const auto sx = static_cast<std::size_t>(x) * in.width / w;
      const auto sy = static_cast<std::size_t>(y) * in.height / h;
      std::memcpy(&out.rgba[(static_cast<std::size_t>(y) * w + x) * 4], &in.rgba[(sy * in.width + sx) * 4], 4);
    }
  return out;
}

}  // namespace

std::string IconError::to_string() const {
  return fmt::format("the image cannot be loaded from the icon resources: {} (0x{:08X})", message, code);
}

std::span<const std::uint8_t> embedded_icon_file() { return embedded::icon_file(); }

std::expected<IconImage, IconError> decode_icon(std::span<const std::uint8_t> ico, int width, int height) {
  // A size of zero or less means 32.
  const auto want_w = static_cast<std::uint32_t>(width > 0 ? width : 32);
  const auto want_h = static_cast<std::uint32_t>(height > 0 ? height : 32);
  // An icon file starts with a zero word, the type 1 and the number of images. The length is
  // tested first because the reads after it depend on it, and refusing a count of 0 ensures there
  // is an entry to choose later.
  if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1 || u16(ico, 4) == 0)
    return error(kResourceNotFound, "The specified resource name cannot be found in the image file.");
  const auto count = u16(ico, 4);
  // The header takes 6 bytes and each directory entry 16, so two images need at least 38 bytes.
  if (ico.size() < 6 + 16u * count) return error(kInvalidData, "the icon directory is damaged");
  std::vector<DirEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    DirEntry e{ico[at] ? ico[at] : 256u, ico[at + 1] ? ico[at + 1] : 256u, u16(ico, at + 6), u32(ico, at + 8),
               u32(ico, at + 12)};
    // The offset is tested first so that the subtraction cannot wrap below zero. One entry out of
    // range rejects the whole file, even if another would have been chosen.
    if (e.offset > ico.size() || e.size > ico.size() - e.offset) return error(kInvalidData, "the icon directory is damaged");
    entries.push_back(e);
  }
  // The entry nearest in size; among equals the deepest colour.
  const auto best = std::min_element(entries.begin(), entries.end(), [&](const DirEntry& a, const DirEntry& b) {
    auto dist = [&](const DirEntry& e) {
      // The larger value is always the one subtracted from, since these are unsigned.
      return (e.width > want_w ? e.width - want_w : want_w - e.width) +
             (e.height > want_h ? e.height - want_h : want_h - e.height);
    };
    // For a wanted 32x32, entries of 16x16 and 48x48 are both 32 away, so the colour depth
    // decides. If that is equal as well, the earlier entry wins.
    if (dist(a) != dist(b)) return dist(a) < dist(b);
    return a.bit_count > b.bit_count;
  });
  const auto data = ico.subspan(best->offset, best->size);
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The PNG signature alone selects the decoder; anything else is read as a bitmap.
  auto image = data.size() >= 8 && std::equal(std::begin(kPng), std::end(kPng), data.begin()) ? decode_png(data)
                                                                                              : decode_bmp(data);
  if (!image) return image;
  // Scaling starts from the decoded image's own size, so a directory entry with a different size
  // affects only the choice.
  return scale_nearest(*image, want_w, want_h);
}

// A missing or damaged icon gives nullopt and a warning, so it does not stop the context from
// being built.
std::optional<IconImage> load_default_window_icon(std::span<const std::uint8_t> ico, int width, int height) {
  auto image = decode_icon(ico, width, height);
  if (image) return std::move(*image);
  zorv_rt::logger("zorv_lib::config")
      ->warn("failed to load the default window icon from the application icon resource: {}",
             image.error().to_string());
  return std::nullopt;
}

}  // namespace zorv_lib::config

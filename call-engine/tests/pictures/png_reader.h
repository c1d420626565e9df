/*
 * Takes a PNG apart in two passes over the same bytes: by hand for what a decoder hides, such as
 * chunk order and row filters, and through libpng for the finished pixels. The hand pass walks the
 * chunks, joins the IDAT data and inflates it with zlib. It counts on 8-bit RGBA without
 * interlacing. A failed step leaves the later facts at their defaults instead of reporting an
 * error.
 */
#pragma once
// Reads back a PNG file for the tests: its chunks, the filter byte of every row, and the pixels.
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace picture_test {

// The fields that start at -1 are those for which 0 is a valid header value, so a missing IHDR
// cannot pass for a real one.
struct PngFacts {
  bool signature_ok = false;
  std::vector<std::string> chunks;
  uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = -1, compression = -1, filter = -1, interlace = -1;
  std::vector<uint8_t> row_filters;
  std::vector<uint8_t> rgba;  // unfiltered by libpng
};

// The casts come before the shifts because a byte would be promoted to a signed int, which 0x80 <<
// 24 overflows.
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

inline PngFacts read_png(const std::vector<uint8_t>& file) {
  PngFacts f;
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) return f;
  f.signature_ok = true;
  std::vector<uint8_t> idat;
  // A chunk is length, type, data and checksum; the 12 bytes besides the data are the least that
  // must remain, as with an empty IEND.
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = be32(&file[at]);
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    f.chunks.push_back(type);
    const uint8_t* data = &file[at + 8];
    if (type == "IHDR") {
      f.width = be32(data);
      f.height = be32(data + 4);
      f.bit_depth = data[8];
      f.colour_type = data[9];
      f.compression = data[10];
      f.filter = data[11];
      f.interlace = data[12];
    } else if (type == "IDAT") {
      // The IDAT chunks carry one zlib stream cut into pieces, so they are joined before
      // inflating.
      idat.insert(idat.end(), data, data + length);
    }
    at += 12 + length;
  }
  // Four bytes per pixel and the filter byte in front: 481 for a width of 120.
  const size_t row = size_t(f.width) * 4 + 1;
  std::vector<uint8_t> raw(row * f.height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, idat.data(), idat.size()) != Z_OK || raw_size != raw.size()) return f;
  for (uint32_t y = 0; y < f.height; ++y) f.row_filters.push_back(raw[y * row]);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    image.format = PNG_FORMAT_RGBA;
    f.rgba.resize(PNG_IMAGE_SIZE(image));
    // Cleared on failure, so half-read pixels are never compared.
    if (!png_image_finish_read(&image, nullptr, f.rgba.data(), 0, nullptr)) f.rgba.clear();
  }
  return f;
}

}  // namespace picture_test

// libpng reports errors by longjmp to the caller's jump buffer; everything the jump skips over
// lives in a plain struct outside the function that set it.
#include "pictures/png_encoder.h"

#include <png.h>

namespace zorv_call {
namespace {

struct Writer {
  std::vector<uint8_t> out;
  std::string error;
};

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<Writer*>(png_get_io_ptr(png));
  w->out.insert(w->out.end(), data, data + length);
}

// The bytes are in the vector already. Passing null instead would give libpng its own flush, which
// takes the io pointer for a FILE.
void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
  auto* w = static_cast<Writer*>(png_get_error_ptr(png));
  // The text is copied before the jump; control then comes back at the setjmp in run, which
  // returns false.
  w->error = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Owned by encode, so the libpng structs can still be destroyed after a jump out of run.
struct Encoding {
  png_structp png = nullptr;
  png_infop info = nullptr;
};

bool run(Encoding& e, Writer& w, std::span<const uint8_t> rgba, uint32_t width, uint32_t height, bool stored) {
  // Zero on the direct call, 1 after on_error. It must be set before any libpng call below can
  // fail.
  if (setjmp(png_jmpbuf(e.png))) return false;
  png_set_write_fn(e.png, &w, on_write, on_flush);
  png_set_IHDR(e.png, e.info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(e.png, PNG_FILTER_TYPE_BASE, stored ? PNG_FILTER_NONE : PNG_FILTER_SUB);
  png_set_compression_level(e.png, stored ? 0 : 1);
  png_write_info(e.png, e.info);
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(e.png, const_cast<png_bytep>(rgba.data() + size_t(y) * width * 4));
  png_write_end(e.png, nullptr);
  return true;
}

std::expected<std::vector<uint8_t>, std::string> encode(std::span<const uint8_t> rgba, uint32_t width,
                                                        uint32_t height, bool stored) {
  Writer w;
  Encoding e;
  e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, on_error, on_warning);
  if (!e.png) return std::unexpected("the PNG encoder could not be made");
  e.info = png_create_info_struct(e.png);
  // Without an info struct run is skipped and w.error stays empty, which the fallback message
  // below covers.
  const bool ok = e.info && run(e, w, rgba, width, height, stored);
  // Reached after success and failure alike; nothing above returns once the write struct exists.
  png_destroy_write_struct(&e.png, &e.info);
  if (!ok) return std::unexpected(w.error.empty() ? "the PNG encoder could not be made" : w.error);
  return std::move(w.out);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width,
                                                                 uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected("a PNG picture needs a width and a height");
  // A longer buffer is accepted and its tail ignored.
  if (rgba.size() < uint64_t(width) * height * 4) return std::unexpected("the pixels are shorter than the picture");
  auto fast = encode(rgba, width, height, false);
  // Each row is one filter byte plus 4 bytes a pixel: 2 x 2 pixels give 2 * (2 * 4 + 1) = 18.
  // Since the whole file is compared with this, a picture that tiny is stored too: the PNG
  // signature and chunks alone take more.
  const uint64_t raw_rows = uint64_t(height) * (uint64_t(width) * 4 + 1);
  // Noise does not compress: then the rows go stored, unfiltered.
  if (fast && fast->size() > raw_rows) return encode(rgba, width, height, true);
  return fast;
}

}  // namespace zorv_call

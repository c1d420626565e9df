// libjpeg's default error handler exits the process; ours jumps back to the call with the
// library's message, so a bad picture is an error value.
#include "zorv_platform/camera/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace zorv_platform::camera {
namespace {

// The manager must stay the first member: libjpeg passes back only a pointer to it, and the
// handlers cast that pointer to the whole guard.
struct ErrorGuard {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  std::string message;
  bool premature_end = false;
};

std::string library_message(j_common_ptr info) {
  char buffer[JMSG_LENGTH_MAX] = {};
  info->err->format_message(info, buffer);
  return buffer;
}

// libjpeg expects this handler not to return. The text is stored in the guard first, because the
// jump abandons the frames in between.
[[noreturn]] void on_fatal(j_common_ptr info) {
  auto* guard = reinterpret_cast<ErrorGuard*>(info->err);
  guard->message = "libjpeg fatal error: " + library_message(info);
  std::longjmp(guard->jump, 1);
}

// Warnings are not printed; a picture that ends early is noted, since libjpeg fills it in grey.
void on_message(j_common_ptr info, int level) {
  auto* guard = reinterpret_cast<ErrorGuard*>(info->err);
  // Negative levels are libjpeg's warnings, the others trace messages. Decoding goes on after a
  // warning, so the early end is only remembered here and run_decode turns it into an error.
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) guard->premature_end = true;
}

// Must run before the create calls, which can already fail through error_exit. The standard setup
// comes first, as it would overwrite the two handlers.
void install(ErrorGuard& guard) {
  jpeg_std_error(&guard.manager);
  guard.manager.error_exit = on_fatal;
  guard.manager.emit_message = on_message;
}

// Everything touched between setjmp and a longjmp back lives outside that function's frame.
struct Decoder {
  jpeg_decompress_struct info{};
  ErrorGuard guard;
  RgbImage image;
  std::string error;
};

// False means that libjpeg jumped back and the guard holds the message. True means that the
// function ran to a normal return, which may still have left a text in d.error; the caller checks
// both.
bool run_decode(Decoder& d, std::span<const uint8_t> jpeg, uint64_t max_pixels) {
  // Returns 0 when first passed and 1 when on_fatal jumps here, so one line catches fatal errors
  // of all the calls below.
  if (setjmp(d.guard.jump)) return false;
  jpeg_create_decompress(&d.info);
  jpeg_mem_src(&d.info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) {
    d.error = "the JPEG holds no image";
    return true;
  }
  // Compared before the output is allocated. A limit of 640*480 = 307200 refuses a header that
  // claims 4000x3000; a limit of 0 switches the check off.
  if (max_pixels != 0 && uint64_t(d.info.image_width) * d.info.image_height > max_pixels) {
    d.error = "the JPEG picture is larger than its format";
    return true;
  }
  // Has to sit between reading the header, which sets a default output colour space, and starting
  // the decompression, which uses it.
  d.info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.info);
  d.image.width = d.info.output_width;
  d.image.height = d.info.output_height;
  const size_t row = size_t(d.info.output_width) * 3;
  d.image.rgb.resize(row * d.info.output_height);
  while (d.info.output_scanline < d.info.output_height) {
    // libjpeg writes the row straight into the image, at the offset of the next line it will
    // deliver.
    JSAMPROW line = d.image.rgb.data() + row * d.info.output_scanline;
    if (jpeg_read_scanlines(&d.info, &line, 1) != 1) {
      d.error = "the JPEG picture ended early";
      return true;
    }
  }
  // Missing data does not stop the loop above, because libjpeg still delivers every row; only the
  // noted warning reveals it.
  if (d.guard.premature_end) {
    d.error = "the JPEG picture ended early";
    return true;
  }
  if (!jpeg_finish_decompress(&d.info)) d.error = "the JPEG picture could not be finished";
  return true;
}

struct Encoder {
  jpeg_compress_struct info{};
  ErrorGuard guard;
  // Starting from null makes jpeg_mem_dest allocate the buffer with malloc, and the caller of
  // run_encode has to free it.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
};

bool run_encode(Encoder& e, std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t stride,
                int quality) {
  if (setjmp(e.guard.jump)) return false;
  jpeg_create_compress(&e.info);
  jpeg_mem_dest(&e.info, &e.out, &e.out_size);
  e.info.image_width = width;
  e.info.image_height = height;
  // The input colour space must be set before jpeg_set_defaults, which derives the file's own
  // colour space from it. The fourth byte of each pixel is skipped.
  e.info.in_color_space = JCS_EXT_BGRA;
  e.info.input_components = 4;
  jpeg_set_defaults(&e.info);
  jpeg_set_quality(&e.info, quality, FALSE);
  jpeg_start_compress(&e.info, TRUE);
  while (e.info.next_scanline < e.info.image_height) {
    auto* line = const_cast<JSAMPROW>(pixels.data() + size_t(stride) * e.info.next_scanline);
    jpeg_write_scanlines(&e.info, &line, 1);
  }
  jpeg_finish_compress(&e.info);
  return true;
}

}  // namespace

std::expected<RgbImage, std::string> decode_jpeg_rgb(std::span<const uint8_t> jpeg, uint64_t max_pixels) {
  Decoder d;
  install(d.guard);
  d.info.err = &d.guard.manager;
  const bool finished = run_decode(d, jpeg, max_pixels);
  // Runs on success and on each failure, since run_decode leaves early without releasing libjpeg's
  // memory.
  jpeg_destroy_decompress(&d.info);
  if (!finished) return std::unexpected(d.guard.message);
  if (!d.error.empty()) return std::unexpected(d.error);
  return std::move(d.image);
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg_bgra(std::span<const uint8_t> pixels, uint32_t width,
                                                                  uint32_t height, uint32_t stride,
                                                                  const JpegEncodeOptions& options) {
  if (width == 0 || height == 0) return std::unexpected("a JPEG picture needs a width and a height");
  // The last row needs no padding: 2x3 pixels with a stride of 12 need 12*2 + 8 = 32 bytes. The
  // 64-bit arithmetic keeps large sizes from wrapping.
  if (stride < width * 4ull || pixels.size() < uint64_t(stride) * (height - 1) + width * 4ull)
    return std::unexpected("the pixels are shorter than the picture");
  Encoder e;
  install(e.guard);
  e.info.err = &e.guard.manager;
  const bool finished = run_encode(e, pixels, width, height, stride, options.quality);
  jpeg_destroy_compress(&e.info);
  std::expected<std::vector<uint8_t>, std::string> result;
  if (finished)
    result = std::vector<uint8_t>(e.out, e.out + e.out_size);
  else
    result = std::unexpected(e.guard.message);
  std::free(e.out);
  return result;
}

}  // namespace zorv_platform::camera

/*
 * Paints pictures of four bytes a pixel in memory and hands them to a sink until one of two flags
 * is set. The loop keeps a base picture, copies it to a work buffer each round and paints noise, a
 * bar, a text page or a clock on the copy as the mode asks. The painters keep no state, so a
 * picture follows from its number, its size and, for the clock, the time.
 */
#include "video/share_test_pictures.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace zorv_call::video {
namespace {

void grey(uint8_t* px, uint8_t g) {
  px[0] = px[1] = px[2] = g;
  px[3] = 255;
}

// The product wraps at 32 bits and bits 7 to 14 are kept, so equal input gives equal output from 0
// to 255: 1 gives 31153 >> 7 = 243.
uint32_t hash31153(uint32_t x) { return ((x * 31153u) >> 7) % 256; }

}  // namespace

std::optional<TestPictureMode> test_picture_mode(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (*value == "test") return TestPictureMode::Still;
  if (*value == "test-resize") return TestPictureMode::Resize;
  if (*value == "test-noise") return TestPictureMode::Noise;
  if (*value == "test-clock") return TestPictureMode::Clock;
  return std::nullopt;
}

void draw_base_picture(std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
  pixels.resize(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Forty steps across and sixteen down: v ends at 39 + 15 = 54, where the bytes are 78, 35
      // and 70, so no channel wraps.
      const uint32_t v = x * 40 / w + y * 16 / h;
      uint8_t* px = &pixels[(size_t{y} * w + x) * 4];
      px[0] = static_cast<uint8_t>((v + 24) % 256);
      px[1] = static_cast<uint8_t>((v % 256) / 2 + 8);
      px[2] = static_cast<uint8_t>((v + 16) % 256);
      px[3] = 255;
    }
}

void draw_binary_clock(uint8_t* pixels, size_t length, uint32_t w, uint32_t h, uint64_t millis) {
  // The 40 bits need 80 cells of c pixels: at a width of 1920, c is 20 and the clock ends at 1600.
  // Below 96 pixels nothing is drawn.
  const uint32_t c = w / 96;
  if (c == 0) return;
  for (uint32_t i = 0; i < 40; ++i) {
    const bool bit = (millis >> i) & 1;
    for (uint32_t cell = 0; cell < 2; ++cell) {
      // Lowest bit first, each bit is followed by its complement, so a pair holds one light and
      // one dark cell whatever the time.
      const uint8_t value = (cell == 0 ? bit : !bit) ? 235 : 16;
      const uint32_t left = (2 * i + cell) * c;
      for (uint32_t y = 0; y < 2 * c && y < h; ++y)
        for (uint32_t x = left; x < left + c && x < w; ++x) {
          const size_t at = (size_t{y} * w + x) * 4;
          if (at + 4 <= length) std::memset(pixels + at, value, 4);
        }
    }
  }
}

void draw_text_page(uint8_t* pixels, size_t length, uint32_t w, uint32_t h, uint32_t n) {
  const uint32_t left = w / 2, top = h / 4;
  const uint32_t rows = std::min(h / 2, 600u);
  const uint32_t cols = left > 40 ? std::min(left - 40, 900u) : 1;
  for (uint32_t i = 0; i < rows && top + i < h; ++i) {
    // The row on an endless page of 18-row lines; 2 * n moves the text up two rows a picture, and
    // hashing the line number keeps its words the same as it moves.
    const uint32_t l = 2 * n + i, line = l / 18, r = l % 18;
    const uint32_t o = hash31153(line) % 60 + 20;
    for (uint32_t j = 0; j < cols && left + j < w; ++j) {
      const bool ink = r >= 4 && r <= 13 && j / 8 < o && (j & 6) != 6 && hash31153(j / 48 + 131 * line) % 7 != 0 &&
                       hash31153(j / 8 + 977 * line) % 5 != 0 && (l + j) % 3 != 0;
      const size_t at = (size_t{top + i} * w + left + j) * 4;
      if (at + 4 <= length) grey(pixels + at, ink ? 40 : 236);
    }
  }
}

uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The mask keeps the 40 bits that draw_binary_clock shows; the value wraps after 2^40 ms, about
  // 34.8 years.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms) & ((uint64_t{1} << 40) - 1);
}

void run_test_pictures(TestPictureMode mode, PictureSink& sink, const Flag& stop, const Flag& ended,
                       std::chrono::microseconds interval) {
  uint32_t w = 1920, h = 1080;
  std::vector<uint8_t> base, work;
  draw_base_picture(base, w, h);
  work = base;
  std::this_thread::sleep_for(interval);
  uint32_t n = 0;
  while (!stop->load() && !ended->load()) {
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == TestPictureMode::Resize && n != 0 && n % 300 == 0) {
      std::tie(w, h) = w == 1920 ? std::pair{1280u, 720u} : std::pair{1920u, 1080u};
      draw_base_picture(base, w, h);
    }
    work = base;
    if (mode == TestPictureMode::Noise) {
      uint32_t s = n ^ 0x9E3779B9u;
      for (uint32_t y = 100; y < 500 && y < h; ++y)
        for (uint32_t x = 400; x < 1200 && x < w; ++x) {
          s ^= s << 13;
          s ^= s >> 17;
          s ^= s << 5;
          uint8_t* px = &work[(size_t{y} * w + x) * 4];
          px[0] = static_cast<uint8_t>(s);
          px[1] = static_cast<uint8_t>(s >> 8);
          px[2] = static_cast<uint8_t>(s >> 16);
        }
    }
    // The bar moves 6 pixels a picture and stands still from n = 240: at 1440 in a width of 1920,
    // at 1440 % 1200 = 240 in 1280. The remainder keeps its 80 pixels inside the row.
    const uint32_t bar_left = (std::min(n, 240u) * 6) % (w - 80), bar_top = h / 3;
    for (uint32_t y = bar_top; y < bar_top + 60 && y < h; ++y)
      std::memset(&work[(size_t{y} * w + bar_left) * 4], 230, 80 * 4);
    n += 1;
    if (mode == TestPictureMode::Clock) {
      draw_text_page(work.data(), work.size(), w, h, n);
      draw_binary_clock(work.data(), work.size(), w, h, unix_millis());
    }
    // The picture points into work, which the next round overwrites.
    sink.deliver(MemoryPicture{w * 4, w, h, work.data()});
    const auto left = interval - (std::chrono::steady_clock::now() - t0);
    if (left > std::chrono::steady_clock::duration::zero()) {
      std::this_thread::sleep_for(left);
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace zorv_call::video

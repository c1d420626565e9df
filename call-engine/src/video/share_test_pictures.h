// Synthetic pictures in place of a screen, chosen by ZORV_SHARE ("test", "test-resize",
// "test-noise", "test-clock"), so that a share runs the whole path without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "video/share_picture_sink.h"

namespace zorv_call::video {

enum class TestPictureMode : uint8_t { Still, Resize, Noise, Clock };

// The mode for an exact value of ZORV_SHARE; none means capture for real.
std::optional<TestPictureMode> test_picture_mode(const std::optional<std::string>& value);

// Until stop or ended is set, a picture every interval to the sink.
void run_test_pictures(TestPictureMode mode, PictureSink& sink, const Flag& stop, const Flag& ended,
                       std::chrono::microseconds interval);

void draw_base_picture(std::vector<uint8_t>& pixels, uint32_t width, uint32_t height);
void draw_binary_clock(uint8_t* pixels, size_t length, uint32_t width, uint32_t height, uint64_t millis);
void draw_text_page(uint8_t* pixels, size_t length, uint32_t width, uint32_t height, uint32_t n);
// Milliseconds since 1970 from the precise wall clock, low 40 bits; 0 before 1970.
uint64_t unix_millis();

}  // namespace zorv_call::video

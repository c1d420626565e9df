#pragma once
// A still picture of remote video for the web application: the newest picture scaled down to fit
// the asked size, as a JPEG file or as raw I420 planes behind a small header.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pictures/video_picture.h"

namespace zorv_call {

struct StillPicture {
  std::optional<std::vector<uint8_t>> bytes;  // none: no picture could be made
  std::chrono::nanoseconds took{0};
};

// Blocking (the runtime's blocking pool). The error is a fatal error of the JPEG library
// ("libjpeg fatal error: ..."), which ends the job instead of the program.
std::expected<StillPicture, std::string> make_still_picture(const std::shared_ptr<VideoPicture>& picture,
                                                            uint32_t width, uint32_t height, bool raw);

}  // namespace zorv_call

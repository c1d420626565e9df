#pragma once
// A camera picture as packed RGB: 3 bytes a pixel (red, green, blue), rows of 3 x width bytes.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zorv_platform/camera/camera_types.h"

namespace zorv_platform::camera {

std::expected<std::vector<uint8_t>, std::string> decode_to_rgb(const Picture& picture);

}  // namespace zorv_platform::camera

#pragma once
// 8-bit RGBA pictures as PNG files through libpng: rows Sub-filtered and quickly compressed, or
// stored unfiltered when compression would only make them larger. Header, data and end chunks only.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zorv_call {

// `rgba`: width x height pixels of 4 bytes, rows without padding. A zero size is an error.
std::expected<std::vector<uint8_t>, std::string> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width,
                                                                 uint32_t height);

}  // namespace zorv_call

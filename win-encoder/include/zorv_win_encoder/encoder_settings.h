// What the screen encoder reads from its environment, and its two bit-rate tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorv_platform/encoder_transform.h>

namespace zorv_win_encoder {

// An unsigned 32-bit decimal with an optional leading plus sign; anything else is none.
std::optional<uint32_t> parse_u32(std::string_view text);

uint32_t ceiling_qp_for(uint64_t bitrate);  // "as coarse as"
uint32_t floor_qp_for(uint64_t bitrate);    // "at the finest"

// ZORV_ENCODER_QUALITY: at most 100, 70 when unset or invalid.
uint32_t encoder_quality(const std::optional<std::string>& value);

struct TryItem {
  zorv_platform::encoder_transform::Property property;
  uint32_t value = 0;
  std::string name;  // as the table writes it, "bool:" prefix included
  bool boolean = false;
};
// ZORV_ENCODER_TRY: items the transform layer knows by name; every other item is reported to
// standard error ("nothing to try in {}") and dropped.
std::vector<TryItem> parse_try_list(const std::optional<std::string>& value);

// Half a frame interval, or none when ZORV_ENCODER_WAIT is "off".
std::optional<std::chrono::nanoseconds> output_wait(const std::optional<std::string>& value, uint32_t frame_rate);

}  // namespace zorv_win_encoder

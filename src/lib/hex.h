#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv_lib {

// Two hexadecimal digits (0-9, a-f, A-F) per byte; nothing when any pair is not two digits.
// The caller rejects an odd length first.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace zorv_lib

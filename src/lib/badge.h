// The unread badge: a red disc with up to two white digits, 32 × 32 RGBA.
#pragma once

#include <cstdint>
#include <vector>

namespace zorv_lib {

inline constexpr int kBadgeSize = 32;

// The picture for `count` (at least 1; above 99 shows 99), rows top to bottom, straight alpha.
std::vector<std::uint8_t> badge_picture(std::uint32_t count);

}  // namespace zorv_lib

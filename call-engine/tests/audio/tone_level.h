#pragma once
// The level of one tone in a stretch of 16-bit samples, as the tone's amplitude in sample units.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

namespace zorv_call::test_tones {

inline double tone_level(std::span<const int16_t> s, double hz, uint32_t rate) {
  double c = 0, q = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    c += s[i] * std::cos(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    q += s[i] * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
  }
  return 2 * std::hypot(c, q) / static_cast<double>(s.size());
}

}  // namespace zorv_call::test_tones

#pragma once
// Active speakers ordered quietest first, loudest last; equal levels keep their order.
#include <algorithm>
#include <cmath>
#include <vector>

namespace livekit::room {

// A level that is not a number sorts as silence, so the comparison stays a strict weak order.
inline float comparable_level(float level) { return std::isnan(level) ? 0.0f : level; }

// `level_of(p)` reads the participant's audio level anew at each comparison.
template <class P, class LevelOf>
void sort_active_speakers(std::vector<P>& speakers, LevelOf level_of) {
  std::stable_sort(speakers.begin(), speakers.end(), [&](const P& a, const P& b) {
    return comparable_level(level_of(a)) < comparable_level(level_of(b));
  });
}

}  // namespace livekit::room

// The panel of three controls in the bottom-right corner of a picture window (full screen, mini,
// close), and which of them a point hits, on client pixels.
//
// Threads: any; pure arithmetic. Cancellation: nothing awaits. Errors: none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zorv_lib::pictures {

enum class PictureControl : uint8_t { FullScreen = 0, Mini = 1, Close = 2 };
// What a point on a window hits besides a control.
inline constexpr uint8_t kBetweenControls = 255;  // on the panel, on no button (also: "none")
inline constexpr uint8_t kOutsidePanel = 254;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct PictureControlsLayout {
  Rect panel;
  struct Button {
    PictureControl control;
    Rect rect;
  };
  std::array<Button, 3> buttons;  // full screen, mini, close, from left to right
};

// The layout for a client area of `width` x `height` at `scale` (a scale of 0 or less, or not a
// number, counts as 1); none when the panel and its margins do not fit.
std::optional<PictureControlsLayout> controls_layout(uint32_t width, uint32_t height, double scale);

// A PictureControl's value, kBetweenControls or kOutsidePanel (also when there is no layout).
uint8_t hit_test_controls(uint32_t width, uint32_t height, double scale, double x, double y);

}  // namespace zorv_lib::pictures

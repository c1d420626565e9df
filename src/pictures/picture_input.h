// What the mouse and the keyboard do to a picture window: they only change its state in the
// registry, which the frame task reads on its next turn (at most 30 ms later) to carry out
// requests and clicks and to draw.
//
//   drag with the left button   pans            wheel           zooms around the pointer
//   double click, F, F11        full screen     Escape          leaves full screen
//   0, keypad 0, middle button  resets the view the controls    act on the press
//
// A double click is told from the presses alone (time and distance), so one double click
// makes one request whatever else the window system reports.
//
// Threads: any (the window's events arrive on the main thread); each call takes the registry's
// lock for its steps only. Cancellation: nothing awaits. Errors: none; a window without a state
// is passed over.
#pragma once

#include <cstdint>

#include "pictures/picture_window_state.h"

namespace zorv_lib::pictures {

enum class PointerKind { Move, LeftDown, LeftUp };

struct PointerMessage {
  PointerKind kind = PointerKind::Move;
  double x = 0, y = 0;     // client pixels
  bool left_held = false;  // the left button is down after this message
  int32_t time = 0;        // the message's time, milliseconds of the input system's clock
};

// The greatest distance, on either axis, between the two presses of a double click.
inline constexpr double kDoubleClickDistance = 6;

// A mouse message: shows the controls, hovers, presses them, drags, and (for a left press)
// tells a double click within `double_click_ms`.
void on_pointer(PictureViews& views, PictureWindowId id, const PointerMessage& message, Clock::time_point now,
                int32_t double_click_ms);

// `notches` of the wheel (1 per notch forward, fractions for finer wheels) at client (x, y):
// the picture point under the pointer stays under it while the zoom changes by 1.2 a notch.
void zoom_at(PictureViews& views, PictureWindowId id, double x, double y, double notches);

void reset_view(PictureViews& views, PictureWindowId id);
// A later request overwrites one the frame task has not taken yet.
void request_window_change(PictureViews& views, PictureWindowId id, PictureRequest request);

}  // namespace zorv_lib::pictures

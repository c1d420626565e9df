/*
 * Each entry point does its work inside a single visit to the window's state, so the frame task
 * cannot see half a change. For a mouse message handle_pointer runs first and decides whether the
 * controls own the press; only a left press they do not own goes on to the double-click test. The
 * button's progress lives in two flags, pressed for the controls and dragging for the picture,
 * which stay apart until the release.
 */
#include "pictures/picture_input.h"

#include <algorithm>
#include <cmath>

namespace zorv_lib::pictures {
namespace {

// The press handling of one mouse message; whether the press is the controls' (so no drag and
// no double click).
bool handle_pointer(PictureWindowState& s, const PointerMessage& m, Clock::time_point now) {
  const bool held = m.kind != PointerKind::LeftUp && m.left_held;
  // Must be read before the activity time is renewed: a press that brings hidden controls back
  // would otherwise also click one of them.
  const bool hidden = !s.controls_visible(now);
  s.last_activity = now;
  const uint8_t hit = hit_test_controls(s.window_width, s.window_height, s.scale_factor, m.x, m.y);
  s.hovered = hit == kOutsidePanel ? kBetweenControls : hit;
  if (held) {
    // A drag that wanders over the panel does not click, and a held press clicks once. A press
    // between the buttons is claimed too, so it does not start a drag.
    if (hit != kOutsidePanel && !s.dragging && !s.pressed && !hidden) {
      s.clicked = hit;
      s.pressed = true;
      s.dragging = false;
    } else if (s.pressed) {
      s.dragging = false;
    } else {
      if (s.dragging) {
        // Movement is a fraction of the window: 40 pixels in a width of 800 is 0.05.
        const double dx = (m.x - s.last_x) / std::max<uint32_t>(s.window_width, 1);
        const double dy = (m.y - s.last_y) / std::max<uint32_t>(s.window_height, 1);
        s.view = PictureView::pan(s.view, dx, dy, s.window_width, s.window_height, s.picture_width, s.picture_height);
      }
      // The first held message only records the starting point; panning begins with the next one.
      s.dragging = true;
      s.last_x = m.x;
      s.last_y = m.y;
    }
  } else if (s.pressed) {
    s.pressed = false;
    s.dragging = false;
  } else {
    s.dragging = false;
    s.last_x = m.x;
    s.last_y = m.y;
  }
  return s.pressed;
}

void detect_double_click(PictureWindowState& s, const PointerMessage& m, int32_t double_click_ms) {
  const bool was_pending = s.click_pending;
  const int32_t previous_time = s.click_time;
  const double previous_x = s.click_x, previous_y = s.click_y;
  s.click_pending = true;
  s.click_time = m.time;
  s.click_x = m.x;
  s.click_y = m.y;
  // The clock wraps: the difference is taken in 32 bits.
  const auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(m.time) - static_cast<uint32_t>(previous_time));
  if (was_pending && elapsed <= double_click_ms && std::abs(m.x - previous_x) < kDoubleClickDistance &&
      std::abs(m.y - previous_y) < kDoubleClickDistance) {
    // The pair is used up, so a third quick press starts a new pair instead of toggling again.
    s.click_pending = false;
    s.request = PictureRequest::ToggleFullScreen;
  }
}

}  // namespace

void on_pointer(PictureViews& views, PictureWindowId id, const PointerMessage& message, Clock::time_point now,
                int32_t double_click_ms) {
  views.with(id, [&](PictureWindowState& s) {
    const bool to_controls = handle_pointer(s, message, now);
    if (message.kind != PointerKind::LeftDown) return;
    // A press on the controls also breaks a pair begun on the picture.
    if (to_controls)
      s.click_pending = false;
    else
      detect_double_click(s, message, double_click_ms);
  });
}

void zoom_at(PictureViews& views, PictureWindowId id, double x, double y, double notches) {
  views.with(id, [&](PictureWindowState& s) {
    const uint32_t W = std::max<uint32_t>(s.window_width, 1), H = std::max<uint32_t>(s.window_height, 1);
    const uint32_t FW = std::max<uint32_t>(s.picture_width, 1), FH = std::max<uint32_t>(s.picture_height, 1);
    // The pointer's offset from the window's centre: x = 600 in a width of 800 gives 0.25.
    const double fx = x / W - 0.5, fy = y / H - 0.5;
    const auto before = PictureView::visible(s.view.zoom, W, H, FW, FH);
    // The picture point under the pointer, as a fraction of the picture. With the view at 0.5, an
    // offset of 0.25 and the visible part shrinking from 1 to 0.5, the point is 0.75 and the new
    // centre 0.75 - 0.125 = 0.625.
    const double px = s.view.x + before.x * fx, py = s.view.y + before.y * fy;
    const double zoom = std::min(std::max(s.view.zoom * std::pow(1.2, notches), 1.0), 8.0);
    const auto after = PictureView::visible(zoom, W, H, FW, FH);
    PictureView view{zoom, px - after.x * fx, py - after.y * fy};
    s.view = PictureView::clamp(view, W, H, FW, FH);
  });
}

void reset_view(PictureViews& views, PictureWindowId id) {
  views.with(id, [](PictureWindowState& s) { s.view = PictureView{}; });
}

void request_window_change(PictureViews& views, PictureWindowId id, PictureRequest request) {
  views.with(id, [&](PictureWindowState& s) { s.request = request; });
}

}  // namespace zorv_lib::pictures

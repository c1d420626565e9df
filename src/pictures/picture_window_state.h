// What the input of a picture window leaves for its frame task: the view, the pointer, the
// requests and clicks not yet carried out, and the sizes of the last drawing.
//
// One registry for all picture windows, keyed by the window's number.
//
// Threads: any; every read and write takes the registry's mutex for that step only, never across
// a call into the window system and never while another lock is held: a step given to with() must
// not call back into the registry or lock anything.
// Cancellation: nothing awaits. Errors: none; a number without a state is passed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pictures/controls/controls_layout.h"
#include "pictures/picture_view.h"

namespace zorv_lib::pictures {

using zorv_call::PictureView;
using Clock = std::chrono::steady_clock;

// The number in a picture window's label "picture-{}": the window's handle here.
using PictureWindowId = uint32_t;

enum class PictureRequest : uint8_t { ToggleFullScreen = 0, LeaveFullScreen = 1, None = 2 };

// The controls show for this long after the last mouse message (or after entering full screen).
inline constexpr auto kControlsShown = std::chrono::milliseconds(2500);

struct PictureWindowState {
  bool dragging = false;  // the left button is held and moves the picture
  double last_x = 0, last_y = 0;  // client pixels of the last mouse message
  // A left press outside the controls, kept for telling a double click.
  bool click_pending = false;
  int32_t click_time = 0;  // milliseconds of the input system's clock
  double click_x = 0, click_y = 0;
  std::optional<Clock::time_point> last_activity;
  PictureView view;
  // Written by the frame task at each drawing; until then nothing can be hit.
  uint32_t window_width = 0, window_height = 0;
  uint32_t picture_width = 0, picture_height = 0;  // the window's size while no frame came
  double scale_factor = 0;
  bool pressed = false;  // the left button went down on the controls and is still down
  PictureRequest request = PictureRequest::None;
  uint8_t hovered = kBetweenControls;  // a PictureControl, or kBetweenControls for none
  uint8_t clicked = kBetweenControls;  // taken by the frame task

  bool controls_visible(Clock::time_point now) const {
    return last_activity && now - *last_activity < kControlsShown;
  }
};

class PictureViews {
 public:
  // Stores a fresh state for `id`, replacing any.
  void reset(PictureWindowId id);
  void forget(PictureWindowId id);
  // Runs `step` on the window's state under the lock; false (nothing run) when it has none.
  bool with(PictureWindowId id, const std::function<void(PictureWindowState&)>& step);

 private:
  std::mutex mutex_;
  std::unordered_map<PictureWindowId, PictureWindowState> states_;  // guarded by mutex_
};

// The program's registry.
PictureViews& picture_views();

}  // namespace zorv_lib::pictures

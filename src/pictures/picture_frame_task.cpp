/*
 * Each turn runs in a fixed order: wait, read the window on the main thread, take the pending
 * input from the shared state, act on it, then compare with the last drawing and perhaps draw.
 * Input handlers and this loop meet only in the registry's state: they leave requests, clicks and
 * the view there, and the loop leaves the sizes and scale they need to interpret the pointer.
 * Changes to the window are posted without waiting, so the loop carries the expected full-screen
 * state in a local variable.
 */
#include "pictures/picture_frame_task.h"

#include <memory>

#include "pictures/compose_canvas.h"
#include "pictures/on_main_thread.h"
#include "pictures/picture_windows.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_lib::pictures {
namespace {

using zorv_desktop::App;

// What a turn needs to know of the window, read in one visit to the main thread.
struct WindowFacts {
  bool open = false;
  bool full_screen = false;
  uint32_t width = 0, height = 0;  // physical pixels
  double scale = 1;
};

// What the last drawing showed; a turn draws again only when something of it changed.
struct Drawn {
  uint32_t width = 0, height = 0;
  PictureView view;
  CanvasMarks marks;
  // Frame contents are not compared; a new frame forces a drawing by itself.
  bool operator==(const Drawn& o) const {
    return width == o.width && height == o.height && view.zoom == o.view.zoom && view.x == o.view.x &&
           view.y == o.view.y && marks.controls_visible == o.marks.controls_visible &&
           marks.full_screen == o.marks.full_screen && marks.hovered == o.marks.hovered;
  }
};

// The window is looked up when the posted work runs, not when it is posted, so one that closed in
// between is skipped. The label and the action are held by the closure because the caller may be
// gone by then.
void with_window(App& app, const std::string& label, std::function<void(zorv_desktop::PlainWindow&)> act) {
  app.post([&app, label, act = std::move(act)] {
    if (auto* window = app.plain_window(label)) act(*window);
  });
}

void set_full_screen(App& app, const std::string& label, bool on) {
  with_window(app, label, [on](auto& window) { window.set_full_screen(on); });
}

void close_window(App& app, const std::string& label) {
  with_window(app, label, [](auto& window) { window.close(); });
}

}  // namespace

boost::asio::awaitable<void> picture_frame_task(App& app, PictureWindowId id,
                                                zorv_call::session::PictureReceiver frames, std::string label,
                                                std::string key) {
  // Its size of 0 x 0 differs from that of a window with an area, so the first turn draws even
  // without a frame.
  Drawn last;
  bool was_full_screen = false;
  auto read_facts = [&app, label] {
    WindowFacts facts;
    auto* window = app.plain_window(label);
    if (!window) return facts;
    facts.open = true;
    facts.full_screen = window->is_full_screen();
    facts.width = window->inner_width();
    facts.height = window->inner_height();
    facts.scale = window->scale_factor();
    return facts;
  };
  for (;;) {
    auto woken = co_await zorv_rt::select(frames, zorv_rt::sleep_branch(kFrameTurn));
    const bool new_frame = woken.index() == 0;
    // Index 0 is the receiver's branch; a false result there means no more frames will come, while
    // a timer turn passes on.
    if (new_frame && !std::get<0>(woken)) {
      // The session stopped feeding this video.
      close_window(app, label);
      co_return;
    }
    auto asked = on_main_thread(app, read_facts);
    const std::optional<WindowFacts> facts = co_await std::move(asked);
    if (!facts || !facts->open) co_return;

    // Updated below together with each posted change, so that this turn's icon shows the state
    // asked for and not the one just read.
    bool full_screen = facts->full_screen;
    PictureRequest request = PictureRequest::None;
    uint8_t clicked = kBetweenControls;
    // Taking and clearing happen under one lock, so a request or click is carried out once and one
    // arriving later waits for the next turn. Without a state the defaults stand and nothing is
    // done.
    picture_views().with(id, [&](PictureWindowState& s) {
      request = std::exchange(s.request, PictureRequest::None);
      clicked = std::exchange(s.clicked, kBetweenControls);
    });
    if (request == PictureRequest::ToggleFullScreen) {
      full_screen = !full_screen;
      set_full_screen(app, label, full_screen);
    } else if (request == PictureRequest::LeaveFullScreen && full_screen) {
      full_screen = false;
      set_full_screen(app, label, false);
    }
    bool arranged_mini = false;
    // The click is applied after the request: a toggle request and a full-screen click in the same
    // turn cancel out. A press between the buttons arrives as kBetweenControls and does nothing.
    switch (clicked) {
      case uint8_t(PictureControl::FullScreen):
        full_screen = !full_screen;
        set_full_screen(app, label, full_screen);
        break;
      case uint8_t(PictureControl::Mini):
        arrange_picture_window(app, key, PictureArrangement::Mini);
        // Clearing both means that the next turn to find the window in full screen counts as
        // entering it.
        full_screen = was_full_screen = false;
        arranged_mini = true;
        break;
      case uint8_t(PictureControl::Close):
        close_window(app, label);
        continue;  // the next turn finds the window gone
      default:
        break;
    }
    const auto now = Clock::now();
    if (!arranged_mini) {
      // The controls show for a while on entering full screen.
      if (full_screen && !was_full_screen) picture_views().with(id, [&](PictureWindowState& s) { s.last_activity = now; });
      was_full_screen = full_screen;
    }

    Drawn next{facts->width, facts->height, PictureView{}, CanvasMarks{}};
    // Read after the activity time was set above, so the controls already show in the turn that
    // enters full screen.
    picture_views().with(id, [&](PictureWindowState& s) {
      next.view = s.view;
      next.marks = {s.controls_visible(now), full_screen, s.hovered};
    });
    if (!new_frame && next == last) continue;
    last = next;

    auto frame = frames.borrow_and_update();
    // Pointer positions are interpreted with these sizes, so they are stored from the values this
    // drawing uses. Before the first frame the window's size stands in for the picture's.
    picture_views().with(id, [&](PictureWindowState& s) {
      s.window_width = next.width;
      s.window_height = next.height;
      s.picture_width = frame ? frame->width : next.width;
      s.picture_height = frame ? frame->height : next.height;
      s.scale_factor = facts->scale;
    });
    // Shared with the posted closure, which keeps the pixels alive until the main thread has
    // presented them.
    auto canvas = std::make_shared<Canvas>(
        compose_canvas(frame, next.width, next.height, next.view, next.marks, facts->scale));
    // The canvas has its own bytes, so the frame is let go before the post.
    frame.reset();
    app.post([&app, key, canvas] { present_canvas(app, key, canvas->bytes, canvas->width, canvas->height); });
  }
}

}  // namespace zorv_lib::pictures

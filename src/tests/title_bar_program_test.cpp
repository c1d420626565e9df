// The page's title-bar strip under Xvfb with openbox, driven by real pointer input: a double
// click maximises and restores the window, and the maximise control shows which of the two it
// does next however the window got there (its click, the strip, the window manager).
#include "desktop_session.h"
#include "program_harness.h"

namespace {

// Asks the window manager to toggle the maximised state of the window of `pid`, as its own
// keys or menu would.
bool toggle_maximised_by_window_manager(pid_t pid) {
  auto ids = run(fmt::format("xdotool search --all --onlyvisible --pid {} --name '^Zorv$' 2>/dev/null", pid));
  if (ids.empty()) return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(ids.substr(0, ids.find('\n'))));
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // toggle
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  event.xclient.data.l[2] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  event.xclient.data.l[3] = 1;  // from an application
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

class TitleBarProgram : public Program {
 protected:
  // The maximise control's title and glyph.
  Json control() {
    return page_->evaluate(
        "(() => { const b = document.getElementById('zorv-titlebar-maximize'); return b && [b.title, b.textContent]; })()");
  }
  Json wait_for_control(const Json& wanted) {
    Json seen;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
      if ((seen = control()) == wanted) break;
    return seen;
  }
  Json maximised() { return wait_for(*page_, "window.__ZORV__.invoke('plugin:window|is_maximized')", true); }
  Json restored() { return wait_for(*page_, "window.__ZORV__.invoke('plugin:window|is_maximized')", false); }
  std::optional<Geometry> geometry_when(std::function<bool(const Geometry&)> accept) {
    return window_geometry_when(first_, std::move(accept), [] {});
  }

  const Json maximise_ = {"Maximise", "\u25a1"};
  const Json restore_ = {"Restore", "\u2750"};
};

TEST_F(TitleBarProgram, DoubleClickOnTheStripMaximisesAndTheControlFollows) {
  auto& page = open_page();
  ASSERT_EQ(wait_for(page, "!!document.getElementById('zorv-titlebar-maximize')", true), true);
  auto normal = geometry_when([](const Geometry&) { return true; });
  ASSERT_TRUE(normal) << "the window is not on the screen";
  EXPECT_EQ(wait_for_control(maximise_), maximise_);

  // A double click on the strip's empty part: maximised, and the control offers to restore.
  run(fmt::format("xdotool mousemove {} {} click --repeat 2 --delay 80 1", normal->x + 200, normal->y + 12));
  EXPECT_EQ(maximised(), true) << "the double click did not maximise the window";
  EXPECT_EQ(wait_for_control(restore_), restore_);
  auto large = geometry_when([&](const Geometry& g) { return g.width > normal->width; });
  ASSERT_TRUE(large);
  ASSERT_TRUE(wait_until_pointer_free());

  // Another double click on the maximised window's strip restores it.
  run(fmt::format("xdotool mousemove {} {} click --repeat 2 --delay 80 1", large->x + 300, large->y + 12));
  EXPECT_EQ(restored(), false) << "the second double click did not restore the window";
  EXPECT_EQ(wait_for_control(maximise_), maximise_);
  EXPECT_TRUE(geometry_when([&](const Geometry& g) { return g.width == normal->width; }));

  // The window manager maximises and restores it: the control follows.
  ASSERT_TRUE(toggle_maximised_by_window_manager(first_));
  EXPECT_EQ(maximised(), true);
  EXPECT_EQ(wait_for_control(restore_), restore_);
  ASSERT_TRUE(toggle_maximised_by_window_manager(first_));
  EXPECT_EQ(restored(), false);
  EXPECT_EQ(wait_for_control(maximise_), maximise_);

  // A single click of the control itself.
  auto centre = page.evaluate(
      "(() => { const r = document.getElementById('zorv-titlebar-maximize').getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  ASSERT_TRUE(centre.is_array());
  auto at = geometry_when([](const Geometry&) { return true; });
  ASSERT_TRUE(at);
  run(fmt::format("xdotool mousemove {} {} click 1", at->x + centre[0].get<int>(), at->y + centre[1].get<int>()));
  EXPECT_EQ(maximised(), true);
  EXPECT_EQ(wait_for_control(restore_), restore_);
}

}  // namespace

// The main window's edges under Xvfb with openbox, driven by real pointer input: a press on each
// edge and on a corner hands the resize to the window manager, which follows the pointer until
// the release, down to the window's smallest size and also on the title bar's top edge; the size
// is kept for the next start; a maximised window's edges belong to the page.
#include "desktop_session.h"
#include "program_harness.h"

namespace {

class MainWindowEdges : public Program {
 protected:
  std::optional<Geometry> shown() {
    auto& page = open_page();
    EXPECT_EQ(wait_for(page, "!!document.getElementById('zorv-titlebar-close')", true), true);
    return window_shown(first_);
  }
};

struct Drag {
  const char* what;
  // Where the press goes, from the window's size; how far the pointer then goes.
  std::function<std::pair<int, int>(const Geometry&)> press;
  int dx, dy;
  // The window afterwards, from the window before.
  std::function<Geometry(const Geometry&)> expected;
};

bool near(const Geometry& a, const Geometry& b) {
  return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 && std::abs(a.width - b.width) <= 2 &&
         std::abs(a.height - b.height) <= 2;
}

std::string text_of(const Geometry& g) { return fmt::format("{}x{} at {},{}", g.width, g.height, g.x, g.y); }

TEST_F(MainWindowEdges, EachEdgeAndACornerResizeTheWindowAndTheSizeIsKept) {
  auto first = shown();
  ASSERT_TRUE(first) << "the window is not on the screen";
  const Drag drags[] = {
      {"right edge", [](const Geometry& g) { return std::pair{g.width - 2, g.height / 2}; }, 100, 0,
       [](Geometry g) { return g.width += 100, g; }},
      {"bottom edge", [](const Geometry& g) { return std::pair{g.width / 2, g.height - 2}; }, 0, 80,
       [](Geometry g) { return g.height += 80, g; }},
      {"left edge", [](const Geometry& g) { return std::pair{1, g.height / 2}; }, -100, 0,
       [](Geometry g) { return g.x -= 100, g.width += 100, g; }},
      // Inside the page's title bar, whose own press would move the window instead.
      {"top edge", [](const Geometry& g) { return std::pair{g.width / 2, 1}; }, 0, -60,
       [](Geometry g) { return g.y -= 60, g.height += 60, g; }},
      {"bottom right corner", [](const Geometry& g) { return std::pair{g.width - 2, g.height - 2}; }, -150, -120,
       [](Geometry g) { return g.width -= 150, g.height -= 120, g; }},
      // No smaller than 640 × 480, however far the pointer goes; the right edge stays.
      {"left edge past the smallest width", [](const Geometry& g) { return std::pair{1, g.height / 2}; }, 1000, 0,
       [](Geometry g) { return g.x += g.width - 640, g.width = 640, g; }},
      {"top left corner past the smallest size", [](const Geometry& g) { return std::pair{2, 2}; }, 900, 900,
       [](Geometry g) { return g.x += g.width - 640, g.y += g.height - 480, g.width = 640, g.height = 480, g; }},
  };
  Geometry now = *first;
  for (const auto& drag : drags) {
    const auto [px, py] = drag.press(now);
    const int x = now.x + px, y = now.y + py;
    const Geometry want = drag.expected(now);
    run(fmt::format("xdotool mousemove {} {} mousedown 1", x, y));
    // The window manager starts from wherever the pointer is when the program hands it the
    // press, which on a busy machine is after the test's first steps: the pointer stays within
    // two pixels of the press until the window follows it, so that the start is where it was.
    const int sx = (drag.dx > 0) - (drag.dx < 0), sy = (drag.dy > 0) - (drag.dy < 0);
    int wiggle = 0;
    auto begun = window_geometry_when(first_, [&](const Geometry& g) {
      return g.x != now.x || g.y != now.y || g.width != now.width || g.height != now.height;
    }, [&] {
      run(fmt::format("xdotool mousemove {} {}", x + sx * (1 + wiggle % 2), y + sy * (1 + wiggle % 2)));
      ++wiggle;
    });
    ASSERT_TRUE(begun) << drag.what << ": the window does not follow the pointer";
    for (int step = 1; step <= 5; ++step)
      run(fmt::format("xdotool mousemove {} {}", x + drag.dx * step / 5, y + drag.dy * step / 5));
    // From when the window manager holds the pointer each motion resizes the window from where
    // the press was: until then the pointer is nudged about its end.
    int nudge = 0;
    auto resized = window_geometry_when(first_, [&](const Geometry& g) { return near(g, want); }, [&] {
      run(fmt::format("xdotool mousemove {} {}", x + drag.dx + nudge % 2, y + drag.dy + nudge % 2));
      ++nudge;
    });
    run("xdotool mouseup 1");
    ASSERT_TRUE(resized) << drag.what << ": " << text_of(window_geometry(first_).value_or(Geometry{})) << ", not "
                         << text_of(want) << " after " << text_of(now);
    ASSERT_TRUE(wait_until_pointer_free()) << drag.what << ": the window manager kept the pointer";
    auto after = window_geometry(first_);
    ASSERT_TRUE(after);
    EXPECT_TRUE(near(*after, want)) << drag.what << ": " << text_of(*after) << " after the release";
    now = *after;
  }

  // The last size is kept, a second after the last change, and the next start opens at it.
  auto state = root_ / "config/app.zorv.client/.window-state.json";
  Json saved;
  (void)zorv_test::eventually([&] {
    saved = Json::parse(read_file(state), nullptr, false);
    return saved.is_object() && saved["main"].value("width", 0) == now.width && saved["main"].value("height", 0) == now.height;
  });
  ASSERT_TRUE(saved.is_object()) << read_file(state);
  EXPECT_EQ(saved["main"]["width"], now.width) << read_file(state);
  EXPECT_EQ(saved["main"]["height"], now.height);
  stop_first();
  page_.reset();
  open_page();
  auto again = window_geometry_when(first_, [&](const Geometry& g) { return g.width == now.width && g.height == now.height; },
                                    [] {});
  EXPECT_TRUE(again) << text_of(window_geometry(first_).value_or(Geometry{})) << ", not " << text_of(now);
}

TEST_F(MainWindowEdges, AMaximisedWindowDoesNotResizeFromItsEdge) {
  auto normal = shown();
  ASSERT_TRUE(normal) << "the window is not on the screen";
  ASSERT_EQ(invoke("plugin:window|toggle_maximize"), Json({{"ok", nullptr}}));
  ASSERT_EQ(wait_for(*page_, "window.__ZORV__.invoke('plugin:window|is_maximized')", true), true);
  auto large = window_geometry_when(first_, [&](const Geometry& g) { return g.width > normal->width; }, [] {});
  ASSERT_TRUE(large);

  // The press on the bottom edge, the move and the release all reach the page.
  page_->evaluate(
      "window.__seen = []; for (const kind of ['mousedown', 'mouseup'])"
      " document.addEventListener(kind, (e) => window.__seen.push(kind), true); true");
  const int x = large->x + large->width / 2, y = large->y + large->height - 2;
  run(fmt::format("xdotool mousemove {} {} mousedown 1", x, y));
  for (int step = 1; step <= 5; ++step) run(fmt::format("xdotool mousemove {} {}", x, y - step * 30));
  run("xdotool mouseup 1");
  EXPECT_EQ(wait_for(*page_, "window.__seen.join(' ')", "mousedown mouseup"), "mousedown mouseup");
  ASSERT_TRUE(wait_until_pointer_free());
  auto after = window_geometry(first_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(near(*after, *large)) << text_of(*after) << ", not " << text_of(*large);
  EXPECT_EQ(invoke("plugin:window|is_maximized"), Json({{"ok", true}}));
}

}  // namespace

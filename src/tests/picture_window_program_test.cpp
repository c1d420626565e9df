// Picture windows through the whole program: the page asks for a native window of bob's camera
// (bob is a Room of the room client in this process, with the test media server), and the test
// looks at the window as the window manager and the screen have it (xwininfo, xprop, pixels)
// and drives it with xdotool.
#include <signal.h>

#include "../pictures/tests/quadrant_picture.h"
// The room client's headers before the harness's X11 ones, whose macros take their names.
#include "call_program_fixture.h"
#include "zorv_test/eventually.h"

namespace {

using zorv_lib::pictures::test::colour_name;
constexpr const char* kKey = "w1/call/bob/camera";
constexpr const char* kTitle = "Bob camera";

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = ::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::vector<long> numbers_after(const std::string& text, const std::string& label) {
  std::vector<long> values;
  auto at = text.find(label);
  if (at == std::string::npos) return values;
  std::istringstream in(text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::strtol(item.c_str(), nullptr, 10));
  return values;
}

struct Box {
  long x = 0, y = 0, width = 0, height = 0;  // the client area on the screen
  long left = 0, top = 0;                    // the frame around it
  long outer_x() const { return x - left; }
  long outer_y() const { return y - top; }
};

std::optional<Box> box_of(const std::string& id) {
  auto info = run("xwininfo -id " + id + " 2>/dev/null");
  if (info.empty()) return std::nullopt;
  Box b;
  b.x = numbers_after(info, "Absolute upper-left X:").at(0);
  b.y = numbers_after(info, "Absolute upper-left Y:").at(0);
  b.width = numbers_after(info, "Width:").at(0);
  b.height = numbers_after(info, "Height:").at(0);
  auto extents = numbers_after(run("xprop -id " + id + " _NET_FRAME_EXTENTS"), "=");
  if (extents.size() == 4) {
    b.left = extents[0];
    b.top = extents[2];
  }
  return b;
}

std::string wm_state(const std::string& id) { return run("xprop -id " + id + " _NET_WM_STATE"); }

// The colour names of client pixels of window `id` as the screen shows them.
std::vector<std::string> colours_at(const std::string& id, const std::vector<std::pair<int, int>>& points) {
  std::vector<std::string> names;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return names;
  const Window window = std::strtoul(id.c_str(), nullptr, 10);
  for (auto [x, y] : points) {
    if (XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
      const unsigned long p = XGetPixel(image, 0, 0);
      names.push_back(colour_name(uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)));
      XDestroyImage(image);
    } else {
      names.push_back("none");
    }
  }
  XCloseDisplay(display);
  return names;
}

class PictureWindowProgram : public CallProgram {
 protected:
  void SetUp() override {
    // Windows may go away while they are looked at (that is what some tests wait for).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    CallProgram::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(connect("w1/call"), (Json{{"ok", "alice"}}));
    auto& bob = join_peer("bob");
    bob_ = &bob;
    // Bob's camera: four coloured quadrants, 30 pictures a second.
    source_ = livekit_ffi::new_video_track_source({640, 360}, false);
    picture_ = zorv_lib::pictures::test::quadrant_picture(640, 360);
    feed_.emplace(std::chrono::microseconds(33'333), [this](int64_t) {
      auto builder = livekit_ffi::new_video_frame_builder();
      builder->set_video_frame_buffer(*picture_);
      builder->set_timestamp_us(rtc::TimeMicros());
      source_->on_captured_frame(*builder->build(), {});
    });
    auto camera = room::track::LocalVideoTrack::create_video_track("camera", source_, factory_);
    ASSERT_TRUE(camera);
    room::TrackPublishOptions publish;
    publish.source = room::track::TrackSource::Camera;
    publish.simulcast = false;
    auto published = rt_.block_on(bob.room->local_participant().publish_track(room::track::LocalTrack(*camera), publish));
    ASSERT_TRUE(published) << published.error().to_string();
    camera_sid_ = published->sid();
    ASSERT_TRUE(page_saw(R"("event":"track","room":"w1/call","identity":"bob","source":"camera")"));
  }
  void TearDown() override {
    CallProgram::TearDown();
    feed_.reset();
  }

  Json watch(const std::string& source = "camera") {
    return invoke("call_watch", {{"room", "w1/call"}, {"identity", "bob"}, {"source", source}, {"title", kTitle}});
  }
  Json arrange(const std::string& arrangement) {
    return invoke("call_arrange",
                  {{"room", "w1/call"}, {"identity", "bob"}, {"source", "camera"}, {"arrangement", arrangement}});
  }
  size_t closed_events() {
    size_t n = 0;
    for (const auto& e : call_events()) n += e == fmt::format(R"({{"event":"picture_closed","key":"{}"}})", kKey);
    return n;
  }
  // The program's visible windows titled `title`.
  std::vector<std::string> windows_titled(const std::string& title) {
    std::vector<std::string> ids;
    std::istringstream in(run(fmt::format("xdotool search --onlyvisible --name '^{}$' 2>/dev/null", title)));
    Display* display = XOpenDisplay(nullptr);
    for (std::string id; std::getline(in, id);)
      if (!id.empty() && display && window_pid(display, std::strtoul(id.c_str(), nullptr, 10)) == first_)
        ids.push_back(id);
    if (display) XCloseDisplay(display);
    return ids;
  }
  // Waits until exactly one picture window is shown, other than `not_this`; its id.
  std::string picture_window(const std::string& not_this = "") {
    std::string shown;
    (void)eventually([&] {
      auto ids = windows_titled(kTitle);
      if (ids.size() == 1 && ids[0] != not_this) shown = ids[0];
      return !shown.empty();
    });
    return shown;
  }
  // Each look at the screen runs a program or reads the display: at a gentler pace than the
  // tests' default.
  template <class Pred>
  static bool eventually(Pred&& pred, std::chrono::milliseconds limit = zorv_test::kEventuallyLimit) {
    return zorv_test::eventually(std::forward<Pred>(pred), limit, 50ms);
  }
  bool gone(const std::string& id) {
    return eventually([&] {
      auto ids = windows_titled(kTitle);
      return std::find(ids.begin(), ids.end(), id) == ids.end();
    });
  }
  // Waits until every call event the program sent so far has reached the page: bob sends data
  // the page hears of after them (the program's events reach the page in their order).
  void settled() {
    const std::string topic = fmt::format("settled {}", ++settled_);
    room::DataPublish data;
    data.payload = {'.'};
    data.topic = topic;
    data.reliable = true;
    ASSERT_TRUE(rt_.block_on(bob_->room->publish_data(std::move(data))));
    ASSERT_TRUE(page_saw(fmt::format(R"("topic":"{}")", topic)));
  }
  // Waits until window `id`, `width` x `height`, shows its controls (the close control's cross).
  bool controls_shown(const std::string& id, int width, int height) {
    return eventually([&] { return colours_at(id, {{width - 38, height - 38}}) == std::vector<std::string>{"white"}; });
  }
  // The root window's work area: x, y, width, height.
  std::vector<long> work_area() { return numbers_after(run("xprop -root _NET_WORKAREA"), "="); }

  std::shared_ptr<livekit_ffi::VideoTrackSource> source_;
  std::unique_ptr<livekit_ffi::I420Buffer> picture_;
  std::optional<room::participant::test::Ticker> feed_;
  room::participant::TrackSid camera_sid_;
  room::Room::Connected* bob_ = nullptr;
  int settled_ = 0;
};

TEST_F(PictureWindowProgram, AWindowOpensCentredOnTheMainWindowAndIsReplacedWithoutAWord) {
  ASSERT_EQ(watch(), (Json{{"ok", nullptr}}));
  const auto first = picture_window();
  ASSERT_FALSE(first.empty());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(window_pid(display, std::strtoul(first.c_str(), nullptr, 10)), first_);
  XCloseDisplay(display);

  auto main_id = run(fmt::format("xdotool search --onlyvisible --pid {} --name '^Zorv$' | head -1", first_));
  auto main = box_of(main_id.substr(0, main_id.find('\n')));
  ASSERT_TRUE(main);
  auto area = work_area();
  ASSERT_GE(area.size(), 4u);
  auto box = box_of(first);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->width, 960);
  EXPECT_EQ(box->height, 540);
  const long centre_x = main->outer_x() + (main->width + 2 * main->left) / 2;
  const long centre_y = main->outer_y() + (main->height + main->top + main->left) / 2;
  const long want_x = std::max(std::min(centre_x - 480, area[0] + area[2] - 960), area[0]);
  const long want_y = std::max(std::min(centre_y - 270, area[1] + area[3] - 540), area[1]);
  EXPECT_NEAR(box->outer_x(), want_x, 2) << "main at " << main->outer_x() << "," << main->outer_y();
  EXPECT_NEAR(box->outer_y(), want_y, 2);

  // The same key again: a new window in place of the first, and the page hears nothing.
  ASSERT_EQ(watch(), (Json{{"ok", nullptr}}));
  const auto second = picture_window(first);
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(eventually([&] { return !box_of(first); }));  // destroyed, not only hidden
  settled();
  EXPECT_EQ(closed_events(), 0u);
  // A source bob does not send opens nothing and leaves the window be.
  EXPECT_EQ(watch("screen_share"), (Json{{"error", "nothing of that kind is being sent"}}));
  EXPECT_EQ(windows_titled(kTitle), std::vector<std::string>{second});

  // Mini: 400 x 225 above the others, 24 pixels from the work area's right and bottom edges.
  ASSERT_EQ(arrange("mini"), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return box_of(second)->width == 400 && box_of(second)->height == 225; }));
  EXPECT_TRUE(eventually([&] { return wm_state(second).find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] {
    auto b = box_of(second);
    return b->outer_x() == area[0] + area[2] - 24 - 400 && b->outer_y() == area[1] + area[3] - 24 - 225;
  })) << box_of(second)->outer_x() << "," << box_of(second)->outer_y();

  ASSERT_EQ(arrange("fullscreen"), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return wm_state(second).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }));
  // "Mini" is not "mini": the normal arrangement, not above, centred again.
  ASSERT_EQ(arrange("Mini"), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] {
    auto state = wm_state(second);
    auto b = box_of(second);
    return state.find("FULLSCREEN") == std::string::npos && state.find("ABOVE") == std::string::npos &&
           b->width == 960 && b->height == 540 && std::abs(b->outer_x() - want_x) <= 2;
  }));

  // Closed by the window manager: one picture_closed.
  ASSERT_TRUE(close_window_titled(kTitle, first_));
  EXPECT_TRUE(eventually([&] { return closed_events() == 1; }));
  settled();
  EXPECT_EQ(closed_events(), 1u);
  EXPECT_TRUE(windows_titled(kTitle).empty());
  // Unwatching a key without a window does nothing.
  EXPECT_EQ(invoke("call_unwatch", {{"room", "w1/call"}, {"identity", "bob"}, {"source", "camera"}}),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(closed_events(), 1u);
}

TEST_F(PictureWindowProgram, ThePictureIsLetterboxedZoomedAndTheControlsWork) {
  ASSERT_EQ(watch(), (Json{{"ok", nullptr}}));
  const auto id = picture_window();
  ASSERT_FALSE(id.empty());
  run(fmt::format("xdotool windowsize --sync {} 600 600", id));
  ASSERT_TRUE(eventually([&] { return box_of(id)->width == 600 && box_of(id)->height == 600; }));
  // A 16:9 picture in a square window: 600 x 336 in the middle, black above and below.
  const std::vector<std::pair<int, int>> spots = {{300, 40}, {300, 560}, {150, 210}, {450, 210}, {150, 390}, {450, 390}};
  const std::vector<std::string> letterboxed = {"black", "black", "red", "green", "blue", "yellow"};
  EXPECT_TRUE(eventually([&] { return colours_at(id, spots) == letterboxed; }))
      << testing::PrintToString(colours_at(id, spots));

  // Four notches of the wheel at the middle: zoom 2.07, the picture fills the window.
  run(fmt::format("xdotool mousemove --window {} 300 300 click 4 click 4 click 4 click 4", id));
  const std::vector<std::pair<int, int>> corners = {{5, 5}, {594, 5}, {5, 594}, {594, 594}};
  const std::vector<std::string> filled = {"red", "green", "blue", "yellow"};
  EXPECT_TRUE(eventually([&] { return colours_at(id, corners) == filled; })) << testing::PrintToString(colours_at(id, corners));
  // A drag to the right shows more of the left: the top right turns from green to red.
  const std::vector<std::pair<int, int>> top_right = {{450, 100}};
  ASSERT_EQ(colours_at(id, top_right), std::vector<std::string>{"green"});
  run(fmt::format("xdotool mousemove --window {} 300 300 mousedown 1 mousemove --window {} 400 300 "
                  "mousemove --window {} 500 300 mouseup 1",
                  id, id, id));
  EXPECT_TRUE(eventually([&] { return colours_at(id, top_right) == std::vector<std::string>{"red"}; }))
      << testing::PrintToString(colours_at(id, top_right));
  // 0 resets, and so does the keypad's 0.
  run(fmt::format("xdotool windowactivate --sync {} key 0", id));
  EXPECT_TRUE(eventually([&] { return colours_at(id, spots) == letterboxed; }))
      << testing::PrintToString(colours_at(id, spots));
  run(fmt::format("xdotool mousemove --window {} 300 300 click 4 click 4 click 4 click 4", id));
  ASSERT_TRUE(eventually([&] { return colours_at(id, corners) == filled; })) << testing::PrintToString(colours_at(id, corners));
  run(fmt::format("xdotool windowactivate --sync {} key KP_0", id));
  EXPECT_TRUE(eventually([&] { return colours_at(id, spots) == letterboxed; }))
      << testing::PrintToString(colours_at(id, spots));

  // A double click and "f" each switch full screen, once.
  run(fmt::format("xdotool mousemove --window {} 200 200 click --repeat 2 --delay 80 1", id));
  EXPECT_TRUE(eventually([&] { return wm_state(id).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(wm_state(id).find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << "toggled twice";
  run(fmt::format("xdotool windowactivate --sync {} key f", id));
  EXPECT_TRUE(eventually([&] { return wm_state(id).find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; }));
  // F11 switches it too; Esc only leaves full screen.
  const auto full_screen = [&] { return wm_state(id).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; };
  run(fmt::format("xdotool windowactivate --sync {} key F11", id));
  EXPECT_TRUE(eventually(full_screen));
  run(fmt::format("xdotool windowactivate --sync {} key Escape", id));
  EXPECT_TRUE(eventually([&] { return !full_screen() && box_of(id)->width == 600; }));
  run(fmt::format("xdotool windowactivate --sync {} key Escape key F11", id));
  EXPECT_TRUE(eventually(full_screen));  // the Esc before found nothing to leave
  run(fmt::format("xdotool windowactivate --sync {} key F11", id));
  EXPECT_TRUE(eventually([&] { return !full_screen(); }));

  // The close control: the pointer shows the controls, a press on the cross closes the window.
  ASSERT_TRUE(eventually([&] { auto b = box_of(id); return b && b->width == 600; }));
  run(fmt::format("xdotool mousemove --window {} 300 300", id));
  ASSERT_TRUE(controls_shown(id, 600, 600));
  run(fmt::format("xdotool mousemove --window {} 562 562 click 1", id));
  EXPECT_TRUE(eventually([&] { return closed_events() == 1; }));
  EXPECT_TRUE(windows_titled(kTitle).empty());
  settled();
  EXPECT_EQ(closed_events(), 1u);
}

TEST_F(PictureWindowProgram, TheControlsShowWhileTheMouseMovesAndActOnAPress) {
  ASSERT_EQ(watch(), (Json{{"ok", nullptr}}));
  const auto id = picture_window();
  ASSERT_FALSE(id.empty());
  // The middle of the close control's cross, bottom right over the yellow quadrant.
  const std::vector<std::pair<int, int>> cross = {{960 - 38, 540 - 38}};
  ASSERT_TRUE(eventually([&] { return colours_at(id, cross) == std::vector<std::string>{"yellow"}; }));
  run(fmt::format("xdotool mousemove --window {} 300 300", id));
  EXPECT_TRUE(eventually([&] { return colours_at(id, cross) == std::vector<std::string>{"white"}; }));
  // Without movement they go again (after 2.5 s).
  EXPECT_TRUE(eventually([&] { return colours_at(id, cross) == std::vector<std::string>{"yellow"}; }));

  // The full-screen control, then the mini control; each once the pointer has shown the controls.
  run(fmt::format("xdotool mousemove --window {} 500 300", id));
  ASSERT_TRUE(controls_shown(id, 960, 540));
  run(fmt::format("xdotool mousemove --window {} {} {} click 1", id, 960 - 118, 540 - 38));
  ASSERT_TRUE(eventually([&] { return wm_state(id).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return box_of(id)->width == 1920; }));
  run(fmt::format("xdotool mousemove --window {} 500 300", id));
  ASSERT_TRUE(controls_shown(id, 1920, 1080));
  run(fmt::format("xdotool mousemove --window {} {} {} click 1", id, 1920 - 78, 1080 - 38));
  EXPECT_TRUE(eventually([&] {
    auto b = box_of(id);
    return b->width == 400 && b->height == 225 && wm_state(id).find("FULLSCREEN") == std::string::npos &&
           wm_state(id).find("_NET_WM_STATE_ABOVE") != std::string::npos;
  }));

  // The wheel at the top-left corner zooms into red; the middle button shows the whole again.
  run(fmt::format("xdotool mousemove --window {} 10 10 click 4 click 4 click 4 click 4", id));
  const std::vector<std::pair<int, int>> far_corner = {{240, 200}};  // left of the panel
  EXPECT_TRUE(eventually([&] { return colours_at(id, far_corner) == std::vector<std::string>{"red"}; }))
      << testing::PrintToString(colours_at(id, far_corner));
  run(fmt::format("xdotool mousemove --window {} 100 100 click 2", id));
  EXPECT_TRUE(eventually([&] { return colours_at(id, far_corner) == std::vector<std::string>{"yellow"}; }))
      << testing::PrintToString(colours_at(id, far_corner));
  EXPECT_EQ(closed_events(), 0u);
}

TEST_F(PictureWindowProgram, WhenBobStopsSendingTheWindowClosesItself) {
  ASSERT_EQ(watch(), (Json{{"ok", nullptr}}));
  const auto id = picture_window();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return colours_at(id, {{240, 135}}) == std::vector<std::string>{"red"}; }));
  ASSERT_TRUE(rt_.block_on(peers_.back().room->local_participant().unpublish_track(camera_sid_)));
  EXPECT_TRUE(gone(id));
  EXPECT_TRUE(eventually([&] { return closed_events() == 1; }));
}

}  // namespace

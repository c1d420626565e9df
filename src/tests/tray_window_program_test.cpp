// Closing the main window with closing to the tray on, as a user meets it under Xvfb with
// openbox: without a tray the window stays with the window manager (minimised), a tray that
// comes later takes the window and gives it back, and one that goes gives the window back.
#include <memory>

#include "desktop_session.h"
#include "program_harness.h"

namespace {

class TrayWindowProgram : public Program {
 protected:
  // The page has made its own start-up settings (closing to the tray on by default), so that
  // the test's own come after them.
  Page& open_desktop_page() {
    auto& page = open_page();
    EXPECT_EQ(wait_for(page, "document.documentElement.classList.contains('zorv-desktop')", true), true);
    EXPECT_EQ(invoke("set_close_to_tray", "{on: true}"), Json({{"ok", nullptr}}));
    return page;
  }
  Json window_state() {
    return page_->evaluate(
        "Promise.all(['is_visible', 'is_minimized'].map((q) => window.__ZORV__.invoke('plugin:window|' + q)))");
  }
  Json wait_for_state(bool visible, bool minimized) {
    Json wanted = {visible, minimized}, state;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
      if ((state = window_state()) == wanted) break;
    return state;
  }
};

// No status-notifier host and no system tray: a close minimises, the process runs on, and the
// window manager gives the window back.
TEST_F(TrayWindowProgram, WithoutATrayACloseMinimisesTheWindow) {
  auto& page = open_desktop_page();
  EXPECT_EQ(invoke("plugin:window|close"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for_state(true, true), Json({true, true})) << "the window was not left with the window manager";
  EXPECT_FALSE(wait_first(0ms)) << "the program ended";

  // As a task bar does: the window manager is asked to activate the window (of the program's
  // windows named so, the one it manages takes it).
  auto ids = run(fmt::format("xdotool search --all --pid {} --name '^Zorv$' 2>/dev/null", first_));
  ASSERT_FALSE(ids.empty()) << "no window of the program is known to the display";
  for (std::size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos; at = end + 1)
    run("xdotool windowactivate " + ids.substr(at, end - at) + " 2>/dev/null");
  EXPECT_EQ(wait_for_state(true, false), Json({true, false}));
  EXPECT_EQ(wait_for(page, "document.visibilityState", "visible"), "visible");
}

// A tray that comes after the start gets the icon: a close then hides the window, the icon
// brings it back; when the tray goes while the window is hidden, the window comes back minimised.
TEST_F(TrayWindowProgram, ATrayThatComesLaterTakesTheWindowAndOneThatGoesGivesItBack) {
  auto& page = open_desktop_page();
  auto host = std::make_unique<TrayHost>();
  ASSERT_EQ(host->line(), "ready");
  auto registered = host->line();
  ASSERT_TRUE(registered && registered->starts_with("registered ")) << registered.value_or("no icon came to the tray");
  EXPECT_EQ(host->ask("menu"), "Zorv|Quit Zorv");

  EXPECT_EQ(invoke("plugin:window|close"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for_state(false, false), Json({false, false}));
  EXPECT_EQ(host->ask("activate"), "done");
  EXPECT_EQ(wait_for_state(true, false), Json({true, false}));
  EXPECT_EQ(wait_for(page, "document.visibilityState", "visible"), "visible");

  EXPECT_EQ(invoke("plugin:window|close"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for_state(false, false), Json({false, false}));
  host.reset();
  EXPECT_EQ(wait_for_state(true, true), Json({true, true})) << "the window stayed hidden with no tray to bring it back";
}

}  // namespace

// The shell's window behaviour as a user meets it, under Xvfb with openbox: the page's own
// title bar drags and closes the window, the framework's command groups answer, deep links on
// first and second start, the main window stays on its own origin, logging is set up, and the
// program ends promptly even with a connection to its local server still open.
#include <array>

#include "program_harness.h"
#include "desktop_session.h"

namespace {

class ShellProgram : public Program {};

TEST_F(ShellProgram, TitleBarDragsAndClosesTheWindow) {
  auto& page = open_page();
  ASSERT_EQ(wait_for(page, "!!document.getElementById('zorv-titlebar-close')", true), true);
  auto before = window_shown(first_);
  ASSERT_TRUE(before) << "the window is not on the screen";

  // Press on the strip's empty part, move, release: the window follows the pointer.
  const int x = before->x + 200, y = before->y + 12;
  run(fmt::format("xdotool mousemove {} {} mousedown 1", x, y));
  // The press reaches the page; once the pointer went a few pixels with the button held, the
  // page asks for the move, and from when the window manager holds the pointer each motion moves
  // the window. Until then the pointer is nudged again.
  int nudge = 0;
  auto moved = window_geometry_when(first_, [&](const Geometry& g) { return g.x != before->x || g.y != before->y; },
                                    [&] { run(fmt::format("xdotool mousemove {} {}", x + 6 + nudge++ % 2, y)); });
  ASSERT_TRUE(moved) << "the window manager never took the move";
  for (int step = 1; step <= 10; ++step) run(fmt::format("xdotool mousemove {} {}", x + step * 15, y + step * 8));
  // The window follows the pointer from where the move began (6 or 7 pixels along, as the move
  // may have started a nudge later).
  auto after = window_geometry_when(first_, [&](const Geometry& g) {
    return std::abs(g.x - before->x - (150 - 6)) <= 3 && std::abs(g.y - before->y - 80) <= 3;
  }, [] {});
  ASSERT_TRUE(after) << "the window did not follow the pointer";
  run("xdotool mouseup 1");
  // The release ends the move: the window manager lets the pointer go, and the window stays.
  ASSERT_TRUE(wait_until_pointer_free());
  EXPECT_EQ(window_geometry(first_).value_or(Geometry{}).x, after->x);

  // With closing to the tray turned off (the page turns it on by default), the close control
  // ends the program.
  page.evaluate("localStorage.setItem('zorv-close-to-tray', 'false')");
  EXPECT_EQ(invoke("set_close_to_tray", "{on: false}"), Json({{"ok", nullptr}}));
  auto rect = page.evaluate(
      "(() => { const r = document.getElementById('zorv-titlebar-close').getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  ASSERT_TRUE(rect.is_array()) << rect.dump();
  run(fmt::format("xdotool mousemove {} {} click 1", after->x + rect[0].get<int>(), after->y + rect[1].get<int>()));
  auto status = wait_first(15s);
  ASSERT_TRUE(status) << "the program did not end after its close control was clicked";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(ShellProgram, FrameworkCommandGroupsAnswer) {
  open_page();
  EXPECT_EQ(invoke("plugin:app|version"), Json({{"ok", "0.7.17"}}));
  EXPECT_EQ(invoke("plugin:app|name"), Json({{"ok", "Zorv"}}));
  EXPECT_TRUE(invoke("plugin:event|listen", "{event: 'zorv://open', target: {kind: 'Any'}, handler: 1}")["ok"].is_number());
  EXPECT_EQ(invoke("plugin:event|listen", "{event: 'bad name!', handler: 1}")["error"],
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  EXPECT_EQ(invoke("plugin:window|is_maximized"), Json({{"ok", false}}));
  EXPECT_EQ(invoke("plugin:window|title"), Json({{"ok", "Zorv"}}));
  EXPECT_EQ(invoke("plugin:window|get_all_windows"), Json({{"ok", {"main"}}}));
  EXPECT_EQ(invoke("plugin:window|set_title", "{value: 'x'}")["error"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(invoke("plugin:path|join", "{paths: ['a', 'b/../c']}"), Json({{"ok", "a/c"}}));
  EXPECT_EQ(invoke("plugin:menu|new")["error"], "a menu made by the page is not available on this system");
  EXPECT_EQ(invoke("plugin:webview|get_all_webviews"), Json({{"ok", {{{"label", "main"}, {"windowLabel", "main"}}}}}));

  // The page sends an event to itself through the framework.
  page_->evaluate("window.__got = []; window.__ZORV__.listen('page-note', (e) => window.__got.push(e.payload)); true");
  EXPECT_EQ(invoke("plugin:event|emit", "{event: 'page-note', payload: 7}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for(*page_, "JSON.stringify(window.__got)", "[7]"), "[7]");

  EXPECT_EQ(invoke("plugin:window|maximize")["error"], "Command plugin:window|maximize not allowed by ACL");
  EXPECT_EQ(invoke("plugin:window|toggle_maximize"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for(*page_, "window.__ZORV__.invoke('plugin:window|is_maximized')", true), true);
  EXPECT_EQ(invoke("plugin:window|minimize"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for(*page_, "window.__ZORV__.invoke('plugin:window|is_minimized')", true), true);
  EXPECT_EQ(invoke("plugin:window|unminimize"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for(*page_, "window.__ZORV__.invoke('plugin:window|is_minimized')", false), false);
}

TEST_F(ShellProgram, OpenerFollowsItsScope) {
  open_page();
  for (const char* url : {"HTTP://example.com/", "MAILTO:a@example.com", "http:/x", "file:///etc/passwd"})
    EXPECT_EQ(invoke("plugin:opener|open_url", fmt::format("{{url: '{}'}}", url))["error"],
              fmt::format("Not allowed to open url {}", url))
        << url;
  EXPECT_EQ(invoke("plugin:opener|open_url", "{url: 'https://example.com/', with: 'sh'}")["error"],
            "Not allowed to open url https://example.com/ with sh");
  auto missing = invoke("plugin:opener|reveal_item_in_dir", "{path: '/nonexistent/zorv-file'}");
  EXPECT_EQ(missing["error"], "/nonexistent/zorv-file does not exist") << missing.dump();
}

TEST_F(ShellProgram, DeepLinksOnFirstAndSecondStart) {
  open_page({"zorv://room/first"});
  EXPECT_EQ(invoke("plugin:deep-link|get_current"), Json({{"ok", {"zorv://room/first"}}}));
  auto mimeapps = root_ / "config/mimeapps.list";
  ASSERT_NE(read_file(mimeapps).find("x-scheme-handler/zorv=app.zorv.client.desktop"), std::string::npos);
  struct stat before{};
  ::stat(mimeapps.c_str(), &before);

  page_->evaluate("window.__opened = []; window.__ZORV__.listen('zorv://open', (e) => window.__opened.push(e.payload)); true");
  for (std::vector<std::string> args : {std::vector<std::string>{"zorv://a", "zorv://b"}, {"zorv:not an address"},
                                        {"zorv://room/second"}}) {
    pid_t second = start(args, false);
    int status = -1;
    ::waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(wait_for(*page_, "JSON.stringify(window.__opened)", "[\"zorv://room/second\"]"), "[\"zorv://room/second\"]");
  EXPECT_EQ(invoke("plugin:deep-link|get_current"), Json({{"ok", {"zorv://room/second"}}}));
  struct stat after{};
  ::stat(mimeapps.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a start that handed over rewrote mimeapps.list";

  // The entry's Exec line is one xdg-open's own reading of it can run: the system hands the
  // address over through it.
  auto entry = read_file(root_ / "data/applications/app.zorv.client.desktop");
  EXPECT_NE(entry.find(fmt::format("Exec={} %u\n", ZORV_PROGRAM)), std::string::npos) << entry;
  auto opened = run(fmt::format("env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION XDG_CONFIG_HOME={0}/config "
                                "XDG_DATA_HOME={0}/data XDG_CACHE_HOME={0}/cache XDG_RUNTIME_DIR={0}/run "
                                "xdg-open zorv://room/third 2>&1; echo status=$?",
                                root_.string()));
  EXPECT_NE(opened.find("status=0"), std::string::npos) << opened;
  EXPECT_EQ(wait_for(*page_, "JSON.stringify(window.__opened)", "[\"zorv://room/second\",\"zorv://room/third\"]"),
            "[\"zorv://room/second\",\"zorv://room/third\"]");
}

TEST_F(ShellProgram, MainWindowStaysOnItsOwnOrigin) {
  auto& page = open_page();
  auto origin = page.evaluate("location.origin");
  ASSERT_TRUE(origin.is_string());
  auto port = std::stoi(origin.get<std::string>().substr(origin.get<std::string>().rfind(':') + 1));
  auto sibling = port == 14529 ? 14528 : port + 1;
  page.evaluate(fmt::format("location.href = 'http://127.0.0.1:{}/'; true", sibling));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(page.evaluate("location.origin"), origin);
  EXPECT_EQ(page.evaluate("typeof window.__ZORV__"), "object");
}

TEST_F(ShellProgram, LoggingIsSetUpAndAnOpenConnectionDoesNotHoldTheExit) {
  TrayHost tray;
  ASSERT_EQ(tray.line(), "ready");
  extra_env_.push_back("ZORV_LOG=zorv_lib=loud");
  stderr_file_ = root_ / "stderr.txt";
  auto& page = open_page();
  auto registered = tray.line();
  ASSERT_TRUE(registered && registered->starts_with("registered ")) << registered.value_or("nothing");
  EXPECT_NE(read_file(stderr_file_).find("warning: invalid logging spec 'loud', ignoring it"), std::string::npos)
      << read_file(stderr_file_);

  auto origin = page.evaluate("location.origin").get<std::string>();
  auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::make_address("127.0.0.1"), port});  // says nothing, stays open
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tray.ask("click Quit Zorv"), "done");
  auto status = wait_first(10s);
  ASSERT_TRUE(status) << "the program lingered with a connection open";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Without a display the application cannot be built: the program says why on its error stream
// and ends with the status of a failed start.
TEST_F(ShellProgram, WithoutADisplayItSaysItCouldNotBeStarted) {
  extra_env_ = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"};
  stderr_file_ = root_ / "stderr.txt";
  first_ = start({}, false);
  auto status = wait_first(60s);
  ASSERT_TRUE(status) << "the program did not end";
  const auto errors = read_file(stderr_file_);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status << "\n" << errors;
  EXPECT_NE(errors.find("Zorv could not be started: "), std::string::npos) << errors;
}

// The tray's menu, its translated quit text, close to tray and back by a left click, and a quit
// during a call that tells the page first.
TEST_F(ShellProgram, TrayCloseToTrayAndQuitDuringACall) {
  TrayHost tray;
  ASSERT_EQ(tray.line(), "ready");
  stderr_file_ = root_ / "stderr.txt";
  auto& page = open_page();
  auto registered = tray.line();
  ASSERT_TRUE(registered && registered->starts_with("registered ")) << registered.value_or("nothing");
  // The page sets its own tray texts, close-to-tray choice and language as it starts; on a busy
  // machine that can come after the test's own settings unless the test waits for it.
  ASSERT_EQ(wait_for(page, "document.documentElement.classList.contains('zorv-desktop')", true), true);
  EXPECT_EQ(tray.ask("menu"), "Zorv|Quit Zorv");
  EXPECT_EQ(invoke("set_tray_texts", "{quit: 'Zorv beenden'}"), Json({{"ok", nullptr}}));
  // The new menu reaches the bus a moment after the command returns.
  std::optional<std::string> menu;
  (void)zorv_test::eventually([&] { return (menu = tray.ask("menu")) == "Zorv|Zorv beenden"; }, 10s, 100ms);
  EXPECT_EQ(menu, "Zorv|Zorv beenden");

  EXPECT_EQ(invoke("set_close_to_tray", "{on: true}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("plugin:window|close"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for(page, "document.visibilityState", "hidden"), "hidden");
  EXPECT_TRUE(fs::exists(root_ / "config/app.zorv.client/.window-state.json"));
  EXPECT_EQ(tray.ask("activate"), "done");
  EXPECT_EQ(wait_for(page, "document.visibilityState", "visible"), "visible");

  // The page's answer to 'pagehide' leaves a trace the test can read after the exit.
  page.evaluate("window.addEventListener('pagehide', () => window.__ZORV__.invoke('set_webview_language', "
                "{language: 'pagehide'})); true");
  EXPECT_EQ(invoke("set_in_call", "{on: true}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(tray.line(), "inhibit Zorv: a call is on");
  EXPECT_EQ(tray.ask("click Zorv beenden"), "done");
  // Generous: with a dozen browser engines starting beside it, the web engine's teardown alone can
  // take seconds. A program that hangs on the way out still fails here.
  auto status = wait_first(30s);
  ASSERT_TRUE(status) << "the program did not end; its errors:\n" << read_file(stderr_file_);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(read_file(root_ / "data/app.zorv.client/webview-language"), "pagehide");
}

}  // namespace

namespace {

// Shortcuts, the talk key and key capture from key presses the X server sees.
TEST_F(ShellProgram, GlobalShortcutsTalkKeyAndCapture) {
  auto& page = open_page();
  page.evaluate("window.__keys = []; for (const name of ['zorv://shortcut', 'zorv://talk', 'zorv://captured-key'])"
                " window.__ZORV__.listen(name, (e) => window.__keys.push([name.slice(7), e.payload])); true");
  EXPECT_EQ(invoke("set_shortcuts", "{shortcuts: {show: 'Control+Shift+KeyM', mute: 'Control+Shift+KeyM', bad: 'Nope+Q'}}")["ok"].size(), 2u);
  EXPECT_EQ(invoke("set_talk_key", "{code: 'F13'}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_talk_key", "{code: 'Nope'}")["error"], "Nope cannot be a key for all windows");
  EXPECT_EQ(invoke("set_talk_key", "{code: 'F13'}"), Json({{"ok", nullptr}}));

  // The usual X layout names the physical keys F13 and F14 by what they launch (and gives one
  // of those names to a second key): name them F13 and F14 again on this private display.
  run("xmodmap -e 'keycode 191 = F13' -e 'keycode 192 = F14'");
  run("xdotool key ctrl+shift+m; xdotool keydown F13 sleep 0.2 keyup F13");
  auto keys = wait_for(page, "window.__keys.length === 3 ? JSON.stringify(window.__keys) : ''",
                       R"([["shortcut","mute"],["talk",true],["talk",false]])");
  EXPECT_TRUE(keys == R"([["shortcut","show"],["talk",true],["talk",false]])" ||
              keys == R"([["shortcut","mute"],["talk",true],["talk",false]])")
      << keys;

  // Capture mode: the shortcuts and the talk key are silent, F13 to F24 report themselves.
  page.evaluate("window.__keys = []; true");
  EXPECT_EQ(invoke("capture_keys", "{on: true}"), Json({{"ok", Json::array()}}));
  run("xdotool key F13 key shift+F14 key ctrl+shift+m");
  EXPECT_EQ(wait_for(page, "JSON.stringify(window.__keys)", R"([["captured-key","F13"],["captured-key","Shift+F14"]])"),
            R"([["captured-key","F13"],["captured-key","Shift+F14"]])");
  EXPECT_EQ(invoke("capture_keys", "{on: false}"), Json({{"ok", Json::array()}}));
  EXPECT_EQ(invoke("set_talk_key", "{code: null}"), Json({{"ok", nullptr}}));
  page.evaluate("window.__keys = []; true");
  run("xdotool key F13 key F14 key ctrl+shift+m");
  auto after = wait_for(page, "window.__keys.length", 1);
  EXPECT_EQ(after, 1) << page.evaluate("JSON.stringify(window.__keys)");
}

}  // namespace

namespace {

// The desktop commands and window.open as the page uses them; the badge and the keep-awake
// requests as a desktop's services on the bus see them.
TEST_F(ShellProgram, DesktopCommandsAndNewWindows) {
  TrayHost host;
  ASSERT_EQ(host.line(), "ready");
  auto& page = open_page();
  ASSERT_TRUE(host.line().value_or("").starts_with("registered "));

  EXPECT_EQ(invoke("set_badge", "{count: 5}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(host.line(), "badge application://app.zorv.client.desktop 5 shown");
  EXPECT_EQ(invoke("set_badge", "{count: 0}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(host.line(), "badge application://app.zorv.client.desktop 0 hidden");

  EXPECT_EQ(invoke("set_in_call", "{on: true}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_in_call", "{on: true}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(host.line(), "inhibit Zorv: a call is on");
  EXPECT_EQ(invoke("set_in_call", "{on: false}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(host.line(), "uninhibit 1");

  EXPECT_EQ(invoke("notify", "{id: 'a', title: 'b', body: 'c'}"), Json({{"ok", false}}));
  EXPECT_EQ(invoke("title_bar"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("set_webview_language", "{language: 'de-AT'}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(read_file(root_ / "data/app.zorv.client/webview-language"), "de-AT");

  EXPECT_EQ(invoke("fill_screen", "{full: true}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for(page, "window.__ZORV__.invoke('plugin:window|is_fullscreen')", true), true);
  EXPECT_EQ(invoke("fill_screen", "{full: false}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for(page, "window.__ZORV__.invoke('plugin:window|is_fullscreen')", false), false);

  // window.open: our own server never, a sized https page natively, the call window on top.
  page.evaluate("window.open(location.origin + '/x', '', 'width=400,height=300'); true");
  page.evaluate("window.open('ftp://example.invalid/'); true");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(invoke("plugin:window|get_all_windows"), Json({{"ok", {"main"}}}));
  page.evaluate("window.open('https://example.invalid/', '', 'width=400,height=300'); true");
  EXPECT_EQ(wait_for(page, "window.__ZORV__.invoke('plugin:window|get_all_windows').then(JSON.stringify)",
                     R"(["main","opened-0"])"),
            R"(["main","opened-0"])");
  EXPECT_EQ(invoke("call_window"), Json({{"ok", nullptr}}));
  page.evaluate("window.open('about:blank#zorv-call'); true");
  EXPECT_EQ(wait_for(page, "window.__ZORV__.invoke('call_window').then(JSON.stringify)", "[true,false]"), "[true,false]");
  EXPECT_EQ(invoke("call_window", "{fullscreen: true}"), Json({{"ok", {true, true}}}));
  page.evaluate("window.open('about:blank#zorv-call'); true");
  EXPECT_EQ(wait_for(page, "window.__ZORV__.invoke('plugin:window|get_all_windows').then(JSON.stringify)",
                     R"(["main","opened-0","opened-2"])"),
            R"(["main","opened-0","opened-2"])");
  EXPECT_EQ(invoke("close_call_window"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_for(page, "window.__ZORV__.invoke('plugin:window|get_all_windows').then(JSON.stringify)",
                     R"(["main","opened-0"])"),
            R"(["main","opened-0"])");
}

// The main window comes back where the user left it.
TEST_F(ShellProgram, PlacementRememberedAcrossStarts) {
  open_page();
  auto shown = window_shown(first_);
  ASSERT_TRUE(shown);
  auto id = run(fmt::format("xdotool search --onlyvisible --pid {} --name '^Zorv$' | head -1", first_));
  run(fmt::format("xdotool windowmove {} 123 77", id.substr(0, id.find('\n'))));
  auto state = root_ / "config/app.zorv.client/.window-state.json";
  (void)zorv_test::eventually([&] { return read_file(state).find("\"x\": 123") != std::string::npos; });
  auto saved = Json::parse(read_file(state), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << read_file(state);
  EXPECT_EQ(saved["main"]["x"], 123);
  EXPECT_EQ(saved["main"]["y"], 77);
  stop_first();
  page_.reset();

  open_page();
  auto again = window_geometry_when(first_, [](const Geometry& g) { return g.x == 123; }, [] {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->x, 123);
  EXPECT_EQ(again->y, 77);
  EXPECT_EQ(again->width, shown->width);
}

}  // namespace

namespace {

// The overlay over the page's maximise control: hover reaches the page as a class, a click
// maximises and restores, and it goes when the control goes.
TEST_F(ShellProgram, SnapOverlayFollowsTheMaximiseControl) {
  auto& page = open_page();
  ASSERT_EQ(wait_for(page, "!!document.getElementById('zorv-titlebar-maximize') && window.snapLayout.isAttached()", true),
            true);
  auto at = window_shown(first_);
  ASSERT_TRUE(at);
  auto centre = page.evaluate(
      "(() => { const r = document.getElementById('zorv-titlebar-maximize').getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  ASSERT_TRUE(centre.is_array());
  int x = at->x + centre[0].get<int>(), y = at->y + centre[1].get<int>();
  const std::string hovered = "document.getElementById('zorv-titlebar-maximize').classList.contains('is-hovered')";

  std::this_thread::sleep_for(300ms);  // the first rectangle is reported on the next frame
  run(fmt::format("xdotool mousemove {} {}", x, y));
  EXPECT_EQ(wait_for(page, hovered, true), true);
  run(fmt::format("xdotool mousemove {} {}", x - 200, y + 200));
  EXPECT_EQ(wait_for(page, hovered, false), false);

  run(fmt::format("xdotool mousemove {} {} sleep 0.2 click 1", x, y));
  EXPECT_EQ(wait_for(page, "window.__ZORV__.invoke('plugin:window|is_maximized')", true), true);
  // Maximised, the control sits elsewhere on the screen; the overlay followed it.
  auto moved = window_geometry(first_);
  ASSERT_TRUE(moved);
  std::this_thread::sleep_for(300ms);
  auto again = page.evaluate(
      "(() => { const r = document.getElementById('zorv-titlebar-maximize').getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  run(fmt::format("xdotool mousemove {} {} sleep 0.2 click 1", moved->x + again[0].get<int>(), moved->y + again[1].get<int>()));
  EXPECT_EQ(wait_for(page, "window.__ZORV__.invoke('plugin:window|is_maximized')", false), false);

  page.evaluate("document.getElementById('zorv-titlebar-maximize').remove(); true");
  EXPECT_EQ(invoke("plugin:snap-layout|update_snap_bounds", "{x: 1, y: 2, width: 3}")["error"],
            "command update_snap_bounds missing required key height");
}

}  // namespace

namespace {

TEST_F(ShellProgram, RestartStartsANewProcessThatTakesOver) {
  EndPrograms end_programs{root_};
  auto& page = open_page();
  pid_t old = first_;
  // The old process may end before its answer to this is sent.
  page.send("window.__ZORV__.invoke('restart_app'); true");
  auto status = wait_first(15s);
  ASSERT_TRUE(status) << "the old process did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Nothing of the old process lives on in the new one: its debugging connection ended with it.
  try {
    page.evaluate("1", 5s);
    ADD_FAILURE() << "the ended process still answers";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(e.code(), asio::error::timed_out) << "the old process's connection was kept open";
  }
  page_.reset();

  // The new process shows its own window: it did not hand over to the old one and end.
  std::vector<pid_t> now;
  std::optional<Geometry> shown;
  (void)zorv_test::eventually([&] {
    now = programs_of(root_);
    if (now.size() == 1) shown = window_geometry(now[0]);
    return shown.has_value();
  }, 20s, kScreenLook);
  ASSERT_EQ(now.size(), 1u) << "the new process did not start, or it handed over to the old one";
  EXPECT_NE(now[0], old);
  EXPECT_TRUE(shown);
}

}  // namespace

namespace {

// The colour at a point of the screen.
std::optional<std::array<int, 3>> screen_pixel(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<std::array<int, 3>> colour;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
    auto pixel = XGetPixel(image, 0, 0);
    colour = std::array<int, 3>{static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
                                static_cast<int>(pixel & 0xff)};
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return colour;
}

// From the first frame on, the window shows the splash's dark colour, never a white sheet.
TEST_F(ShellProgram, NoWhiteFrameBeforeTheSplash) {
  first_ = start({}, false);
  // Looked for at once and often: the frames in question come first.
  std::optional<Geometry> at;
  (void)zorv_test::eventually([&] { return (at = window_geometry(first_)).has_value(); }, 10s, 5ms);
  ASSERT_TRUE(at);
  int samples = 0;
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end; ++samples) {
    auto colour = screen_pixel(at->x + at->width / 2, at->y + at->height - 20);
    ASSERT_TRUE(colour);
    EXPECT_LT((*colour)[0] + (*colour)[1] + (*colour)[2], 3 * 128)
        << "a light frame: " << (*colour)[0] << "," << (*colour)[1] << "," << (*colour)[2];
    if (HasFatalFailure() || ::testing::Test::HasFailure()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(samples, 10);
}

}  // namespace

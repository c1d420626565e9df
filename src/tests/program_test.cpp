// The program itself under Xvfb: it starts, its page calls commands through the page bridge
// and gets the answers, and a second start with a "zorv:" address reaches the first instance.
#include <algorithm>

#include "program_harness.h"
#include "zorv_test/process_tree.h"

namespace {

TEST_F(Program, PageCallsCommandsAndASecondStartReachesTheFirst) {
  first_ = start({}, true);
  auto path = main_page_path();
  ASSERT_TRUE(path) << "the main page did not appear";
  Page page(debug_port_, *path);
  ASSERT_EQ(wait_for(page, "typeof window.__ZORV__", "object"), "object");

  EXPECT_EQ(page.evaluate("window.__ZORV__.invoke('call_available', {})"), true);
  EXPECT_EQ(page.evaluate("window.__ZORV__.invoke('set_badge', {}).catch((e) => 'refused: ' + e)"),
            "refused: command set_badge missing required key count");
  auto unknown = page.evaluate("window.__ZORV__.invoke('Call_Available', {}).catch((e) => 'refused: ' + e)");
  EXPECT_TRUE(unknown.is_string() && unknown.get<std::string>().starts_with("refused: Command Call_Available not"))
      << unknown.dump();

  ASSERT_EQ(page.evaluate("window.__opened = []; window.__ZORV__.listen('zorv://open', (e) => "
                          "window.__opened.push(e.payload)); true"),
            true);
  pid_t second = start({"zorv://room/abc"}, false);
  int status = -1;
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(wait_for(page, "JSON.stringify(window.__opened)", "[\"zorv://room/abc\"]"), "[\"zorv://room/abc\"]");
}

// Whether any file under `folder` holds `text`.
bool some_file_holds(const fs::path& folder, const std::string& text) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// What the page keeps in localStorage a moment before the program ends is there at the next
// start, and a rewrite the page asked for runs once the webview has let go of its database:
// afterwards the database holds what was kept and nothing of what was removed. (The values have
// no four letters in common with anything else stored, so that compression leaves them whole.)
TEST_F(Program, LocalStorageOutlivesTheEndAndItsRewriteLeavesNothingRemovedBehind) {
  Page& page = open_page();
  ASSERT_EQ(page.evaluate("localStorage.setItem('gone', 'Hs4jT9bL1cY6gD0f'); true"), true);
  // Written out once, so that the removed value is in the database's files.
  EXPECT_EQ(stop_first() >> 8, 0);
  page_.reset();
  ASSERT_TRUE(some_file_holds(root_, "Hs4jT9bL1cY6gD0f"));

  Page& again = open_page();
  ASSERT_EQ(again.evaluate("localStorage.getItem('gone')"), "Hs4jT9bL1cY6gD0f");
  ASSERT_EQ(again.evaluate("localStorage.removeItem('gone'); localStorage.setItem('kept', 'Zq8xR3kW7mP2vN5t'); true"),
            true);
  EXPECT_EQ(invoke("local_storage_rewrite"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(stop_first() >> 8, 0);
  page_.reset();
  EXPECT_FALSE(some_file_holds(root_, "Hs4jT9bL1cY6gD0f")) << "the rewrite left the removed value behind";
  EXPECT_TRUE(some_file_holds(root_, "Zq8xR3kW7mP2vN5t"));

  Page& third = open_page();
  EXPECT_EQ(third.evaluate("localStorage.getItem('kept')"), "Zq8xR3kW7mP2vN5t");
  EXPECT_EQ(third.evaluate("localStorage.getItem('gone')"), nullptr);
}

TEST_F(Program, HiddenStartShowsItsWindowOnASecondStart) {
  first_ = start({"--hidden"}, true);
  auto path = main_page_path();
  ASSERT_TRUE(path) << "the main page did not appear";
  Page page(debug_port_, *path);
  ASSERT_EQ(wait_for(page, "typeof window.__ZORV__", "object"), "object");
  EXPECT_EQ(page.evaluate("document.visibilityState"), "hidden");
  pid_t second = start({}, false);
  int status = -1;
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(wait_for(page, "document.visibilityState", "visible"), "visible");
}

TEST_F(Program, KeptPortTakenShowsTheDialogAndClosingItExitsWithOne) {
  std::optional<zorv_lib::net::Fd> held;
  std::uint16_t port = 0;
  for (std::uint16_t p = 14520; p <= 14529 && !held; ++p)
    if (auto bound = zorv_lib::net::bind_loopback(p)) held = std::move(*bound), port = p;
  ASSERT_TRUE(held) << "every port of the range is in use";
  fs::create_directories(root_ / "config/app.zorv.client");
  std::ofstream(root_ / "config/app.zorv.client/port") << port;

  first_ = start({}, false);
  // Closing is asked again until the program ends: a request that comes before the dialog
  // listens for it is lost.
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    std::this_thread::sleep_for(100ms);
    close_window_titled("Zorv", first_);
    ended = ::waitpid(first_, &status, WNOHANG) == first_;
  }
  ASSERT_TRUE(ended) << "the program did not end after its dialog was closed";
  first_ = -1;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace

// Whether the process maps an OpenGL driver (Mesa's are <name>_dri.so in a "dri" folder).
static bool maps_a_gl_driver(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/dri/") != std::string::npos && line.ends_with("_dri.so")) return true;
  return false;
}

// Where the machine has no GPU (as the test display has none), OpenGL would be the software
// rasteriser: the program and its engine draw without it, and load no OpenGL driver at all,
// unless the person starting it chose a graphics backend. (The engine offers no WebGL on the
// software rasteriser either way, so the call page draws its pictures in 2D in both.) The
// engine tells how it draws when it starts.
TEST_F(Program, WithoutAGpuItDrawsWithoutOpenGl) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().starts_with("renderD")) GTEST_SKIP() << "this machine has a GPU";
  struct Case {
    std::vector<std::string> env;
    std::string engine_says;
    bool gl_driver;
  };
  const Case cases[] = {{{}, "GL Type: disabled", false}, {{"QSG_RHI_BACKEND=opengl"}, "GL Type: desktop", true}};
  for (const auto& c : cases) {
    extra_env_ = c.env;
    extra_env_.push_back("QT_LOGGING_RULES=qt.webenginecontext.info=true");
    stderr_file_ = root_ / "stderr.txt";
    fs::remove(stderr_file_);
    first_ = start({}, true);
    auto path = main_page_path();
    ASSERT_TRUE(path) << "the main page did not appear";
    Page page(debug_port_, *path);
    // The sign-in form drawn and shown, two frames after it is in the page.
    ASSERT_EQ(wait_for(page, "!!document.querySelector('#zorv-sign-in')", true), true);
    ASSERT_EQ(page.evaluate("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"), true);
    std::ifstream file(stderr_file_);
    std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find(c.engine_says), std::string::npos) << c.engine_says << " in:\n" << said;
    EXPECT_EQ(maps_a_gl_driver(first_), c.gl_driver) << c.engine_says;
    end_child(first_);
    first_ = -1;
  }
}

// The engine starts one zygote, the one its pages are forked from, and no unsandboxed one beside
// it; the page is drawn all the same.
TEST_F(Program, TheEngineStartsOneZygote) {
  Page& page = open_page();
  ASSERT_EQ(wait_for(page, "!!document.querySelector('#zorv-sign-in')", true), true);
  std::vector<std::string> lines;
  for (pid_t pid : zorv_test::processes_below(first_)) lines.push_back(zorv_test::command_line(pid));
  auto count = [&](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(count("--type=zygote"), 1) << all;
  EXPECT_EQ(count("--no-zygote-sandbox"), 0) << all;
}

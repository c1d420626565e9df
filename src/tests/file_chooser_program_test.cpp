// A page's file chooser as a user meets it under Xvfb with openbox, driven by real pointer and
// key input: it opens in the user's documents folder (not the program's working folder), and
// comes back to the folder last chosen from, also after a restart.
#include <algorithm>

#include "desktop_session.h"
#include "program_harness.h"

namespace {

class FileChooserProgram : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    home_ = root_ / "home";
    for (auto folder : {home_ / "Documents", home_ / "Pictures", home_ / "elsewhere"}) fs::create_directories(folder);
    for (auto file : {home_ / "Documents/only-in-documents.txt", home_ / "Pictures/only-in-pictures.png",
                      home_ / "elsewhere/a.txt", home_ / "elsewhere/b.txt"})
      std::ofstream(file) << "text";
    extra_env_.push_back("HOME=" + home_.string());
  }

  // Starts the program with a file input on its page (accepting `accept`), whose choices the
  // page keeps.
  Page& open_page_with_input(const std::string& accept = "") {
    auto& page = open_page();
    page.evaluate(fmt::format(
        "(() => {{ const input = document.createElement('input'); input.type = 'file'; input.accept = '{}';", accept) +
        " input.id = 'zorv-test-file';"
        " Object.assign(input.style, {position: 'fixed', left: '100px', top: '200px', width: '240px', height: '40px',"
        " zIndex: '2147483647'}); window.__chosen = [];"
        " input.addEventListener('change', () => window.__chosen.push([...input.files].map((f) => f.name).join(',')));"
        " document.body.append(input); return true; })()");
    return page;
  }

  // Clicks the input, waits for the chooser, types `name` into it and accepts: the names the page
  // then got, or what went wrong.
  std::string choose(const std::string& name) {
    auto at = window_shown(first_);
    if (!at) return "(the window is not on the screen)";
    auto before = page_->evaluate("window.__chosen.length").get<int>();
    // The chooser is the program's window that was not on the screen before the click.
    auto shown = [this] {
      std::vector<std::string> ids;
      auto text = run(fmt::format("xdotool search --all --onlyvisible --pid {} --name . 2>/dev/null", first_));
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        ids.push_back(text.substr(at, end - at));
      return ids;
    };
    auto earlier = shown();
    auto new_ones = [&] {
      std::vector<std::string> ids;
      for (auto& id : shown())
        if (std::find(earlier.begin(), earlier.end(), id) == earlier.end()) ids.push_back(id);
      return ids;
    };
    run(fmt::format("xdotool mousemove {} {} click 1", at->x + 150, at->y + 220));
    std::vector<std::string> ids;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; ids.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
      ids = new_ones();
    if (ids.empty()) return "(no file chooser came)";
    // The keys go to the chooser once the window manager gave it the focus (of the toolkit's
    // windows, the one it manages takes it).
    bool focused = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !focused && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      for (const auto& id : ids) run("xdotool windowactivate " + id + " 2>/dev/null");
      auto active = run("xdotool getactivewindow 2>/dev/null");
      focused = std::find(ids.begin(), ids.end(), active.substr(0, active.find('\n'))) != ids.end();
    }
    if (!focused) return "(the chooser never got the focus)";
    run(fmt::format("xdotool type --delay 20 '{}'", name));
    run("xdotool key Return");
    // While the chooser is open the page answers nothing: it is asked once the chooser went.
    auto gone = [&] { return new_ones().empty(); };
    bool closed = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !(closed = gone()) && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(100ms);
    if (!closed) return "(the chooser stayed open)";
    Json got;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
      if ((got = page_->evaluate(fmt::format("window.__chosen[{}] ?? ''", before))) != "") break;
    return got.is_string() ? got.get<std::string>() : got.dump();
  }

  fs::path home_;
};

TEST_F(FileChooserProgram, OpensInTheUsersFoldersAndComesBackToTheLastOne) {
  open_page_with_input();
  // A name typed alone is looked for in the folder the chooser shows (each step needs the one
  // before: a chooser left open would take the next one's keys).
  ASSERT_EQ(choose("only-in-documents.txt"), "only-in-documents.txt") << "the chooser did not open in ~/Documents";
  ASSERT_EQ(choose((home_ / "elsewhere/a.txt").string()), "a.txt");
  ASSERT_EQ(choose("b.txt"), "b.txt") << "the chooser did not come back to the folder last chosen from";

  stop_first();
  page_.reset();
  open_page_with_input();
  ASSERT_EQ(choose("b.txt"), "b.txt") << "the last folder was not kept across starts";
}

}  // namespace

namespace {

// A page that takes pictures only gets the pictures folder.
TEST_F(FileChooserProgram, PicturesOnlyOpenInThePicturesFolder) {
  open_page_with_input("image/*");
  EXPECT_EQ(choose("only-in-pictures.png"), "only-in-pictures.png") << "the chooser did not open in ~/Pictures";
}

}  // namespace

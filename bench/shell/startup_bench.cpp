// The program's start as a user sees it: from process start to its window on the screen
// showing the splash's colour, and the memory (PSS) of its process tree once it has settled.
// Run under a display (scripts/with-display); each start gets fresh folders.
#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t start_program(const fs::path& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("XDG_")) env.emplace_back(*e);
  for (const char* name : {"CONFIG", "DATA", "CACHE", "RUNTIME"})
    env.push_back(std::string("XDG_") + name + "_HOME=" + (root / name).string());
  env.back() = "XDG_RUNTIME_DIR=" + (root / "RUNTIME").string();
  fs::create_directories(root / "RUNTIME");
  fs::permissions(root / "RUNTIME", fs::perms::owner_all);
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(ZORV_PROGRAM), nullptr};
  pid_t pid = -1;
  ::posix_spawn(&pid, ZORV_PROGRAM, nullptr, nullptr, argv, envp.data());
  return pid;
}

// True once a viewable window of `pid` shows a dark pixel at its centre.
bool painted(Display* display, pid_t pid) {
  std::vector<Window> pending{DefaultRootWindow(display)};
  while (!pending.empty()) {
    Window w = pending.back();
    pending.pop_back();
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success && data && count == 1 &&
        *reinterpret_cast<long*>(data) == pid) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable && a.width > 100) {
        if (XImage* image = XGetImage(display, w, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap)) {
          auto pixel = XGetPixel(image, 0, 0);
          XDestroyImage(image);
          if (data) XFree(data);
          return ((pixel >> 16) & 0xff) < 0x30 && ((pixel >> 8) & 0xff) < 0x30;
        }
      }
    }
    if (data) XFree(data);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &n)) {
      pending.insert(pending.end(), children, children + n);
      if (children) XFree(children);
    }
  }
  return false;
}

// PSS in KiB of `pid` and every process below it.
long tree_pss(pid_t pid) {
  std::set<pid_t> tree{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent;
      rest >> state >> parent;
      if (tree.contains(parent) && tree.insert(std::stoi(name)).second) grew = true;
    }
  }
  long total = 0;
  for (pid_t p : tree) {
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.starts_with("Pss:")) total += std::stol(line.substr(4));
  }
  return total;
}

void BM_StartToFirstPaintedFrame(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return state.SkipWithError("no display");
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  long pss = 0;
  for (auto _ : state) {
    auto root = fs::temp_directory_path() / ("zorv-start-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto begin = Clock::now();
    pid_t pid = start_program(root);
    while (!painted(display, pid) && Clock::now() - begin < 30s) std::this_thread::sleep_for(5ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    std::this_thread::sleep_for(20s);
    pss = tree_pss(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(root);
  }
  state.counters["idle_pss_MiB"] = static_cast<double>(pss) / 1024.0;
  XCloseDisplay(display);
}
BENCHMARK(BM_StartToFirstPaintedFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

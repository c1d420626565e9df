// What a desktop session around the program offers a test: shell commands, where its window is
// on the screen, the pointer's state, and a notification-area host on the session bus.
#pragma once

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <utility>

#include "program_harness.h"
#include "zorv_test/eventually.h"

namespace {

// The output of a shell command.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where the visible window "Zorv" of `pid` is on the screen.
std::optional<Geometry> window_geometry(pid_t pid) {
  auto ids = run(fmt::format("xdotool search --onlyvisible --pid {} --name '^Zorv$' 2>/dev/null", pid));
  if (ids.empty()) return std::nullopt;
  auto id = ids.substr(0, ids.find('\n'));
  auto text = run("xdotool getwindowgeometry --shell " + id);
  Geometry g;
  std::smatch m;
  auto field = [&](const char* name) {
    std::regex re(std::string(name) + "=(-?[0-9]+)");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
  };
  g.x = field("X"), g.y = field("Y"), g.width = field("WIDTH"), g.height = field("HEIGHT");
  if (g.width <= 0) return std::nullopt;
  return g;
}

// Each look at the screen runs a program or asks the display: looked at every 50 ms.
constexpr auto kScreenLook = 50ms;

// The geometry of the window of `pid` once `accept` takes it (within 30 s), with `between`
// done before each further look; nothing when it never does.
template <class Accept, class Between>
std::optional<Geometry> window_geometry_when(pid_t pid, Accept accept, Between between) {
  std::optional<Geometry> g;
  bool looked = false;
  const bool taken = zorv_test::eventually([&] {
    if (std::exchange(looked, true)) between();
    g = window_geometry(pid);
    return g && accept(*g);
  }, 30s, kScreenLook);
  return taken ? g : std::nullopt;
}

// The geometry of the window of `pid` once it is on the screen (within 30 s).
inline std::optional<Geometry> window_shown(pid_t pid) {
  return window_geometry_when(pid, [](const Geometry&) { return true; }, [] {});
}

// Waits (up to 30 s) until no client holds the pointer, as when a window manager's move ended.
bool wait_until_pointer_free() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const bool free = zorv_test::eventually([&] {
    if (XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                     None, CurrentTime) != GrabSuccess)
      return false;
    XUngrabPointer(display, CurrentTime);
    return true;
  }, 30s, kScreenLook);
  XCloseDisplay(display);
  return free;
}

// The notification-area host of the test's session bus, driven line by line.
class TrayHost {
 public:
  TrayHost() {
    int to_host[2], from_host[2];
    if (::pipe(to_host) != 0 || ::pipe(from_host) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to_host[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, from_host[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, to_host[1]);
    ::posix_spawn_file_actions_addclose(&actions, from_host[0]);
    char* argv[] = {const_cast<char*>(ZORV_TRAY_HOST), nullptr};
    ::posix_spawn(&pid_, ZORV_TRAY_HOST, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_host[0]);
    ::close(from_host[1]);
    in_ = to_host[1];
    out_ = from_host[0];
  }
  ~TrayHost() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line, or nothing after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<std::string> ask(const std::string& command) {
    auto text = command + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    return line();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

}  // namespace

// The program's start as a user sees it: from process start to its window on the screen
// showing the splash's colour, and the memory (PSS) of its process tree once it has settled;
// then a first sign-in: start to the sign-in form drawn, the tree's memory at the form, sign-in to
// the settled list of 20 rooms, and the memory 20 s after; and the processor time the tree spends
// over 30 s after that, signed in and idle.
// Run on a display and network of its own, as root (the page map is read for the figures that
// other programs do not move): src/tests/isolated-display build/release/bench/shell/zorv_shell_startup_bench
// Each start gets fresh folders.
//
// What the sign-in figures are held against: two Qt Matrix desktop clients of Debian measured on
// this machine's test display, fresh home each (recorded, not run here). The memory figure is the
// "alone" one: each resident page of the process tree counted once, which other programs on the
// machine do not move (PSS, printed beside it, falls whenever another program maps the same
// engine library).
//                                            lighter anchor
//   memory at the sign-in form ("alone")            194 MiB
//   memory 20 s after signing in to 20 rooms        259 MiB
//   sign-in -> settled room list, 20 rooms      640-860 ms
// The goal: memory at most 1.3 times the lighter anchor's (250 / 335 MiB), and the sign-in at
// most 0.55 times as long as the build before the sign-in was reworked (aae405c), that build and
// this one alternated in one run: ZORV_BASELINE_PROGRAM=<its zorv>.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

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
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zorv_test/process_tree.h"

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
  auto tree = zorv_test::processes_below(pid);
  tree.push_back(pid);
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

// One sign-in round of `program` (signInRound.mjs beside this file, against the test
// homeserver), as the figures it prints on its last line.
// `extra_env` ("NAME=value") is added to the round's environment.
nlohmann::json sign_in_round(const std::string& program, const std::vector<std::string>& extra_env = {}) {
  int out[2];
  if (::pipe(out) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string named = "ZORV_PROGRAM=" + program;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("ZORV_PROGRAM=")) envp.push_back(*e);
  envp.push_back(named.data());
  std::vector<std::string> extra = extra_env;
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(ZORV_NODE), const_cast<char*>("--experimental-websocket"),
                  const_cast<char*>(ZORV_SIGN_IN_ROUND), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, ZORV_NODE, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  // The program's own output comes first, through the same pipe.
  auto line = text.rfind("\n{");
  auto round = nlohmann::json::parse(text.substr(line == std::string::npos ? 0 : line + 1), nullptr, false);
  if (!round.is_object() || !round.contains("signInToSettledMs")) return nullptr;
  return round;
}

double load_average() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  file >> one;
  return one;
}

// The rounds' figures, averaged over the rounds, as benchmark counters named "<prefix><figure>".
class RoundSums {
 public:
  explicit RoundSums(std::string prefix) : prefix_(std::move(prefix)) {}

  void add(const nlohmann::json& round) {
    add("sign_in_ms", round.at("signInToSettledMs").get<double>());
    add("first_screen_ms", round.at("firstScreenMs").get<double>());
    add_memory("form", round.at("form"));
    add_memory("signed_in", round.at("signedIn"));
  }
  double sum(const std::string& name) const { return sums_.at(prefix_ + name); }
  void report(benchmark::State& state) const {
    for (const auto& [name, sum] : sums_) state.counters[name] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
  }

 private:
  void add(const std::string& name, double value) { sums_[prefix_ + name] += value; }
  void add_memory(const std::string& point, const nlohmann::json& m) {
    add(point + "_pss_MiB", m.at("totalKiB").get<double>() / 1024);
    add(point + "_alone_MiB", m.at("aloneKiB").get<double>() / 1024);
    for (const auto& [kind, kib] : m.at("aloneByKind").items()) add(point + "_" + kind + "_MiB", kib.get<double>() / 1024);
    for (const auto& [target, kib] : m.at("heapsKiB").items()) add(point + "_js_" + target + "_MiB", kib.get<double>() / 1024);
  }
  std::string prefix_;
  std::map<std::string, double> sums_;
};

// Each round's figures on one line, for the report.
void print_round(int index, const char* which, const nlohmann::json& round) {
  std::fprintf(stderr, "round %d %s: sign-in %.0f ms, alone %.1f MiB at the form, %.1f MiB signed in (PSS %.1f / %.1f), load %.1f\n",
               index, which, round.at("signInToSettledMs").get<double>(), round.at("form").at("aloneKiB").get<double>() / 1024,
               round.at("signedIn").at("aloneKiB").get<double>() / 1024, round.at("form").at("totalKiB").get<double>() / 1024,
               round.at("signedIn").at("totalKiB").get<double>() / 1024, load_average());
}

// With ZORV_BASELINE_PROGRAM naming another build (today's program, say), each round runs that
// build and then this one, so that both meet the same load; the counters then also hold the
// baseline's figures ("baseline_…") and the ratio of the sign-in times.
void BM_SignInToSettledRoomList(benchmark::State& state) {
  const char* chosen = std::getenv("ZORV_PROGRAM");
  const std::string program = chosen ? chosen : ZORV_PROGRAM;
  const char* baseline = std::getenv("ZORV_BASELINE_PROGRAM");
  RoundSums ours(""), theirs("baseline_");
  int index = 0;
  for (auto _ : state) {
    ++index;
    if (baseline) {
      auto before = sign_in_round(baseline);
      if (before.is_null()) return state.SkipWithError("a round of the baseline failed (its messages are above)");
      print_round(index, "baseline", before);
      theirs.add(before);
    }
    auto round = sign_in_round(program);
    if (round.is_null()) return state.SkipWithError("a round failed (its messages are above)");
    print_round(index, "this build", round);
    state.SetIterationTime(round.at("signInToSettledMs").get<double>() / 1000);
    ours.add(round);
  }
  ours.report(state);
  if (!baseline) return;
  theirs.report(state);
  state.counters["sign_in_ratio"] = ours.sum("sign_in_ms") / theirs.sum("sign_in_ms");
}
BENCHMARK(BM_SignInToSettledRoomList)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The processor time of the process tree while it sits signed in and idle: the same round, then
// 30 s in which nothing talks to it but its homeserver's long poll. Held against the two Qt Matrix
// desktop clients measured the same way (recorded, not run here): 0.0-0.3 and 2.3 ms of CPU per s;
// the goal is at most 1 ms/s. "cpu_ms_per_s" is utime+stime (10 ms ticks), "run_ms_per_s" the
// threads' own run time, finer; "run_<kind>" splits the latter by process.
void BM_IdleCpuSignedIn(benchmark::State& state) {
  const char* chosen = std::getenv("ZORV_PROGRAM");
  const std::string program = chosen ? chosen : ZORV_PROGRAM;
  const char* window = std::getenv("ZORV_BENCH_IDLE_CPU_MS");
  const std::string idle_ms = window ? window : "30000";
  std::map<std::string, double> sums;
  int index = 0;
  for (auto _ : state) {
    ++index;
    auto round = sign_in_round(program, {"ZORV_BENCH_IDLE_CPU_MS=" + idle_ms});
    if (round.is_null() || !round.contains("idleCpu")) return state.SkipWithError("a round failed (its messages are above)");
    const auto& cpu = round.at("idleCpu");
    std::fprintf(stderr, "round %d: idle %.2f ms/s (utime+stime %.2f), load %.1f:", index, cpu.at("runMsPerS").get<double>(),
                 cpu.at("msPerS").get<double>(), load_average());
    sums["cpu_ms_per_s"] += cpu.at("msPerS").get<double>();
    sums["run_ms_per_s"] += cpu.at("runMsPerS").get<double>();
    for (const auto& [kind, ms] : cpu.at("runByKind").items()) {
      sums["run_" + kind] += ms.get<double>();
      std::fprintf(stderr, " %s %.2f", kind.c_str(), ms.get<double>());
    }
    std::fprintf(stderr, "\n");
    state.SetIterationTime(cpu.at("runMsPerS").get<double>() / 1000);
  }
  for (const auto& [name, sum] : sums) state.counters[name] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleCpuSignedIn)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// A 1080p window shared into a call on the test media server, as the peer "bob" sees it:
//   BM_WindowShareToBob: the window draws a new counter about 30 times a second; the share
//     (our own encoder, H.264, 30 pictures a second at 1080 lines) runs in a process of its own,
//     as the program's call does; bob reads the counter off every picture he decodes.
//     median_ms / p90_ms: from the counter drawn (the X server has it) to bob's decoded picture
//     showing it, over 10 s. The test server decodes what it receives and encodes it again for
//     bob, so its decode and encode are part of the figure.
//     sharer_cpu_ms_per_s: processor time (user and system) of the sharing process per second.
// Run with a display and a loopback network of its own:
//   src/tests/isolated-display build/release/bench/call/zorv_share_bench
#include <benchmark/benchmark.h>

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "../support/proc_cpu.h"
#include "rtc_engine/server_test.h"
#include "session/call_session.h"

// Last: the X headers' macros take names the headers above use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using livekit::room::RemoteTrackPublication;
using livekit::room::Room;
using livekit::room::RoomEvent;
using livekit::room::track::TrackSource;
using livekit_test::MediaServer;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kBits = 16, kBlock = 96, kStep = 112;  // the counter: a row of blocks, bright for a one

// The shared window: its counter goes up every 33 ms; when each value was drawn (and synced
// to the X server).
class CountingWindow {
 public:
  CountingWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no display");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, 0, 0x202020);
    XStoreName(display_, window_, "zorv counting window");
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize | PPosition;
    hints.min_width = hints.max_width = kWidth;
    hints.min_height = hints.max_height = kHeight;
    XSetWMNormalHints(display_, window_, &hints);
    XMapRaised(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    draw(0);
    thread_ = std::thread([this] {
      for (uint32_t n = 1; !stop_.load(); ++n) {
        std::this_thread::sleep_for(33ms);
        draw(n);
      }
    });
  }
  ~CountingWindow() {
    stop_.store(true);
    thread_.join();
    XCloseDisplay(display_);
  }
  uint64_t id() const { return window_; }
  std::optional<Clock::time_point> drawn(uint32_t n) {
    std::lock_guard lock(mutex_);
    auto it = drawn_.find(n);
    return it == drawn_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  void draw(uint32_t n) {
    const uint32_t value = n & ((1u << kBits) - 1);
    for (int bit = 0; bit < kBits; ++bit) {
      XSetForeground(display_, gc_, (value >> bit) & 1 ? 0xF0F0F0 : 0x101010);
      XFillRectangle(display_, window_, gc_, 16 + bit * kStep, 16, kBlock, kBlock);
    }
    // Something that moves across the rest, as a shared screen's content does.
    XSetForeground(display_, gc_, 0x202020);
    XFillRectangle(display_, window_, gc_, 0, 200, kWidth, 200);
    XSetForeground(display_, gc_, 0xE0C040);
    XFillRectangle(display_, window_, gc_, static_cast<int>((n * 24) % (kWidth - 200)), 200, 200, 200);
    XSync(display_, False);
    std::lock_guard lock(mutex_);
    drawn_[value] = Clock::now();
  }

  Display* display_;
  Window window_ = 0;
  GC gc_ = nullptr;
  std::mutex mutex_;
  std::map<uint32_t, Clock::time_point> drawn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// bob's side: the counter of every decoded picture, and how long after its drawing it came.
class CounterReader : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit CounterReader(CountingWindow& window) : window_(window) {}
  void OnFrame(const webrtc::VideoFrame& frame) override {
    const auto now = Clock::now();
    auto i420 = frame.video_frame_buffer()->ToI420();
    const double sx = static_cast<double>(i420->width()) / kWidth, sy = static_cast<double>(i420->height()) / kHeight;
    uint32_t value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      const int x = static_cast<int>((16 + bit * kStep + kBlock / 2) * sx);
      const int y = static_cast<int>((16 + kBlock / 2) * sy);
      if (i420->DataY()[y * i420->StrideY() + x] > 128) value |= 1u << bit;
    }
    std::lock_guard lock(mutex_);
    ++pictures_;
    width_ = i420->width();
    if (value == last_) return;  // the same picture again
    last_ = value;
    if (!measuring_) return;
    if (auto drawn = window_.drawn(value); drawn && *drawn <= now)
      ms_.push_back(std::chrono::duration<double, std::milli>(now - *drawn).count());
  }
  void measure(bool on) {
    std::lock_guard lock(mutex_);
    measuring_ = on;
  }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return ms_;
  }
  int pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  int width() {
    std::lock_guard lock(mutex_);
    return width_;
  }

 private:
  CountingWindow& window_;
  std::mutex mutex_;
  bool measuring_ = false;
  uint32_t last_ = ~0u;
  int pictures_ = 0, width_ = 0;
  std::vector<double> ms_;
};

// The sharing process: joins as alice, shares the window, says "sharing" and runs until its
// standard input closes.
int run_sharer(const std::string& url, const std::string& token, uint64_t window) {
  livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
  zorv_rt::Runtime rt(livekit::server_test::runtime_options());
  zorv_call::session::SessionOptions o;
  o.audio.use_devices = false;
  o.audio.stats = false;
  o.room.engine.session.factory = livekit::server_test::loopback_factory();
  auto session = zorv_call::session::CallSession::start_engine(std::move(o)).session;
  auto joined = rt.block_on(session->connect("r", url, token, false));
  if (!joined) {
    std::cerr << "the sharer could not join: " << joined.error() << "\n";
    return 1;
  }
  zorv_call::session::ShareSettings s;
  s.target = {zorv_call::session::ShareTarget::Kind::Window, window};
  s.bitrate = 6'000'000;
  s.frame_rate = 30;
  s.height = kHeight;
  s.codec = livekit::room::VideoCodec::H264;
  auto shared = rt.block_on(session->set_screen_share("r", true, s));
  if (!shared) {
    std::cerr << "the sharer could not share: " << shared.error() << "\n";
    return 1;
  }
  std::printf("sharing\n");
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  rt.block_on(session->leave("r"));
  return 0;
}

// The sharing process as the parent sees it.
class Sharer {
 public:
  Sharer(const std::string& url, uint64_t window) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string token = MediaServer::token("r", "alice"), id = std::to_string(window);
    std::vector<std::string> args{"/proc/self/exe", "--sharer", url, token, id};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("ZORV_ENCODER", "software", 1);
    const int spawned = posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) throw std::runtime_error("the sharer did not start");
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    char line[64] = {};
    if (!std::fgets(line, sizeof line, out_) || std::string(line) != "sharing\n")
      throw std::runtime_error("the sharer did not share");
  }
  ~Sharer() {
    close(stdin_);
    fclose(out_);
    waitpid(pid_, nullptr, 0);
  }
  // The process's processor time so far, in seconds.
  double cpu_seconds() const { return bench_support::cpu_seconds("/proc/" + std::to_string(pid_) + "/stat"); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

void BM_WindowShareToBob(benchmark::State& state) {
  livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
  MediaServer server;
  zorv_rt::Runtime rt(livekit::server_test::runtime_options());
  livekit::room::RoomOptions o;
  o.engine.session.factory = livekit::server_test::loopback_factory();
  auto bob = rt.block_on(Room::connect(server.url(), MediaServer::token("r", "bob"), std::move(o)));
  if (!bob) {
    state.SkipWithError(bob.error().to_string().c_str());
    return;
  }
  CountingWindow window;
  std::this_thread::sleep_for(300ms);  // mapped and placed by the window manager
  std::optional<Sharer> sharer;
  try {
    sharer.emplace(server.url(), window.id());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto screen = livekit::server_test::pick_event(rt, bob->events, 20s, [](RoomEvent& e) -> std::optional<RemoteTrackPublication> {
    auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
    if (s && s->publication.source() == TrackSource::ScreenShare) return s->publication;
    return std::nullopt;
  });
  auto track = screen ? screen->track() : std::nullopt;
  if (!track) {
    state.SkipWithError("bob got no screen");
    return;
  }
  CounterReader reader(window);
  auto* video = static_cast<webrtc::VideoTrackInterface*>(track->inner()->rtc_track->rtc_track());
  video->AddOrUpdateSink(&reader, rtc::VideoSinkWants());
  // The sender's bandwidth estimate climbs to the share's rate first.
  std::this_thread::sleep_for(5s);
  for (auto _ : state) {
    reader.measure(true);
    const double cpu_before = sharer->cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(10s);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = sharer->cpu_seconds() - cpu_before;
    reader.measure(false);
    state.SetIterationTime(wall);
    auto ms = reader.latencies();
    if (ms.empty()) {
      state.SkipWithError("bob read no counter");
      break;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["counters_read"] = static_cast<double>(ms.size());
    state.counters["bob_width"] = reader.width();
    state.counters["sharer_cpu_ms_per_s"] = cpu / wall * 1000;
  }
  video->RemoveSink(&reader);
  sharer.reset();
  (void)rt.block_on(bob->room->close());
}
BENCHMARK(BM_WindowShareToBob)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--sharer") return run_sharer(argv[2], argv[3], std::stoull(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

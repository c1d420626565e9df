// A watch whose reader stops: 1280 x 720 frames arrive at 30 a second for ten seconds into a
// frame stream that nobody reads, then the reader takes what waits. Counters: the growth of
// the resident memory over the stall (MB), how many frames waited, and whether the one taken
// was the newest (1) or an older one (0).
#include <benchmark/benchmark.h>

#include <rtc_base/time_utils.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_track_source.h"
#include "pictures/video_frame_stream.h"

namespace {

using namespace std::chrono_literals;
using zorv_call::VideoFrameStream;

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_StalledWatch(benchmark::State& state) {
  const int seconds = int(state.range(0));
  livekit_ffi::PeerConnectionFactoryOptions options;
  options.loopback_only = true;
  auto factory = livekit_ffi::create_peer_connection_factory(options);
  auto source = livekit_ffi::new_video_track_source({1280, 720}, false);
  auto track = std::static_pointer_cast<livekit_ffi::VideoTrack>(factory->create_video_track("camera", source));
  for (auto _ : state) {
    auto stream = VideoFrameStream::attach(track);
    const double before = resident_mb();
    const int frames = seconds * 30;
    auto next_at = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      // A buffer of its own each time, as a decoder hands them over.
      auto buffer = livekit_ffi::new_i420_buffer_unfilled(1280, 720, 1280, 640, 640);
      std::fill_n(buffer->mutable_data_y(), 1280 * 720, uint8_t(i + 1 == frames ? 255 : i % 200));
      auto builder = livekit_ffi::new_video_frame_builder();
      builder->set_video_frame_buffer(*buffer);
      builder->set_timestamp_us(rtc::TimeMicros());
      source->on_captured_frame(*builder->build(), {});
      next_at += 33ms;
      std::this_thread::sleep_until(next_at);
    }
    state.counters["rss_growth_mb"] = resident_mb() - before;
    // The first frame the reader takes, then what waited behind it.
    int waiting = 0;
    bool newest = false;
    if (auto first = stream.frames().poll_take(); first && *first) {
      waiting = 1;
      newest = (**first)->video_frame_buffer()->to_i420()->data_y()[0] == 255;
      while (auto more = stream.frames().poll_take()) {
        if (!*more) break;
        ++waiting;
      }
    }
    state.counters["frames_waiting"] = waiting;
    state.counters["newest_taken"] = newest ? 1 : 0;
  }
}
BENCHMARK(BM_StalledWatch)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

// Data-track frames from one Room to another through the test media server over loopback:
// each frame is pushed once the previous one has arrived, so the rate is what a publisher
// gets with every frame delivered (frames per second and the median push-to-arrival time).
// Run it inside the loopback namespace: webrtc-bridge/tests/loopback-netns <this program>.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../support/two_rooms.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace {

using namespace livekit;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace dt = livekit::data_track;

struct TwoRooms : bench_support::TwoRooms {
  static asio::awaitable<std::optional<dt::RemoteDataTrack>> published(
      zorv_rt::mpsc::UnboundedReceiver<room::RoomEvent>& events) {
    auto deadline = zorv_rt::sleep_branch(20s);
    for (;;) {
      auto ready = co_await zorv_rt::select(events, deadline);
      if (ready.index() == 1 || !std::get<0>(ready)) co_return std::nullopt;
      if (auto* p = std::get_if<room::RoomEvent::DataTrackPublished>(&std::get<0>(ready)->event)) co_return p->track;
    }
  }

  static asio::awaitable<std::optional<dt::DataTrackFrame>> next(dt::DataTrackSubscription& sub) {
    auto deadline = zorv_rt::sleep_branch(2s);
    auto ready = co_await zorv_rt::select(sub.frames(), deadline);
    if (ready.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(ready));
  }
};

void FramesAliceToBob(benchmark::State& state) {
  TwoRooms rooms;
  if (!rooms.alice || !rooms.bob) {
    state.SkipWithError("could not join");
    return;
  }
  auto local = rooms.rt.block_on(rooms.alice->room->publish_data_track(dt::DataTrackOptions{"bench", {}, {}}));
  auto remote = rooms.rt.block_on(TwoRooms::published(rooms.bob->events));
  if (!local || !remote) {
    state.SkipWithError("could not publish");
    return;
  }
  auto sub = rooms.rt.block_on(remote->subscribe());
  if (!sub) {
    state.SkipWithError("could not subscribe");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const int frames = 2000;
  std::vector<double> micros;
  int lost = 0;
  double seconds = 0;
  for (auto _ : state) {
    micros.clear();
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!local->try_push(dt::DataTrackFrame{std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i)), std::nullopt})) {
        state.SkipWithError("push refused");
        return;
      }
      auto f = rooms.rt.block_on(TwoRooms::next(*sub));
      if (!f) {
        ++lost;  // the lossy channel dropped it: counted, and the next frame goes
        continue;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  if (micros.empty()) {
    state.SkipWithError("nothing arrived");
    return;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["frames_per_s"] = static_cast<double>(micros.size()) / seconds;
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["lost"] = lost;
  state.SetBytesProcessed(static_cast<int64_t>(micros.size() * size));
}
BENCHMARK(FramesAliceToBob)->Arg(1024)->Arg(64 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


// One participant update from the server that names N participants the room has not seen
// (2,500, 10,000 and 20,000): the time the room takes to apply it. Each participant is found
// by sid as its record is applied; a scan per record made this quadratic.
// Run it inside the loopback namespace: webrtc-bridge/tests/loopback-netns <this program>.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "../support/two_rooms.h"

namespace {

using namespace livekit;
namespace lp = livekit_protocol;

std::vector<lp::ParticipantInfo> newcomers(std::size_t count, std::size_t round) {
  std::vector<lp::ParticipantInfo> records(count);
  for (std::size_t i = 0; i < count; ++i) {
    records[i].sid = fmt::format("PA_bench{}x{}", round, i);
    records[i].identity = fmt::format("guest-{}-{}", round, i);
    records[i].state = lp::ParticipantInfo::State::Active;
  }
  return records;
}

void ParticipantUpdateOfNewcomers(benchmark::State& state) {
  bench_support::TwoRooms rooms;
  if (!rooms.alice) {
    state.SkipWithError("could not join");
    return;
  }
  const auto count = static_cast<std::size_t>(state.range(0));
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rtc_engine::EngineEvent event{rtc_engine::EngineEvent::ParticipantUpdate{newcomers(count, round++)}};
    state.ResumeTiming();
    rooms.alice->room->handle_engine_event_for_test(std::move(event));
  }
  state.counters["participants"] = static_cast<double>(rooms.alice->room->remote_participants().size());
}

BENCHMARK(ParticipantUpdateOfNewcomers)->Arg(2'500)->Arg(10'000)->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The call as the page starts it: from the page's call_connect (through the program's page
// bridge) until bob, a plain room in this process, has received the first packet of our
// microphone. Each call: call_connect, then call_set_microphone on, both invoked by the page;
// bob's receiver statistics are read every 2 ms until they count a packet. The program's sound
// devices are the stand-ins (they send silence, so bob's decoder output cannot tell our first
// sound from its own: the first packet is the end). The median of 20 calls, each in a room of
// its own. Run under src/tests/isolated-display (a display and a network namespace of its own).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../../src/tests/call_program_fixture.h"
#include "room/track/track_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// The program of the call tests, started and ended by hand instead of by a test.
class PageCall : public CallProgram {
 public:
  void TestBody() override {}
  bool open() {
    SetUp();
    return page_.has_value();
  }
  void close() { TearDown(); }

  Json call(const std::string& command, const Json& args) { return invoke(command, args); }
  std::string url() const { return server_.url(); }

  // Bob in the server's room `room`.
  std::optional<room::Room::Connected> bob_in(const std::string& room) {
    room::RoomOptions o;
    o.engine.session.factory = factory_;
    auto joined = rt_.block_on(room::Room::connect(server_.url(), MediaServer::token(room, "bob"), o));
    if (!joined) return std::nullopt;
    return std::move(*joined);
  }
  void leave(room::Room::Connected& bob) { (void)rt_.block_on(bob.room->close()); }

  // When bob has received the first packet of the track he is given; none within `limit`.
  std::optional<Clock::time_point> first_packet(room::Room::Connected& bob, std::chrono::seconds limit) {
    auto subscribed = pick_event(rt_, bob.events, limit, [](room::RoomEvent& e) -> std::optional<room::RoomEvent::TrackSubscribed> {
      if (auto* s = std::get_if<room::RoomEvent::TrackSubscribed>(&e.event)) return std::move(*s);
      return std::nullopt;
    });
    if (!subscribed) return std::nullopt;
    const room::track::RemoteTrack track = subscribed->track;
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
      auto stats = rt_.block_on(room::track::get_stats(track));
      if (!stats) continue;
      for (const auto& r : *stats)
        if (r.type == "inbound-rtp" && r.members.value("packetsReceived", 0) > 0) return Clock::now();
    }
    return std::nullopt;
  }
};

void BM_PageConnectToBobsFirstPacket(benchmark::State& state) {
  PageCall program;
  if (!program.open()) return state.SkipWithError("the program's page did not come");
  std::vector<double> times;
  int n = 0;
  for (auto _ : state) {
    const std::string server_room = "r" + std::to_string(n);
    const std::string name = "w1/call" + std::to_string(n++);
    auto bob = program.bob_in(server_room);
    if (!bob) return state.SkipWithError("bob could not join");
    const auto start = Clock::now();
    auto joined = program.call("call_connect", {{"room", name},
                                                {"url", program.url()},
                                                {"token", MediaServer::token(server_room, "alice")},
                                                {"encrypted", false}});
    if (joined != Json{{"ok", "alice"}}) return state.SkipWithError(joined.dump().c_str());
    auto on = program.call("call_set_microphone",
                           {{"room", name}, {"enabled", true}, {"noiseSuppression", false}, {"autoGainControl", false}});
    if (on != Json{{"ok", nullptr}}) return state.SkipWithError(on.dump().c_str());
    auto heard = program.first_packet(*bob, 20s);
    if (!heard) return state.SkipWithError("bob received nothing");
    const double ms = std::chrono::duration<double, std::milli>(*heard - start).count();
    times.push_back(ms);
    state.SetIterationTime(ms / 1000);
    (void)program.call("call_disconnect", {{"room", name}});
    program.leave(*bob);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
  program.close();
}
BENCHMARK(BM_PageConnectToBobsFirstPacket)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

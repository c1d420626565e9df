// The call session on loopback against the test media server, with the null sound devices:
//   BM_ConnectToFirstSoundPlayed: from the session's connect until the speakers took the first
//     sample of a peer already talking in the room from its player into the mix (median of 20
//     connects). The mix itself runs from the moment the speakers open, silence included, so
//     only a sample from a player says that the peer is heard.
//   BM_AudioThreadsWithEightSpeakers: processor time per second of the audio threads
//     ("zorv-audio" and the null speakers' render thread) while eight peers talk, and the
//     samples the mixer dropped meanwhile, per minute: those it skipped to bring a long queue
//     back down and those it cut off a queue over its limit. Run it once on a quiet machine and
//     once beside a build that takes every core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/proc_cpu.h"
#include "participants/mini_room.h"
#include "rtc_engine/server_test.h"
#include "session/call_session.h"

namespace {

using namespace std::chrono_literals;
using livekit::room::Room;
using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;
using livekit_test::MediaServer;
using Media = livekit::room::participant::test::Media;
using zorv_call::session::CallSession;

struct Call {
  MediaServer server;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory = livekit::server_test::loopback_factory();
  std::shared_ptr<CallSession> session;
  std::vector<std::unique_ptr<Media>> media;
  std::vector<Room::Connected> peers;
  zorv_rt::Runtime rt{livekit::server_test::runtime_options()};

  Call() {
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
    zorv_call::session::SessionOptions o;
    o.audio.use_devices = false;
    o.audio.stats = false;
    o.room.engine.session.factory = factory;
    session = CallSession::start_engine(std::move(o), nullptr).session;
  }
  ~Call() {
    for (auto& p : peers) (void)rt.block_on(p.room->close());
  }

  // A peer that talks (a 440 Hz tone) in room "a".
  void add_talker(const std::string& identity) {
    livekit::room::RoomOptions o;
    o.engine.session.factory = factory;
    auto c = rt.block_on(Room::connect(server.url(), MediaServer::token("a", identity), std::move(o)));
    if (!c) throw std::runtime_error(c.error().to_string());
    media.push_back(std::make_unique<Media>(factory, 64, 64));
    livekit::room::TrackPublishOptions mic;
    mic.source = TrackSource::Microphone;
    auto p = rt.block_on(c->room->local_participant().publish_track(LocalTrack(media.back()->mic), mic));
    if (!p) throw std::runtime_error(p.error().to_string());
    peers.push_back(std::move(*c));
  }

  void connect() {
    auto joined = rt.block_on(session->connect("a", server.url(), MediaServer::token("a", "me"), false));
    if (!joined) throw std::runtime_error(joined.error());
  }

  // Samples the speakers have taken from the remote players so far.
  uint64_t heard() {
    auto& shared = session->audio()->shared();
    std::lock_guard lock(shared->mu);
    return shared->state.played_from_players;
  }
};

// Processor time (user and system) of this process's threads whose name starts with one of
// `names`, in seconds.
double thread_cpu_seconds(const std::vector<std::string>& names) {
  double seconds = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (auto* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (std::none_of(names.begin(), names.end(), [&](auto& n) { return name.starts_with(n); })) continue;
    seconds += bench_support::cpu_seconds(base + "/stat");
  }
  closedir(dir);
  return seconds;
}

void BM_ConnectToFirstSoundPlayed(benchmark::State& state) {
  Call call;
  call.add_talker("p");
  std::vector<double> ms;
  for (auto _ : state) {
    const uint64_t before = call.heard();
    const auto start = std::chrono::steady_clock::now();
    call.connect();
    while (call.heard() == before) std::this_thread::sleep_for(200us);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
    call.rt.block_on(call.session->leave("a"));
    // The server lets "me" go before the same identity comes again.
    while (call.server.participant("a", "me")) std::this_thread::sleep_for(10ms);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_ConnectToFirstSoundPlayed)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AudioThreadsWithEightSpeakers(benchmark::State& state) {
  Call call;
  for (int i = 0; i < 8; ++i) call.add_talker("p" + std::to_string(i));
  call.connect();
  auto players = [&] {
    auto& shared = call.session->audio()->shared();
    std::lock_guard lock(shared->mu);
    return shared->state.players.size();
  };
  while (players() < 8) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  const std::vector<std::string> audio_threads{"zorv-audio", "zorv-null-speak"};
  auto dropped = [&] {
    auto& shared = call.session->audio()->shared();
    std::lock_guard lock(shared->mu);
    return std::pair{shared->state.caught_up, shared->state.cut};
  };
  for (auto _ : state) {
    const double cpu_before = thread_cpu_seconds(audio_threads);
    const auto [caught_up_before, cut_before] = dropped();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = thread_cpu_seconds(audio_threads) - cpu_before;
    const auto [caught_up, cut] = dropped();
    state.SetIterationTime(wall);
    state.counters["audio_cpu_ms_per_s"] = cpu / wall * 1000;
    state.counters["caught_up_per_min"] = static_cast<double>(caught_up - caught_up_before) / wall * 60;
    state.counters["cut_per_min"] = static_cast<double>(cut - cut_before) / wall * 60;
  }
  call.rt.block_on(call.session->leave("a"));
}
BENCHMARK(BM_AudioThreadsWithEightSpeakers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

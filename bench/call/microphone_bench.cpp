// Our microphone as bob hears it, on loopback against the test media server. The microphone is
// the scriptable device layer, fed a tone in real time by the benchmark (device latency left out):
//   BM_ConnectToBobHearingUs: from the session's connect until bob's sink gets the first loud
//     sample of our microphone (connect, microphone on, publish, subscribe, first packets);
//     the median of 20 calls.
//   BM_MouthToEar: from a tone's start in the microphone's data callback until bob's sink gets
//     its first loud sample (pump, processing, encoder, server, jitter buffer); median of 20.
// Run inside the loopback namespace (webrtc-bridge/tests/loopback-netns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/media_stream.h"
#include "rtc_engine/server_test.h"
#include "room/room.h"
#include "session/call_session.h"
#include "zorv_platform/audio/fake_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using livekit::room::Room;
using livekit_test::MediaServer;
using zorv_call::session::CallSession;
using zorv_platform::audio::Direction;
using zorv_platform::audio::FakeHost;
using zorv_platform::audio::SampleFormat;
using zorv_platform::audio::StreamConfig;

// Bob's ear: the time of the first loud sample since it was last reset.
class Ear final : public webrtc_bridge::audio_track::ffi::AudioSink {
 public:
  void on_data(std::span<const int16_t> data, int32_t, uint32_t, uint32_t) override {
    if (heard_.load()) return;
    if (std::ranges::any_of(data, [](int16_t x) { return std::abs(x) > 3000; })) {
      std::lock_guard lock(mu_);
      at_ = Clock::now();
      heard_ = true;
    }
  }
  void reset() { heard_ = false; }
  std::optional<Clock::time_point> heard_within(std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(1ms))
      if (heard_.load()) {
        std::lock_guard lock(mu_);
        return at_;
      }
    return std::nullopt;
  }

 private:
  std::atomic<bool> heard_{false};
  std::mutex mu_;
  Clock::time_point at_;
};

// The microphone's capture callback, driven every 10 ms: silence, or a loud tone when asked for
// (200 ms of it) or all the time.
class Mouth {
 public:
  explicit Mouth(std::shared_ptr<FakeHost> host)
      : thread_([this, host] {
          auto next = Clock::now();
          for (size_t n = 0; !stop_; ++n) {
            next += 10ms;
            std::this_thread::sleep_until(next);
            auto stream = host->last_stream(Direction::input);
            if (!stream || stream->closed || !stream->playing) continue;
            std::vector<int16_t> block(480, 0);
            if (speak_.exchange(false)) {
              std::lock_guard lock(mu_);
              spoke_at_ = Clock::now();
              loud_ = 20;
            }
            if (loud_ > 0 || always_) {
              if (loud_ > 0) --loud_;
              for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<int16_t>(0.6 * 32767 * std::sin(2 * std::numbers::pi * 440 * (n * 480 + i) / 48000.0));
            }
            FakeHost::push(*stream, std::span<const int16_t>(block));
          }
        }) {}
  ~Mouth() {
    stop_ = true;
    thread_.join();
  }
  // Starts 200 ms of tone at the next block; when it began.
  Clock::time_point speak() {
    speak_ = true;
    while (speak_.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu_);
    return spoke_at_;
  }
  void keep_talking(bool on) { always_ = on; }

 private:
  std::atomic<bool> stop_{false}, speak_{false}, always_{false};
  int loud_ = 0;
  std::mutex mu_;
  Clock::time_point spoke_at_;
  std::thread thread_;
};

struct Call {
  MediaServer server;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory = livekit::server_test::loopback_factory();
  zorv_rt::Runtime rt{livekit::server_test::runtime_options()};
  std::shared_ptr<FakeHost> host = [] {
    auto h = std::make_shared<FakeHost>();
    h->set_devices({{"mic", "Bench microphone", StreamConfig{48000, 1, SampleFormat::I16}, std::nullopt},
                    {"spk", "Bench speakers", std::nullopt, StreamConfig{48000, 2, SampleFormat::F32}}});
    h->set_default(Direction::input, "mic");
    h->set_default(Direction::output, "spk");
    return h;
  }();
  std::shared_ptr<CallSession> session;
  std::optional<zorv_rt::mpsc::UnboundedReceiver<zorv_call::session::CallEvent>> events;

  Call() {
    zorv_call::session::SessionOptions o;
    o.audio.host = host;
    o.audio.use_devices = true;
    o.audio.stats = false;
    o.room.engine.session.factory = factory;
    auto started = CallSession::start_engine(std::move(o));
    session = started.session;
    events.emplace(std::move(started.events));
  }
  ~Call() { session.reset(); }

  // Bob in `room`, with an ear on the first track he is given.
  struct Bob {
    Room::Connected room;
    std::shared_ptr<Ear> ear = std::make_shared<Ear>();
    std::shared_ptr<livekit_ffi::NativeAudioSink> sink;
    std::shared_ptr<livekit_ffi::AudioTrack> track;
  };
  std::unique_ptr<Bob> bob_in(const std::string& room) {
    livekit::room::RoomOptions o;
    o.engine.session.factory = factory;
    auto joined = rt.block_on(Room::connect(server.url(), MediaServer::token(room, "bob"), o));
    if (!joined) return nullptr;
    auto bob = std::make_unique<Bob>(Bob{std::move(*joined)});
    return bob;
  }
  // Attaches bob's ear once he is subscribed to our microphone.
  bool listen(Bob& bob) {
    auto s = livekit::server_test::pick_event(
        rt, bob.room.events, 20s, [](livekit::room::RoomEvent& e) -> std::optional<livekit::room::RoomEvent::TrackSubscribed> {
          if (auto* t = std::get_if<livekit::room::RoomEvent::TrackSubscribed>(&e.event)) return std::move(*t);
          return std::nullopt;
        });
    if (!s) return false;
    auto* remote = std::get_if<livekit::room::track::RemoteAudioTrack>(&s->track.value());
    if (!remote) return false;
    bob.track = std::dynamic_pointer_cast<livekit_ffi::AudioTrack>(remote->rtc_track());
    bob.sink = livekit_ffi::new_native_audio_sink(
        std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(bob.ear), 48000, 1);
    bob.track->add_sink(bob.sink);
    return true;
  }
  void close(Bob& bob) {
    if (bob.track) bob.track->remove_sink(bob.sink);
    (void)rt.block_on(bob.room.room->close());
  }
  zorv_call::MicrophoneOptions plain() {
    zorv_call::MicrophoneOptions o;
    o.noise_suppression = false;
    o.auto_gain_control = false;
    return o;
  }
};

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ConnectToBobHearingUs(benchmark::State& state) {
  Call call;
  Mouth mouth(call.host);
  mouth.keep_talking(true);  // bob hears us as soon as everything is up
  std::vector<double> times;
  int n = 0;
  for (auto _ : state) {
    const std::string room = "r" + std::to_string(n++);
    const std::string name = "page/" + room;
    auto bob = call.bob_in(room);
    if (!bob) return state.SkipWithError("bob could not join");
    const auto start = Clock::now();
    auto joined = call.rt.block_on(call.session->connect(name, call.server.url(), MediaServer::token(room, "alice"), false));
    if (!joined) return state.SkipWithError(joined.error().c_str());
    auto on = call.rt.block_on(call.session->set_microphone(name, true, call.plain()));
    if (!on) return state.SkipWithError(on.error().c_str());
    if (!call.listen(*bob)) return state.SkipWithError("bob was given no track");
    auto heard = bob->ear->heard_within(10s);
    if (!heard) return state.SkipWithError("bob heard nothing");
    const double ms = std::chrono::duration<double, std::milli>(*heard - start).count();
    times.push_back(ms);
    state.SetIterationTime(ms / 1000);
    call.close(*bob);
    call.rt.block_on(call.session->leave(name));
  }
  state.counters["median_ms"] = median_ms(times);
}
BENCHMARK(BM_ConnectToBobHearingUs)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MouthToEar(benchmark::State& state) {
  Call call;
  Mouth mouth(call.host);
  auto bob = call.bob_in("r");
  if (!bob) return state.SkipWithError("bob could not join");
  if (!call.rt.block_on(call.session->connect("page/r", call.server.url(), MediaServer::token("r", "alice"), false)))
    return state.SkipWithError("no call");
  if (!call.rt.block_on(call.session->set_microphone("page/r", true, call.plain())))
    return state.SkipWithError("no microphone");
  if (!call.listen(*bob)) return state.SkipWithError("bob was given no track");
  std::this_thread::sleep_for(1s);
  std::vector<double> times;
  for (auto _ : state) {
    bob->ear->reset();
    const auto spoke = mouth.speak();
    auto heard = bob->ear->heard_within(5s);
    if (!heard) return state.SkipWithError("bob heard nothing");
    const double ms = std::chrono::duration<double, std::milli>(*heard - spoke).count();
    times.push_back(ms);
    state.SetIterationTime(ms / 1000);
    std::this_thread::sleep_for(500ms);  // silence between the words
  }
  state.counters["median_ms"] = median_ms(times);
  call.close(*bob);
  call.rt.block_on(call.session->leave("page/r"));
}
BENCHMARK(BM_MouthToEar)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Audio source to sink latency through a loopback call between two of our peer connections: a
// 10 ms burst is captured into silence on one side, and the time until the other side's sink
// (fed by the synthetic audio device's 10 ms pulls) hands on audio of that level is measured.
// Includes Opus encoding, the network and jitter buffers, decoding and the playout pull.
// Run it inside webrtc-bridge/tests/loopback-netns to keep the call off the machine's networks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "bridge_peer.h"
#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/media_stream.h"

namespace {

using namespace bridge_test;
using Clock = std::chrono::steady_clock;

struct BurstDetector : webrtc_bridge::audio_track::ffi::AudioSink {
  std::atomic<int64_t> heard_ns{0};  // steady clock of the first loud chunk since armed
  std::atomic<bool> armed{false};
  void on_data(std::span<const int16_t> data, int32_t, uint32_t, uint32_t) override {
    double sum = 0;
    for (auto v : data) sum += static_cast<double>(v) * v;
    const double rms = std::sqrt(sum / static_cast<double>(data.size()));
    if (armed && rms > 3000) {
      heard_ns = Clock::now().time_since_epoch().count();
      armed = false;
    }
  }
};

void AudioSourceToSinkLatency(benchmark::State& state) {
  Peer a, b;
  link_candidates(a, b);
  auto source = livekit_ffi::new_audio_track_source({}, 48000, 2, 0);
  auto track = a.factory->create_audio_track("microphone", source);
  if (!track || !a.pc->add_transceiver(track, {.direction = 0, .stream_ids = {"zorv"}})) {
    state.SkipWithError("no audio track");
    return;
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> burst_at_ns{0};
  std::atomic<bool> send_burst{false};
  std::thread feeder([&] {
    std::vector<int16_t> silence(960, 0), burst(960);
    for (int i = 0; i < 480; ++i)
      burst[2 * i] = burst[2 * i + 1] =
          static_cast<int16_t>(std::lround(20000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0)));
    auto next = Clock::now();
    while (!stop) {
      if (send_burst.exchange(false)) {
        burst_at_ns = Clock::now().time_since_epoch().count();
        source->capture_frame(burst, 48000, 2, 480, nullptr, nullptr);
      } else {
        source->capture_frame(silence, 48000, 2, 480, nullptr, nullptr);
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });

  auto detector = std::make_shared<BurstDetector>();
  std::shared_ptr<livekit_ffi::NativeAudioSink> sink;
  std::shared_ptr<livekit_ffi::AudioTrack> remote;
  if (negotiate(a, b) && b.events->rec.wait([&] { return !b.events->tracks.empty(); })) {
    remote = std::static_pointer_cast<livekit_ffi::AudioTrack>(
        b.events->rec.read([&] { return b.events->tracks[0]; })->receiver()->track());
    sink = livekit_ffi::new_native_audio_sink(
        std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(detector), 48000, 1);
    remote->add_sink(sink);
  }
  if (!sink) {
    stop = true;
    feeder.join();
    state.SkipWithError("no connection");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the jitter buffer settle

  for (auto _ : state) {
    detector->heard_ns = 0;
    detector->armed = true;
    send_burst = true;
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    while (detector->heard_ns == 0 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (detector->heard_ns == 0) {
      state.SkipWithError("burst not heard");
      break;
    }
    state.SetIterationTime(static_cast<double>(detector->heard_ns - burst_at_ns) / 1e9);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // back to silence
  }
  remote->remove_sink(sink);
  stop = true;
  feeder.join();
}
BENCHMARK(AudioSourceToSinkLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

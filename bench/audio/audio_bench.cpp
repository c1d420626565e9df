// The audio engine's sound-speed paths: mixing remote players into 48 kHz stereo speakers, and a
// microphone block's way to a finished 10 ms chunk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/microphone_path.h"
#include "audio/playout_path.h"

namespace zorv_call {
namespace {

// One iteration is 10 ms of sound: every player gets its 10 ms frame (as its feeder would hand
// it over) and the speakers' callback fills 480 stereo frames. The "core" counter is the share
// of one core this takes in real time, in percent.
void BM_MixPlayers(benchmark::State& state) {
  const auto players = static_cast<size_t>(state.range(0));
  SharedAudio shared;
  shared.state.set_rate(48000);
  std::vector<std::pair<std::string, uint64_t>> keys;
  std::vector<int16_t> frame(480);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000));
  for (size_t p = 0; p < players; ++p) {
    auto key = "room/participant-" + std::to_string(p) + "/TR_" + std::to_string(p);
    keys.emplace_back(key, add_player(shared, key, "participant-" + std::to_string(p), false));
    feed_frame(shared, key, keys.back().second, frame);
    feed_frame(shared, key, keys.back().second, frame);
  }
  PlayoutResampler r;
  std::vector<float> out(480 * 2);
  for (auto _ : state) {
    for (auto& [key, token] : keys) feed_frame(shared, key, token, frame);
    render_f32(r, shared, out, 2);
    benchmark::DoNotOptimize(out.data());
  }
  // Elapsed time over the sound made (iterations × 10 ms), in percent.
  state.counters["core_pct"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-4,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixPlayers)->Arg(2)->Arg(8)->Arg(32);

// A 10 ms block of a 44100 Hz stereo float microphone folded, resampled to 48000 and, when a
// chunk is whole, handed to the consumer and taken by it.
void BM_MicrophoneBlockToChunk(benchmark::State& state) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  MicrophoneResampler r(44100, 48000, tx);
  std::vector<float> block(441 * 2);
  for (size_t i = 0; i < 441; ++i)
    block[2 * i] = block[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * i / 44100.0));
  size_t chunks = 0;
  for (auto _ : state) {
    fold_f32(r, block, 2);
    while (auto c = rx.try_recv()) {
      benchmark::DoNotOptimize(c->data());
      ++chunks;
    }
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_MicrophoneBlockToChunk);

}  // namespace
}  // namespace zorv_call

#pragma once
// The far side of a call in sound tests: an ear on a remote audio track and a voice fed in real
// time into a native audio source, with the measures the tests compare.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "../audio/tone.h"
#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/audio_track_source.h"

namespace zorv_call::testing {

inline double decibels(double ratio) { return 20 * std::log10(ratio); }

// The root mean square with full scale 32767.
inline double rms(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t x : s) sum += (x / 32767.0) * (x / 32767.0);
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The root mean square of the strongest 50 ms window: the level a steady sound plays at. A dropout
// on a starved machine (a late packet concealed, an underrun) only lowers the windows it falls in,
// at times most of them, which a median would follow down.
inline double played_rms(std::span<const int16_t> s, uint32_t rate = 48000) {
  const size_t window = rate / 20;
  if (s.size() < window) return rms(s);
  double best = 0;
  for (size_t i = 0; i + window <= s.size(); i += window) best = std::max(best, rms(s.subspan(i, window)));
  return best;
}

// What arrives of one remote audio track. on_data runs on the library's audio thread.
class Listener final : public webrtc_bridge::audio_track::ffi::AudioSink {
 public:
  void on_data(std::span<const int16_t> data, int32_t, uint32_t, uint32_t) override {
    std::lock_guard lock(mu_);
    samples_.insert(samples_.end(), data.begin(), data.end());
  }
  // What arrives within the next `d` (blocks for `d`).
  std::vector<int16_t> record(std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mu_);
      samples_.clear();
    }
    std::this_thread::sleep_for(d);
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  std::vector<int16_t> samples_;
};

// The first window that `record` gives in which `holds` is true, or the last one once `limit` has
// passed. Sound takes longer than usual to get through a machine that is busy with other tests, so
// a test waits for what it expects rather than for a fixed time.
template <class Record, class Holds>
std::vector<int16_t> first_window(Record record, Holds holds, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto window = record();
    if (holds(window) || std::chrono::steady_clock::now() >= end) return window;
  }
}

// A tone of `freq` within `db` decibels of `amplitude`.
inline auto tone_near(double freq, double amplitude, double db = 3.0) {
  return [=](std::span<const int16_t> s) { return std::abs(decibels(amplitude_at(s, freq, 48000) / amplitude)) <= db; };
}
// Next to nothing of a tone of `freq`.
inline auto no_tone(double freq, double below = 0.01) {
  return [=](std::span<const int16_t> s) { return amplitude_at(s, freq, 48000) < below; };
}

// A tone fed every 10 ms into `source` (48 kHz mono) on a thread of its own, until it goes.
class Voice {
 public:
  Voice(std::shared_ptr<livekit_ffi::AudioTrackSource> source, double freq, double amplitude)
      : thread_([this, source, freq, amplitude] {
          auto next = std::chrono::steady_clock::now();
          for (size_t n = 0; !stop_; ++n) {
            auto chunk = tone(freq, amplitude, 48000, 480, n * 480);
            source->capture_frame(chunk, 48000, 1, 480, nullptr, nullptr);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Voice() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorv_call::testing

/*
 * Turns the playback counters of SharedAudio into a log line, once per period, on a detached
 * thread. take_audio_stats_line() copies and resets the counters under the shared lock and formats
 * afterwards. The thread and its handle share a small State through which the handle's destructor
 * tells the thread to stop.
 */
#include "audio/audio_stats.h"

#include <pthread.h>

#include <condition_variable>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "zorv_rt/log.h"

namespace zorv_call {

std::optional<std::string> take_audio_stats_line(SharedAudio& shared, uint32_t playout_rate) {
  std::vector<uint64_t> lengths;
  // Local copy of the counters, so that formatting does not hold the lock the sound callbacks
  // need.
  SharedAudioState c;
  {
    std::lock_guard lock(shared.mu);
    auto& s = shared.state;
    for (auto& [key, p] : s.players) lengths.push_back(p.samples.size());
    c.caught_up = std::exchange(s.caught_up, 0);
    c.ran_out = std::exchange(s.ran_out, 0);
    c.cut = std::exchange(s.cut, 0);
    c.cleaner_missed = std::exchange(s.cleaner_missed, 0);
    c.most_queued = std::exchange(s.most_queued, 0);
    c.most_wanted = std::exchange(s.most_wanted, 0);
    c.came_in = std::exchange(s.came_in, 0);
    // played is a running total and is not zeroed; only the part since the last report counts.
    // With 960000 played and 480000 reported, the line uses 480000 and played_reported becomes
    // 960000.
    c.played = s.played - std::exchange(s.played_reported, s.played);
  }
  if (lengths.empty() && c.caught_up == 0 && c.cut == 0) return std::nullopt;
  // Both fallbacks to 1 guard the divisions below against a rate of zero and an empty player list.
  uint64_t rate = playout_rate == 0 ? 1 : playout_rate;
  uint64_t n = lengths.empty() ? 1 : lengths.size();
  // From samples to milliseconds: 960 samples at 48000 a second are 20 ms.
  for (auto& l : lengths) l = l * 1000 / rate;
  return fmt::format(
      "speakers (10 s): waiting [{}] ms, most {} ms, taken {} ms at once, came in {} and played {} samples a second a "
      "track, caught up {} samples, ran out {} times, cut {} samples, cleaner missed {} hundredths",
      fmt::join(lengths, ", "), c.most_queued * 1000 / rate, c.most_wanted * 1000 / rate, c.came_in / 10 / n,
      c.played / 10, c.caught_up, c.ran_out, c.cut, c.cleaner_missed);
}

struct AudioStatsThread::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

std::unique_ptr<AudioStatsThread> AudioStatsThread::start(std::shared_ptr<SharedAudio> shared,
                                                          std::shared_ptr<std::atomic<uint32_t>> playout_rate,
                                                          std::chrono::milliseconds period) {
  auto st = std::make_shared<State>();
  try {
    std::thread([st, shared, playout_rate, period] {
      pthread_setname_np(pthread_self(), "zorv-audio-stat");  // "zorv-audio-stats", cut to the 15 characters a thread name holds
      auto log = zorv_rt::logger("zorv_video_stats");
      for (;;) {
        {
          std::unique_lock lock(st->mu);
          // True means stop was set, and the thread leaves without a last line; false means a full
          // period has passed.
          if (st->cv.wait_for(lock, period, [&] { return st->stop; })) return;
        }
        // Taken whether or not the logger is enabled, so the counters start afresh each period.
        auto line = take_audio_stats_line(*shared, playout_rate->load());
        if (line && log->should_log(spdlog::level::info)) log->info("{}", *line);
      }
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<AudioStatsThread>(new AudioStatsThread(std::move(st)));
}

// Wakes the thread but does not wait for it; the thread's own shared pointers keep the state and
// the audio data alive until it leaves.
AudioStatsThread::~AudioStatsThread() {
  std::lock_guard lock(st_->mu);
  st_->stop = true;
  st_->cv.notify_all();
}

}  // namespace zorv_call

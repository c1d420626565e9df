// The audio statistics line and its thread.
#include <gtest/gtest.h>

#include <regex>

#include "audio/audio_engine.h"
#include "audio/audio_stats.h"
#include "audio/playout_path.h"
#include "zorv_test/eventually.h"
#include "zorv_test/log_lines.h"
#include "zorv_rt/log.h"

namespace zorv_call {
namespace {

using namespace std::chrono_literals;

// At 48000 the 480 and 960 queued samples are 10 and 20 ms. The 1440 samples that came in, over 10
// s and 2 tracks, make 72 a second a track, and 480000 played over 10 s make 48000.
TEST(AudioStats, TheLineSaysWhatHappenedAndZeroesTheCounters) {
  SharedAudio shared;
  shared.state.set_rate(48000);
  auto a = add_player(shared, "r/a/1", "a", false);
  auto b = add_player(shared, "r/b/2", "b", false);
  feed_frame(shared, "r/a/1", a, std::vector<int16_t>(480, 1));
  feed_frame(shared, "r/b/2", b, std::vector<int16_t>(960, 1));
  {
    // The scope lets the lock go before take_audio_stats_line runs on the same state.
    std::lock_guard lock(shared.mu);
    auto& s = shared.state;
    s.caught_up = 7;
    s.ran_out = 3;
    s.cleaner_missed = 2;
    s.most_wanted = 960;
    s.played = 480000;
  }
  auto line = take_audio_stats_line(shared, 48000);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "speakers (10 s): waiting [10, 20] ms, most 20 ms, taken 20 ms at once, came in 72 and played 48000 samples "
            "a second a track, caught up 7 samples, ran out 3 times, cut 0 samples, cleaner missed 2 hundredths");
  std::lock_guard lock(shared.mu);
  auto& s = shared.state;
  // The counters are unsigned, so a sum of 0 stands for each of them being 0.
  EXPECT_EQ(s.caught_up + s.ran_out + s.cut + s.cleaner_missed + s.most_queued + s.most_wanted + s.came_in, 0u);
  // The mix's clock runs on; the next line counts from here.
  EXPECT_EQ(s.played, 480000u);
  EXPECT_EQ(s.played_reported, 480000u);
}

// With no players, played samples, run-outs and a queue peak are not worth a line, yet they are
// cleared so that they do not show up in a later one.
TEST(AudioStats, NothingToSayWritesNothingButStillZeroes) {
  SharedAudio shared;
  {
    std::lock_guard lock(shared.mu);
    shared.state.played = 480000;
    shared.state.ran_out = 4;
    shared.state.most_queued = 100;
  }
  EXPECT_FALSE(take_audio_stats_line(shared, 48000));
  EXPECT_EQ(shared.state.played_reported, 480000u);
  EXPECT_EQ(shared.state.ran_out, 0u);
  EXPECT_EQ(shared.state.most_queued, 0u);
  // A rate of 0 counts as 1; a cut alone is worth a line.
  shared.state.cut = 5;
  auto line = take_audio_stats_line(shared, 0);
  ASSERT_TRUE(line);
  // No player was added, so the list of waiting times is empty.
  EXPECT_NE(line->find("waiting [] ms"), std::string::npos);
  EXPECT_NE(line->find("cut 5 samples"), std::string::npos);
}

TEST(AudioStats, TheEngineWritesLinesToTheStatisticsTarget) {
  zorv_test::LogLines log({"zorv_video_stats"}, spdlog::level::info);
  AudioEngineOptions o;
  o.use_devices = false;
  o.stats = true;
  // The short period only makes the line come sooner; its text still says 10 s.
  o.stats_period = 50ms;
  auto engine = *AudioEngine::start(std::move(o));
  engine->start_speakers();
  engine->add_player("r/a/1", "a", false);
  ASSERT_TRUE(zorv_test::eventually([&] { return log.has("speakers (10 s): waiting ["); }));
  // The counts depend on timing, so only the form of the line is checked.
  std::regex line(
      R"(^speakers \(10 s\): waiting \[\d+\] ms, most \d+ ms, taken \d+ ms at once, )"
      R"(came in \d+ and played \d+ samples a second a track, caught up \d+ samples, ran out \d+ times, cut \d+ )"
      R"(samples, cleaner missed \d+ hundredths)");
  const auto first = log.lines().front();
  EXPECT_EQ(first.level, spdlog::level::info);
  EXPECT_TRUE(std::regex_search(first.text, line)) << first.text;
  engine.reset();
}

}  // namespace
}  // namespace zorv_call

// The line guard's judgement: from each second's loss and round trip to the video level, and
// from the level to what each remote video should be.
#include <gtest/gtest.h>

#include "line_guard/line_level.h"

namespace zorv_call::line_guard {
namespace {

// One second of the line as the guard measures it, cumulated by Line.
struct Second {
  uint64_t lost = 0;
  uint64_t received = 100;
  double round_trip_ms = 10;
};
const Second kFine{};
const Second kCongested{0, 100, 810};  // 800 ms above the baseline
const Second kSilent{0, 0, 10};        // no new packet

// Feeds seconds to a guard with running totals.
struct Line {
  LineLevel guard;
  uint64_t lost = 0;
  uint64_t received = 0;
  TickOutcome last;

  void run(const Second& s, int times, const std::vector<VideoView>& videos) {
    for (int i = 0; i < times; ++i) {
      lost += s.lost;
      received += s.received;
      last = guard.tick(Measurement{lost, received, s.round_trip_ms}, videos);
      if (last.counted) guard.apply(videos);
    }
  }
};

const VideoView kCamera{"TR_cam", "p", false, true};
const VideoView kPlainCamera{"TR_plain", "q", false, false};
const VideoView kScreen{"TR_screen", "p", true, true};

TEST(LineLevel, MovesThroughTheLevelsThatChangeSomethingForTheVideoPresent) {
  struct Case {
    const char* name;
    std::vector<VideoView> videos;
    std::vector<std::tuple<Second, int, int>> seconds;  // (second, how many, level after them)
  } cases[] = {
      {"simulcasted cameras go 0 -> 1 -> 4 and back 4 -> 3 -> 0",
       {kCamera},
       {{kFine, 2, 0}, {kCongested, 2, 1}, {kCongested, 3, 1}, {kCongested, 2, 4},
        {kFine, 3, 4}, {kFine, 14, 4}, {kFine, 1, 3}, {kFine, 3, 3}, {kFine, 15, 0}}},
      {"cameras without layers go from 0 straight to 4", {kPlainCamera}, {{kFine, 2, 0}, {kCongested, 2, 4}}},
      {"no video at all goes from 0 straight to 4", {}, {{kFine, 2, 0}, {kCongested, 2, 4}}},
      {"a screen and a camera pass every level",
       {kCamera, kScreen},
       {{kFine, 2, 0}, {kCongested, 2, 1}, {kCongested, 5, 2}, {kCongested, 5, 3}, {kCongested, 5, 4}}},
      {"one congested second between fine ones is no congestion",
       {kCamera},
       {{kFine, 2, 0}, {kCongested, 1, 0}, {kFine, 1, 0}, {kCongested, 1, 0}, {kFine, 1, 0}}},
      {"a second without packets leaves the next eight unjudged",
       {kCamera},
       {{kFine, 2, 0}, {kCongested, 1, 0}, {kSilent, 1, 0}, {kCongested, 8, 0}, {kCongested, 2, 1}}},
      {"a line where nothing arrives is never judged", {kCamera}, {{Second{0, 0, 900}, 10, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    int segment = 0;
    for (const auto& [second, times, level] : c.seconds) {
      line.run(second, times, c.videos);
      EXPECT_EQ(line.guard.level(), level) << "after segment " << segment;
      ++segment;
    }
  }
}

TEST(LineLevel, JudgesLossOnlyWithARiseAndALongRiseAlone) {
  struct Case {
    const char* name;
    Second second;
    int level;
  } cases[] = {
      {"750 ms longer without loss", {0, 100, 850}, 1},
      {"300 ms over 100 ms with 1 % loss", {1, 99, 400}, 0},
      {"300 ms over 100 ms with 3 % loss", {3, 97, 400}, 1},
      {"60 ms over 100 ms with 10 % loss", {10, 90, 160}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    line.run(Second{0, 100, 100}, 2, {kCamera});
    line.run(c.second, 2, {kCamera});
    EXPECT_EQ(line.guard.level(), c.level);
  }
}

TEST(LineLevel, AStepDownSoonAfterAStepUpDoublesThePatienceUpTo120) {
  Line line;
  const std::vector<VideoView> videos{kCamera};
  line.run(kFine, 2, videos);
  line.run(kCongested, 2, videos);
  ASSERT_EQ(line.guard.level(), 1);
  for (uint32_t patience : {30u, 60u, 120u, 120u}) {
    line.run(kFine, 3 + line.guard.patience(), videos);
    ASSERT_EQ(line.guard.level(), 0);
    line.run(kFine, 3, videos);  // not judged after the step
    line.run(kCongested, 2, videos);
    ASSERT_EQ(line.guard.level(), 1);
    EXPECT_EQ(line.guard.patience(), patience);
  }
  line.run(kFine, 3 + 120, videos);
  ASSERT_EQ(line.guard.level(), 0);
  line.run(kFine, 3 + 300, videos);
  EXPECT_EQ(line.guard.patience(), 120u);
  line.run(kFine, 1, videos);
  EXPECT_EQ(line.guard.patience(), 15u);
}

TEST(LineLevel, AfterAStepTheNextThreeSecondsAreNotJudged) {
  Line line;
  line.run(kFine, 2, {kCamera});
  line.run(kCongested, 2, {kCamera});
  EXPECT_EQ(line.guard.hold_off(), 3u);
  line.run(kCongested, 3, {kCamera});
  EXPECT_EQ(line.guard.hold_off(), 0u);
  EXPECT_EQ(line.guard.level(), 1);
}

TEST(LineLevel, WithAllVideoHeldBackFiveCongestedSecondsMeasureTheRoundTripAnew) {
  Line line;
  line.run(kFine, 2, {});
  line.run(kCongested, 2, {});
  ASSERT_EQ(line.guard.level(), 4);
  line.run(kCongested, 3 + 4, {});
  EXPECT_FALSE(line.last.measured_anew_rise_ms);
  line.run(kCongested, 1, {});
  ASSERT_TRUE(line.last.measured_anew_rise_ms);
  EXPECT_DOUBLE_EQ(*line.last.measured_anew_rise_ms, 800.0);
  EXPECT_EQ(line.guard.round_trips(), 3u);
  EXPECT_EQ(line.guard.level(), 4);
}

TEST(LineLevel, AppliesWhatALevelMeansToNewVideosAndLetsGoOfVideosThatWent) {
  LineLevel guard;
  // Reach level 3 with a camera and a screen.
  Line line;
  line.run(kFine, 2, {kCamera, kScreen});
  for (int i = 0; i < 3; ++i) line.run(kCongested, i == 0 ? 2 : 5, {kCamera, kScreen});
  ASSERT_EQ(line.guard.level(), 3);
  // Two videos come while the level is 3: the screen goes off, the camera asks its low layer,
  // a camera without layers stays as it is.
  const VideoView late_camera{"TR_cam2", "r", false, true};
  const VideoView late_screen{"TR_screen2", "r", true, true};
  auto applied = line.guard.apply({kCamera, kScreen, late_camera, late_screen, kPlainCamera});
  ASSERT_EQ(applied.changes.size(), 2u);
  for (const auto& c : applied.changes) {
    if (c.sid == "TR_cam2") {
      EXPECT_EQ(c.lowered, true);
      EXPECT_FALSE(c.off);
    } else {
      EXPECT_EQ(c.sid, "TR_screen2");
      EXPECT_EQ(c.lowered, true);
      EXPECT_EQ(c.off, true);
    }
  }
  EXPECT_TRUE(applied.gone.empty());
  // The screen held off goes away: the guard lets go of it.
  applied = line.guard.apply({kCamera, late_camera, late_screen, kPlainCamera});
  EXPECT_EQ(applied.gone, std::vector<std::string>{"TR_screen"});
  EXPECT_TRUE(applied.changes.empty());
  // Subscribed again under the same sid at level 3, it is switched off again like a new one.
  applied = line.guard.apply({kCamera, kScreen});
  ASSERT_EQ(applied.changes.size(), 1u);
  EXPECT_EQ(applied.changes[0].off, true);
}

TEST(LineLevel, StateAtNamesTheLayerAndTheSwitchOfEachLevel) {
  struct Row {
    uint8_t level;
    VideoState camera, screen;
  } rows[] = {
      {0, {false, false}, {false, false}}, {1, {true, false}, {false, false}}, {2, {true, false}, {true, false}},
      {3, {true, false}, {true, true}},    {4, {true, true}, {true, true}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(state_at(r.level, kCamera), r.camera) << int(r.level);
    EXPECT_EQ(state_at(r.level, kScreen), r.screen) << int(r.level);
  }
  EXPECT_EQ(state_at(4, kPlainCamera), (VideoState{false, true}));
}

}  // namespace
}  // namespace zorv_call::line_guard

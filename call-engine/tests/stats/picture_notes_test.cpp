// The notes on still pictures made for the page.
#include <gtest/gtest.h>

#include "session/picture_notes.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {
namespace {

using namespace std::chrono_literals;

// Times are passed in, so nothing sleeps. A window closes with the first picture at least a second
// after its start, and that picture still counts. The failed one counts too, with 0 bytes: 80000 /
// 4 is 20 kB, and (12 + 40 + 8 + 4) / 4 is 16 ms.
TEST(PictureNotes, ALineEachWholeSecondThenTheCountsStartAgain) {
  zorv_rt::logger("zorv_video_stats")->set_level(spdlog::level::info);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(note_picture_at("r/bob/camera", 30000, 12ms, start), "");
  EXPECT_EQ(note_picture_at("r/bob/camera", 0, 40ms, start + 400ms), "");  // a picture that failed
  EXPECT_EQ(note_picture_at("r/bob/camera", 30000, 8ms, start + 800ms), "");
  EXPECT_EQ(note_picture_at("r/bob/camera", 20000, 4ms, start + 1200ms),
            "page r/bob/camera: 4 pictures in 1.2 s, 20 kB each, made in 16 ms on average, 40 ms at most");
  // Another subject keeps its own window; this one starts again.
  EXPECT_EQ(note_picture_at("r/carol/camera", 1000, 1ms, start + 1300ms), "");
  // Bob's new window runs from the line at 1200 ms, so this picture is only 0.8 s in and stays
  // silent.
  EXPECT_EQ(note_picture_at("r/bob/camera", 5000, 2ms, start + 2000ms), "");
  EXPECT_EQ(note_picture_at("r/bob/camera", 5000, 6ms, start + 2200ms),
            "page r/bob/camera: 2 pictures in 1.0 s, 5 kB each, made in 4 ms on average, 6 ms at most");
}

// The counts outlive a call, so this test uses a subject of its own.
TEST(PictureNotes, TheWindowStartsAgainEvenWhenTheLineIsFilteredOut) {
  zorv_rt::logger("zorv_video_stats")->set_level(spdlog::level::warn);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(note_picture_at("q/bob/camera", 1000, 1ms, start), "");
  // This closes the window although the line is empty. Otherwise the last call would report 3
  // pictures in 2.0 s.
  EXPECT_EQ(note_picture_at("q/bob/camera", 1000, 1ms, start + 1s), "");
  zorv_rt::logger("zorv_video_stats")->set_level(spdlog::level::info);
  EXPECT_EQ(note_picture_at("q/bob/camera", 3000, 3ms, start + 2s),
            "page q/bob/camera: 1 pictures in 1.0 s, 3 kB each, made in 3 ms on average, 3 ms at most");
}

}  // namespace
}  // namespace zorv_call::session

// The session's media parts on their own, without rooms: when a camera's shown size is told
// again, which command's record a slot keeps, and what forgetting the microphone takes with it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "session/own_camera.h"
#include "session/own_microphone.h"
#include "session/own_screen.h"
#include "session/remote_media.h"

namespace zorv_call::session {
namespace {

TEST(ShownSizes, AreToldAgainOnlyOutsideTheBandAroundTheSizeToldBefore) {
  struct Step {
    const char* key;
    uint32_t width, height;
    bool told;
  } steps[] = {
      {"a/p/camera", 400, 300, true},   // the first size is always told
      {"a/p/camera", 500, 375, false},  // 1.25 times each side: still within
      {"a/p/camera", 501, 300, true},   // just above: told, and the band moves to it
      {"a/p/camera", 401, 240, false},  // at least 0.8 times each side of 501x300
      {"a/p/camera", 400, 300, true},   // 400 is below 0.8 times 501
      {"a/q/camera", 400, 300, true},   // another video has a size of its own
  };
  RemoteMedia media;
  for (const auto& s : steps)
    EXPECT_EQ(media.note_shown_size(s.key, s.width, s.height), s.told) << s.key << " " << s.width << "x" << s.height;
  media.stop_pictures("a/p/camera");
  EXPECT_TRUE(media.note_shown_size("a/p/camera", 400, 300)) << "a stopped video starts from nothing";
  EXPECT_FALSE(media.note_shown_size("a/q/camera", 400, 300));
}

// Two commands overlap: the older one, done last, gets its record back (and so stops its own
// capture), and never replaces what the newer one stored.
TEST(Slots, OnlyTheLatestCommandStoresItsRecord) {
  auto stopped = [](std::shared_ptr<std::atomic<int>> count) {
    return on_release([count] { count->fetch_add(1); });
  };
  OwnScreen screen;
  auto screen_stops = std::make_shared<std::atomic<int>>(0);
  const auto older = screen.next_generation();
  const auto newer = screen.next_generation();
  ScreenShareRecord first;
  first.sid = "TR_newer";
  first.stop = stopped(screen_stops);
  ASSERT_TRUE(screen.store_if_latest(newer, std::move(first)));
  ScreenShareRecord late;
  late.sid = "TR_older";
  late.stop = stopped(screen_stops);
  {
    auto refused = screen.store_if_latest(older, std::move(late));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sid, "TR_older");
    EXPECT_EQ(screen_stops->load(), 0) << "the record came back whole";
  }
  EXPECT_EQ(screen_stops->load(), 1) << "its capture stops where the command lets it go";
  EXPECT_EQ(screen.sid_for_testing(), "TR_newer");

  OwnCamera camera;
  auto camera_stops = std::make_shared<std::atomic<int>>(0);
  const auto first_camera = camera.next_generation();
  ASSERT_TRUE(camera.store_if_latest(first_camera, CameraRecord{"r", "TR_1", stopped(camera_stops), first_camera}));
  const auto second_camera = camera.next_generation();
  auto replaced = camera.store_if_latest(second_camera, CameraRecord{"r", "TR_2", stopped(camera_stops), second_camera});
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->sid, "TR_1") << "the new record answers the one it replaced";
  EXPECT_FALSE(camera.store_if_latest(first_camera, CameraRecord{"r", "TR_late", nullptr, first_camera}));
  EXPECT_EQ(camera.record_for_testing()->sid, "TR_2");
  EXPECT_EQ(camera_stops->load(), 0);
}

TEST(OwnMicrophoneSlot, ForgettingTakesTheRecordAndTheProcessingTogetherOrNeither) {
  auto factory =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  auto track = livekit::room::track::LocalAudioTrack::create_audio_track(
      "microphone", livekit_ffi::new_audio_track_source({}, 48000, 1, 0), factory);
  ASSERT_TRUE(track);
  auto processing = std::make_shared<ProcessingHolder>();
  OwnMicrophone microphone(processing);
  struct Case {
    const char* forgotten;
    bool taken;
  } cases[] = {{"b", false}, {"a", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forgotten);
    if (!microphone.seen_for_testing()) microphone.set_for_testing(MicrophonePublication{"a", *track});
    processing->record.emplace();
    auto taken = microphone.forget_if([&](const MicrophonePublication& m) { return m.room == c.forgotten; });
    EXPECT_EQ(taken.has_value(), c.taken);
    EXPECT_EQ(microphone.seen_for_testing().has_value(), !c.taken);
    EXPECT_EQ(processing->record.has_value(), !c.taken);
  }
}

}  // namespace
}  // namespace zorv_call::session

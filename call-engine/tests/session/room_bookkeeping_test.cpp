// What the session drops when a room goes, without a media server: a room's entries are those of
// that very room, names compare exactly, the speakers go once when nothing needs them any more,
// and a room that is not there is never alone.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_track_source.h"
#include "quiet_session.h"
#include "session/call_session.h"
#include "session/track_keys.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {
namespace {

// Each test gets a session of its own, so no entries or counts carry over from one test to the
// next. The members are destroyed in reverse order, so the runtime, declared first, outlives what
// the session's start returned; session is only a reference into started and must stay declared
// after it.
struct RoomBookkeeping : ::testing::Test {
  zorv_rt::Runtime rt;
  CallSession::Started started = quiet_session();
  CallSession& session = *started.session;

};

TEST_F(RoomBookkeeping, ForgettingARoomTakesTheEntriesOfThatVeryRoomOnly) {
  auto factory =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  auto camera = livekit::room::track::LocalVideoTrack::create_video_track(
      "camera", livekit_ffi::new_video_track_source({320, 180}, false), factory);
  ASSERT_TRUE(camera);
  // Each name beside "a" would catch a different loose match: "ab" begins with it, "a/b" holds the
  // separator that keys are joined with, and "A" differs only in case.
  for (const char* room : {"a", "ab", "a/b", "A"}) session.own_camera().keep_video(track_key(room, "x", "camera"), *camera);
  for (const char* room : {"a", "ab"}) session.set_screen_watchers(room, "y", +1);
  session.set_screen_watchers("a", "y/z", +1);
  // The second +1 for the same screen in "ab" raises its count to 2. Forgetting "a" must leave
  // that count whole while taking both of its own entries, the one of "y/z" with a slash in the
  // name included.
  session.set_screen_watchers("ab", "y", +1);
  session.forget_room("a");
  EXPECT_EQ(session.own_camera().video_keys_for_testing(),
            (std::set<std::string>{track_key("ab", "x", "camera"), track_key("a/b", "x", "camera"),
                                   track_key("A", "x", "camera")}));
  EXPECT_EQ(session.remote_media().screen_watchers_for_testing(),
            (std::map<std::string, uint32_t>{{track_key("ab", "y", "screen_share"), 2}}));
}

TEST_F(RoomBookkeeping, ForgettingARoomTakesTheShareAndCameraOfExactlyThatName) {
  struct Case {
    std::string record_room, forgotten;
    bool dropped;
  } cases[] = {{"a", "a", true}, {"A", "a", false}, {"ab", "a", false}, {"a", "a/", false}};
  for (const auto& c : cases) {
    // The flag is shared with the release callback, which may still run after this pass's checks,
    // when the slots are emptied below.
    auto share_stopped = std::make_shared<std::atomic<bool>>(false);
    auto camera_stopped = std::make_shared<std::atomic<bool>>(false);
    ScreenShareRecord share;
    share.room = c.record_room;
    share.stop = on_release([share_stopped] { share_stopped->store(true); });
    session.own_screen().set_for_testing(std::move(share));
    session.own_camera().set_for_testing(
        CameraRecord{c.record_room, "TR_cam", on_release([camera_stopped] { camera_stopped->store(true); }), 1});
    session.forget_room(c.forgotten);
    EXPECT_EQ(!session.own_screen().record_for_testing().has_value(), c.dropped) << c.record_room;
    EXPECT_EQ(!session.own_camera().record_for_testing().has_value(), c.dropped) << c.record_room;
    EXPECT_EQ(share_stopped->load(), c.dropped) << "the share's capture stops with its record";
    EXPECT_EQ(camera_stopped->load(), c.dropped) << "the camera's capture stops with its record";
    // A record that was rightly kept, as with "A" when "a" is forgotten, is still in its slot
    // here. Emptying both slots comes after the checks, since letting a record go sets its stopped
    // flag.
    session.own_screen().set_for_testing(std::nullopt);
    session.own_camera().set_for_testing(std::nullopt);
  }
}

TEST_F(RoomBookkeeping, TheSpeakersGoOnceAndOnlyWhenNoConnectIsUnderWay) {
  ASSERT_TRUE(session.take_audio());
  ASSERT_TRUE(session.begin_connect("a"));
  session.release_audio_when_idle();
  EXPECT_EQ(session.speakers_released_for_testing(), 0u) << "a connect is under way";
  EXPECT_TRUE(session.audio_in_use_for_testing());
  session.finish_connect("a");
  // The first of these two calls releases the speakers, as the connect has finished; the second
  // finds them no longer in use, so the count stays at 1.
  session.release_audio_when_idle();
  session.release_audio_when_idle();
  EXPECT_EQ(session.speakers_released_for_testing(), 1u);
  EXPECT_FALSE(session.audio_in_use_for_testing());
}

TEST(IsAlone, ARoomThatIsNotThereIsNeverAlone) { EXPECT_FALSE(CallSession::is_alone(nullptr)); }

}  // namespace
}  // namespace zorv_call::session

// Remote video through the call session: pictures only for watchers, a remote screen switched
// on at the server only while a window shows it, and nothing switched back on behind a
// watcher's back.
#include <atomic>

#include "call_fixture.h"
#include "pictures/picture_channel.h"
#include "pictures/video_frame_stream.h"
#include "zorv_rt/time.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;

class RemoteVideo : public CallFixture {
 protected:
  // The session's own view of p's publication with that sid.
  std::optional<RemoteTrackPublication> remote_publication(const std::string& sid) {
    auto room = session_->room_named("a");
    auto p = room ? room->participant_by_identity("p") : std::nullopt;
    if (!p) return std::nullopt;
    for (auto& [s, publication] : p->track_publications())
      if (s.value == sid) return publication;
    return std::nullopt;
  }

  bool off_at_server(const std::string& sid, const std::string& subscriber = "me") {
    auto wish = server_.video_wish("a", subscriber, sid);
    return wish && wish->disabled;
  }

  // The first picture of the channel, within 10 s.
  std::shared_ptr<VideoPicture> first_picture(PictureReceiver& rx) {
    auto got = rt_.block_on(zorv_rt::timeout(10s, [](PictureReceiver& rx) -> asio::awaitable<std::shared_ptr<VideoPicture>> {
      for (;;) {
        if (auto picture = rx.borrow_and_update()) co_return picture;
        if (!co_await rx.changed()) co_return nullptr;
      }
    }(rx)));
    return got ? *got : nullptr;
  }
};

TEST_F(RemoteVideo, PicturesOfACameraComeAtItsSizeOnlyWhileSomeoneWatches) {
  start_session();
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 320, 240);
  publish(*p.room, LocalTrack(media.camera), TrackSource::Camera);
  ASSERT_TRUE(next_event<event::Track>([](auto& e) { return e.source == "camera" && e.subscribed; }));
  EXPECT_EQ(VideoFrameStream::attached_sinks_for_testing(), 0u);
  {
    auto rx = session_->watch_video("a", "p", "camera");
    ASSERT_TRUE(rx);
    auto picture = first_picture(*rx);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
    EXPECT_EQ(VideoFrameStream::attached_sinks_for_testing(), 1u);
  }
  EXPECT_TRUE(eventually([] { return VideoFrameStream::attached_sinks_for_testing() == 0; }, 5s));
  EXPECT_FALSE(session_->watch_video("a", "p", "microphone"));
  EXPECT_FALSE(session_->watch_video("a", "nobody", "camera"));
}

TEST_F(RemoteVideo, AScreenIsOnAtTheServerOnlyWhileAWindowShowsIt) {
  start_session();
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 640, 360);
  const auto sid = publish(*p.room, LocalTrack(media.camera), TrackSource::ScreenShare).sid().value;
  ASSERT_TRUE(next_event<event::Track>([](auto& e) { return e.source == "screen_share" && e.subscribed; }));
  EXPECT_TRUE(eventually([&] { return off_at_server(sid); }));
  {
    auto rx = session_->watch_video("a", "p", "screen_share");
    ASSERT_TRUE(rx);
    EXPECT_TRUE(eventually([&] { return !off_at_server(sid); }));
    auto picture = first_picture(*rx);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 640u);
    EXPECT_EQ(picture->height, 360u);
  }
  EXPECT_TRUE(eventually([&] { return off_at_server(sid); }));
  EXPECT_TRUE(session_->remote_media().screen_watchers_for_testing().empty());
  EXPECT_TRUE(eventually([] { return VideoFrameStream::attached_sinks_for_testing() == 0; }, 5s));

  // Windows opening and closing at once, from many threads: the server ends as the count says.
  auto storm = [&](int plus_in_five) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) session_->set_screen_watchers("a", "p", (t * 25 + i) % 5 < plus_in_five ? 1 : -1);
      });
    for (auto& t : threads) t.join();
    return session_->remote_media().screen_watchers_for_testing().contains("a/p/screen_share");
  };
  for (int plus : {4, 0}) {
    SCOPED_TRACE(plus);
    const bool watched = storm(plus);
    EXPECT_EQ(watched, plus == 4);
    auto publication = remote_publication(sid);
    ASSERT_TRUE(publication);
    EXPECT_EQ(publication->is_enabled(), watched);
    EXPECT_TRUE(eventually([&] { return off_at_server(sid) == !watched; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(off_at_server(sid), !watched);
  }
}

TEST_F(RemoteVideo, TheKeyFramePauseSwitchesBackOnlyWhatIsStillWatchedAndNotHeldOff) {
  auto clock = std::make_shared<zorv_rt::ManualClock>();
  start_session(quiet_audio(), clock);
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 320, 240);
  const auto screen = publish(*p.room, LocalTrack(media.camera), TrackSource::ScreenShare).sid().value;
  Media other(factory_, 320, 240);
  const auto camera = publish(*p.room, LocalTrack(other.camera), TrackSource::Camera).sid().value;
  ASSERT_TRUE(eventually([&] { return remote_publication(screen) && remote_publication(camera) &&
                                      remote_publication(screen)->is_subscribed() &&
                                      remote_publication(camera)->is_subscribed(); }));
  ASSERT_TRUE(eventually([&] { return !remote_publication(screen)->is_enabled(); }));
  // The session's other timers (codec announcements and checks) wait seconds: none is due within a pause.
  const auto waiting = clock->pending();

  // Nobody watches the screen: the pause ends without switching it on.
  session_->enable_publication_later("a", "p", *remote_publication(screen));
  // The camera is held off by the line guard meanwhile.
  auto cam = *remote_publication(camera);
  session_->hold_off_video("a", session_->room_named("a"), "p", cam, true);
  session_->enable_publication_later("a", "p", cam);
  ASSERT_TRUE(clock->wait_for_pending(waiting + 2));
  clock->advance(session_->options().key_frame_pause - 1ms);
  EXPECT_EQ(clock->pending(), waiting + 2) << "the pause is not over before its time";
  clock->advance(1ms);
  // Woken is not yet looked: a pause that ran after the let-go below would switch the camera on.
  ASSERT_TRUE(eventually([&] { return clock->pending() == waiting && session_->key_frame_pauses_for_testing() == 0; }));
  EXPECT_FALSE(remote_publication(screen)->is_enabled());
  EXPECT_FALSE(remote_publication(camera)->is_enabled());
  // Let go, the same pause switches the camera on.
  session_->let_go_held_off({camera});
  session_->enable_publication_later("a", "p", cam);
  ASSERT_TRUE(clock->wait_for_pending(waiting + 1));
  EXPECT_FALSE(remote_publication(camera)->is_enabled()) << "not before the pause is over";
  clock->advance(session_->options().key_frame_pause);
  EXPECT_TRUE(eventually([&] { return remote_publication(camera)->is_enabled(); }, 3s));
}

TEST_F(RemoteVideo, AScreenTheLineGuardHoldsOffStaysOffForItsWatchersAndUnwatchedWhenLetGo) {
  start_session();
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 320, 240);
  const auto sid = publish(*p.room, LocalTrack(media.camera), TrackSource::ScreenShare).sid().value;
  ASSERT_TRUE(eventually([&] { return remote_publication(sid) && remote_publication(sid)->is_subscribed(); }));
  ASSERT_TRUE(eventually([&] { return off_at_server(sid); }));
  auto screen = *remote_publication(sid);
  const std::weak_ptr<Room> room = session_->room_named("a");

  // Held off, then lifted while nobody watches: it stays off.
  session_->hold_off_video("a", room, "p", screen, true);
  session_->hold_off_video("a", room, "p", screen, false);
  EXPECT_FALSE(screen.is_enabled());
  // Held off, a window comes: counted, but still off until the guard lets it on.
  session_->hold_off_video("a", room, "p", screen, true);
  session_->set_screen_watchers("a", "p", +1);
  EXPECT_FALSE(screen.is_enabled());
  session_->hold_off_video("a", room, "p", screen, false);
  EXPECT_TRUE(screen.is_enabled());
  EXPECT_TRUE(eventually([&] { return !off_at_server(sid); }));
  session_->set_screen_watchers("a", "p", -1);
  EXPECT_FALSE(screen.is_enabled());
  EXPECT_TRUE(session_->remote_media().held_off_for_testing().empty());
}

// What the line guard held off goes with its room: in the next room of the name (the call
// joined again, or a connect that replaced the room) a window shows the screen, and the old
// guard's last look, a tick late, holds nothing off again.
TEST_F(RemoteVideo, WhatTheLineGuardHeldOffGoesWithItsRoom) {
  start_session();
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 320, 240);
  const auto sid = publish(*p.room, LocalTrack(media.camera), TrackSource::ScreenShare).sid().value;
  auto subscribed = [&] { return remote_publication(sid) && remote_publication(sid)->is_subscribed(); };
  auto nothing_held = [&] { return session_->remote_media().held_off_for_testing().empty(); };
  struct Step {
    const char* how;
    bool leave_first;
    const char* identity;
  } steps[] = {
      {"left and joined again", true, "me"},
      {"replaced under its name", false, "me-again"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.how);
    ASSERT_TRUE(eventually(subscribed));
    const std::weak_ptr<Room> old_room = session_->room_named("a");
    const auto old_screen = *remote_publication(sid);
    session_->hold_off_video("a", old_room, "p", old_screen, true);
    ASSERT_FALSE(nothing_held());

    if (step.leave_first) rt_.block_on(session_->leave("a"));
    connect("a", step.identity);
    EXPECT_TRUE(nothing_held());
    session_->hold_off_video("a", old_room, "p", old_screen, true);
    EXPECT_TRUE(nothing_held());

    ASSERT_TRUE(eventually(subscribed));
    ASSERT_TRUE(eventually([&] { return off_at_server(sid, step.identity); }));
    session_->set_screen_watchers("a", "p", +1);
    EXPECT_TRUE(eventually([&] { return !off_at_server(sid, step.identity); }));
    session_->set_screen_watchers("a", "p", -1);
    EXPECT_TRUE(eventually([&] { return off_at_server(sid, step.identity); }));
  }
}

TEST_F(RemoteVideo, AWindowOnSomeoneElsesScreenNeverShowsOurs) {
  start_session();
  connect();
  auto [tx, rx] = picture_channel();
  session_->own_screen().set_for_testing(ScreenShareRecord{"a", "TR_own", std::nullopt, rx, nullptr});
  EXPECT_FALSE(session_->watch_video("a", "q", "screen_share"));
  EXPECT_FALSE(session_->watch_video("b", "me", "screen_share"));
  EXPECT_TRUE(session_->watch_video("a", "me", "screen_share"));
  session_->own_screen().set_for_testing(std::nullopt);
}

}  // namespace
}  // namespace zorv_call::session::test

// The own screen share and camera on the test media server, as bob sees them.
#include <stdlib.h>

#include <set>

#include "share_live_fixture.h"
#include "session/screen_watcher.h"
#include "session/switch_hooks.h"
#include "video/screen_codec_support.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::VideoCodec;
namespace lp = livekit_protocol;

ShareSettings screen_settings(VideoCodec codec = VideoCodec::VP8, uint32_t frame_rate = 10) {
  ShareSettings s;
  s.bitrate = 1'000'000;
  s.frame_rate = frame_rate;
  s.height = 360;
  s.codec = codec;
  return s;
}

class OwnShare : public ShareLive {
 public:
  void SetUp() override {
    setenv("ZORV_SHARE", "test", 1);
    setenv("ZORV_CAMERA", "test", 1);
  }

  size_t screen_tracks_of_alice() {
    size_t n = 0;
    for (const auto& t : alice_tracks())
      if (t.source == lp::TrackSource::ScreenShare) ++n;
    return n;
  }
};

TEST_F(OwnShare, AShareReachesBobAndItsStopGivesExactlyOneEvent) {
  session_joins("r");
  auto& bob = peer_joins("bob");
  auto started = rt_.block_on(session->set_screen_share("r", true, screen_settings()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(event_until([](const CallEvent& e) {
    auto* s = std::get_if<event::ScreenShare>(&e);
    return s && s->room == "r" && s->enabled;
  }));
  auto publication = bob_gets(bob, TrackSource::ScreenShare);
  ASSERT_TRUE(publication);
  EXPECT_GE(frames_at_bob(*publication), 5);

  ASSERT_TRUE(rt_.block_on(session->set_screen_share("r", false, screen_settings())));
  auto shares = of_kind<event::ScreenShare>(events_now());
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_FALSE(shares[0].enabled);
  EXPECT_TRUE(eventually([&] { return screen_tracks_of_alice() == 0; }));
  // A stop with nothing running says nothing.
  ASSERT_TRUE(rt_.block_on(session->set_screen_share("r", false, screen_settings())));
  EXPECT_TRUE(of_kind<event::ScreenShare>(events_now()).empty());
}

TEST_F(OwnShare, TwoQuickStartsLeaveOneShare) {
  session_joins("r");
  auto& bob = peer_joins("bob");
  auto both = [](std::shared_ptr<CallSession> s) -> boost::asio::awaitable<int> {
    auto first = zorv_rt::spawn(s->set_screen_share("r", true, screen_settings()));
    auto second = zorv_rt::spawn(s->set_screen_share("r", true, screen_settings(VideoCodec::VP9)));
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return (a && *a ? 1 : 0) + (b && *b ? 1 : 0);
  };
  EXPECT_EQ(rt_.block_on(both(session)), 2);  // the one that lost answers success as well
  const auto sid = session->own_screen().sid_for_testing();
  ASSERT_FALSE(sid.empty());
  auto shares = of_kind<event::ScreenShare>(events_now());
  ASSERT_FALSE(shares.empty());
  EXPECT_TRUE(shares.back().enabled);
  // The share that lost took its track down again: one screen publication is left, the winner's.
  auto published = session->room_named("r")->local_participant().track_publications();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.begin()->first.value, sid);
  // bob sees a screen that runs: the winner's (he may have taken the loser's first, before it
  // went down again).
  auto publication = bob_gets(bob, TrackSource::ScreenShare, sid);
  ASSERT_TRUE(publication);
  EXPECT_GE(frames_at_bob(*publication), 5);
}

TEST_F(OwnShare, AChangeOfFrameRateKeepsTheTrackAndSaysNothing) {
  session_joins("r");
  ASSERT_TRUE(rt_.block_on(session->set_screen_share("r", true, screen_settings())));
  const auto before = session->own_screen().record_for_testing()->sid;
  (void)events_now();
  auto changed = rt_.block_on(session->change_screen_share("r", screen_settings(VideoCodec::VP9, 5)));
  ASSERT_TRUE(changed) << changed.error();
  const auto after = session->own_screen().record_for_testing();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sid, before);
  EXPECT_EQ(after->parts.settings.frame_rate, 5u);
  EXPECT_EQ(after->parts.settings.codec, VideoCodec::VP8);  // a running share keeps its codec
  EXPECT_TRUE(of_kind<event::ScreenShare>(events_now()).empty());
  ASSERT_EQ(screen_tracks_of_alice(), 1u);
}

TEST_F(OwnShare, TheCameraMovesBetweenRoomsWithItsEventsInOrder) {
  session_joins("a");
  session_joins("b");
  auto& bob = peer_joins("bob", "a");
  ASSERT_TRUE(rt_.block_on(session->set_camera("a", true, 15, 720, 1'500'000, VideoCodec::VP8, std::nullopt)));
  auto publication = bob_gets(bob, TrackSource::Camera);
  ASSERT_TRUE(publication);
  EXPECT_GE(frames_at_bob(*publication), 5);
  auto tracks = alice_tracks("a");
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_GE(tracks[0].layers.size(), 2u);  // simulcast
  EXPECT_TRUE(session->own_camera().video("a/alice/camera"));

  ASSERT_TRUE(rt_.block_on(session->set_camera("b", true, 15, 720, 1'500'000, VideoCodec::VP8, std::nullopt)));
  auto cameras = of_kind<event::Camera>(events_now());
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[0].room, "a");
  EXPECT_TRUE(cameras[0].enabled);
  EXPECT_EQ(cameras[1].room, "a");
  EXPECT_FALSE(cameras[1].enabled);
  EXPECT_EQ(cameras[2].room, "b");
  EXPECT_TRUE(cameras[2].enabled);
  EXPECT_TRUE(eventually([&] { return alice_tracks("a").empty(); })) << alice_track_list("a");
  EXPECT_TRUE(session->own_camera().video_keys_for_testing() == std::set<std::string>{"b/alice/camera"});

  // Without simulcast the camera goes as one layer.
  setenv("ZORV_CAMERA_SIMULCAST", "off", 1);
  ASSERT_TRUE(rt_.block_on(session->set_camera("b", true, 15, 720, 1'500'000, VideoCodec::VP8, std::nullopt)));
  unsetenv("ZORV_CAMERA_SIMULCAST");
  ASSERT_TRUE(eventually([&] { return alice_tracks("b").size() == 1; }));
  EXPECT_LE(alice_tracks("b")[0].layers.size(), 1u);

  // Only its sid is kept: a record held on to would keep its capture going.
  const std::string last = [&] {
    auto record = session->own_camera().record_for_testing();
    return record ? record->sid : std::string("nothing");
  }();
  ASSERT_TRUE(rt_.block_on(session->set_camera("b", false, 15, 720, 1'500'000, VideoCodec::VP8, std::nullopt)));
  EXPECT_TRUE(eventually([&] { return alice_tracks("b").empty(); }))
      << alice_track_list("b") << " left; the camera went out as " << last;
  EXPECT_TRUE(session->own_camera().video_keys_for_testing().empty());
}

struct CameraCodec {
  const char* name;
  VideoCodec asked;
  const char* mime;
};

void PrintTo(const CameraCodec& c, std::ostream* os) { *os << c.name; }

class OwnCamera : public OwnShare, public ::testing::WithParamInterface<CameraCodec> {};

// The camera goes with the codec asked for, in several layers, and bob decodes it. (The test
// server decodes what it receives and sends it on with an encoder of its own, so the codec is
// seen where alice sends it.)
TEST_P(OwnCamera, GoesWithTheAskedCodecInLayersAndBobDecodesIt) {
  const auto& c = GetParam();
  session_joins("r");
  auto& bob = peer_joins("bob");
  ASSERT_TRUE(rt_.block_on(session->set_camera("r", true, 15, 720, 1'500'000, c.asked, std::nullopt)));
  auto publication = bob_gets(bob, TrackSource::Camera);
  ASSERT_TRUE(publication);
  EXPECT_GE(frames_at_bob(*publication), 5);
  const auto tracks = alice_tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_GE(tracks[0].layers.size(), 2u);
  EXPECT_TRUE(eventually([&] { return sent_mime(tracks[0].sid) == c.mime; })) << sent_mime(tracks[0].sid);
}

INSTANTIATE_TEST_SUITE_P(Codecs, OwnCamera,
                         ::testing::Values(CameraCodec{"VP8", VideoCodec::VP8, "video/VP8"},
                                           CameraCodec{"H264", VideoCodec::H264, "video/H264"},
                                           CameraCodec{"VP9", VideoCodec::VP9, "video/VP9"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OwnShare, AShareOrCameraInARoomNotJoinedAnswersNotConnected) {
  auto share = rt_.block_on(session->set_screen_share("nowhere", true, screen_settings()));
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error(), "not connected");
  auto camera = rt_.block_on(session->set_camera("nowhere", true, 15, 360, 500'000, VideoCodec::VP8, std::nullopt));
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error(), "not connected");
}

}  // namespace
}  // namespace zorv_call::session::test

namespace zorv_call::session::test {
namespace {

// A share our own encoder makes (the only kind that can go as H.265).
class OwnEncoderShare : public OwnShare {
 public:
  void SetUp() override {
    OwnShare::SetUp();
    setenv("ZORV_ENCODER", "software", 1);
  }
  void TearDown() override {
    unsetenv("ZORV_ENCODER");
    OwnShare::TearDown();
  }
};

// The screen goes as H.265 exactly while everyone else reads it, and as H.264 for good once the
// encoder says someone keeps failing on H.265. alice's factory reads H.265 (as a machine with an
// H.265 decoder does), so it can send it too. The session's time moves by hand: the checks after
// a departure or an answer, and the watcher's ticks, come when the test moves it.
class ScreenCodecSwitch : public OwnEncoderShare {
 public:
  static void SetUpTestSuite() {
    reads_h265 = true;
    watch_clock = std::make_shared<zorv_rt::ManualClock>();
  }
  static void TearDownTestSuite() {
    reads_h265 = false;
    watch_clock.reset();
  }
  void TearDown() override {
    OwnEncoderShare::TearDown();
    watch_clock->advance(kScreenWatchTick);  // the watchers left end at their next tick
  }

  bool goes_as_hevc() {
    const auto codec = session->own_screen().codec_in("r");
    return codec && codec->hevc;
  }
  bool answers(size_t yes) {
    const auto said = session->codec_answers().said(Codec::hevc, "r");
    return static_cast<size_t>(std::ranges::count_if(said, [](const auto& e) { return e.second; })) == yes;
  }
  // The share's track `sid` goes with `mime`, and each of `peers` decodes it.
  void sent_and_decoded(const std::string& sid, const std::string& mime,
                        std::initializer_list<livekit::room::Room::Connected*> peers) {
    EXPECT_TRUE(eventually([&] { return sent_mime(sid) == mime; })) << sent_mime(sid) << " for " << mime;
    for (auto* peer : peers) {
      auto publication = bob_gets(*peer, TrackSource::ScreenShare, sid);
      ASSERT_TRUE(publication) << mime;
      EXPECT_GE(frames_at_bob(*publication), 5) << mime;
    }
  }
};

TEST_F(ScreenCodecSwitch, FollowsWhoReadsH265AndFallsBackForGoodWhenItKeepsFailing) {
  // The encoder comes with the program (libx265 and the library's H.265 packetiser): a build
  // without them fails here rather than passing unseen.
  auto probe = rt_.block_on([]() -> boost::asio::awaitable<bool> {
    auto asked = zorv_rt::spawn_blocking([] { return video::can_send_h265(); });
    auto r = co_await asked.join();
    co_return r && *r;
  }());
  ASSERT_TRUE(probe) << "this build cannot make H.265 for a screen";
  session_joins("r");
  auto& bob = peer_joins("bob");
  auto& carol = peer_joins("carol");
  says_it_reads_hevc(bob, true);
  says_it_reads_hevc(carol, true);
  ASSERT_TRUE(eventually([&] { return answers(2); }));

  // Asked for as H.264 in a room where everyone reads H.265: it starts as H.265, and both see it.
  auto started = rt_.block_on(session->set_screen_share("r", true, screen_settings(VideoCodec::H264)));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(goes_as_hevc());
  const auto first = share_sid();
  sent_and_decoded(first, "video/H265", {&bob, &carol});

  // Someone who does not read it comes and says so: H.264 at once, on a new track.
  auto& dave = peer_joins("dave");
  says_it_reads_hevc(dave, false);
  ASSERT_TRUE(eventually([&] { return !goes_as_hevc() && share_sid() != first; }));
  const auto second = share_sid();
  sent_and_decoded(second, "video/H264", {&bob, &carol, &dave});

  // dave leaves: everyone left reads H.265 again, from the check after the departure on.
  peer_leaves(dave);
  ASSERT_TRUE(eventually([&] {
    watch_clock->advance(50ms);
    return goes_as_hevc() && share_sid() != second;
  }));
  const auto third = share_sid();
  sent_and_decoded(third, "video/H265", {&bob, &carol});

  // The encoder says someone keeps failing on H.265: H.264 after one watcher tick (250 ms of the
  // watcher's clock), and for good.
  session->own_screen().record_for_testing()->parts.hevc_failing->store(true);
  // The current watcher falls back at a tick.
  ASSERT_TRUE(eventually([&] {
    watch_clock->advance(kScreenWatchTick);
    return !goes_as_hevc() && share_sid() != third;
  }));
  const auto fourth = share_sid();
  sent_and_decoded(fourth, "video/H264", {&bob, &carol});
  // bob's yes, its check and a tick are past: still H.264, on the same track. The check run here
  // after them decides as the one the answer scheduled.
  says_it_reads_hevc(bob, true);
  std::vector<CallEvent> seen;
  ASSERT_TRUE(read_all_of(bob, seen));
  watch_clock->advance(session->options().check_after_change);
  watch_clock->advance(kScreenWatchTick);
  rt_.block_on(check_screen_codec(session, "r"));
  EXPECT_FALSE(goes_as_hevc());
  EXPECT_EQ(share_sid(), fourth);
  for (auto& e : events_now()) seen.push_back(std::move(e));
  auto shares = of_kind<event::ScreenShare>(seen);
  for (const auto& s : shares) EXPECT_TRUE(s.enabled);  // republishing never tells the page the share ended
}

// A program without an H.265 decoder cannot send H.265 through this library: the share asked for
// as H.264 stays H.264 where everyone else reads H.265, and runs.
using ScreenCodecWithoutDecoder = OwnEncoderShare;

TEST_F(ScreenCodecWithoutDecoder, StaysH264WhereEveryoneReadsH265) {
  session_joins("r");
  auto& bob = peer_joins("bob");
  says_it_reads_hevc(bob, true);
  ASSERT_TRUE(eventually([&] { return session->everyone_reads_hevc("r"); }));
  auto started = rt_.block_on(session->set_screen_share("r", true, screen_settings(VideoCodec::H264)));
  ASSERT_TRUE(started) << started.error();
  const auto sid = session->own_screen().sid_for_testing();
  ASSERT_FALSE(sid.empty());
  says_it_reads_hevc(bob, true);  // a check follows every yes
  auto publication = bob_gets(bob, TrackSource::ScreenShare);
  ASSERT_TRUE(publication);
  EXPECT_GE(frames_at_bob(*publication), 5);
  // The answer is read; a check after it, run here to its end, keeps the share as it is.
  std::vector<CallEvent> seen;
  ASSERT_TRUE(read_all_of(bob, seen));
  rt_.block_on(check_screen_codec(session, "r"));
  EXPECT_EQ(session->own_screen().sid_for_testing(), sid);
  EXPECT_FALSE(session->own_screen().codec_in("r")->hevc);
  for (auto& e : events_now()) seen.push_back(std::move(e));
  for (const auto& e : of_kind<event::ScreenShare>(seen)) EXPECT_TRUE(e.enabled);
}

}  // namespace
}  // namespace zorv_call::session::test

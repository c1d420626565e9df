// The own share's and camera's slots without a media server: who may end a share or a camera,
// how many events an end gives, what the screen watcher counts as taken and keeps following, and
// what the sound pump hands on, skips and drops.
#include <gtest/gtest.h>


#include <thread>

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/video_track_source.h"
#include "quiet_session.h"
#include "session/call_session.h"
#include "session/screen_sound_pump.h"
#include "session/screen_watcher.h"
#include "zorv_rt/clock.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_test/log_lines.h"

namespace zorv_call::session {
namespace {

struct ShareSlots : ::testing::Test {
  zorv_rt::Runtime rt;
  CallSession::Started started = quiet_session();
  CallSession& session = *started.session;

  // A share of room "r" whose capture counts as stopped once the record is let go.
  std::shared_ptr<std::atomic<bool>> put_share(std::string sid, uint64_t generation) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    ScreenShareRecord record;
    record.room = "r";
    record.sid = std::move(sid);
    record.parts.generation = generation;
    record.stop = on_release([stopped] { stopped->store(true); });
    session.own_screen().set_for_testing(std::move(record));
    return stopped;
  }

  std::vector<CallEvent> events() {
    std::vector<CallEvent> out;
    while (auto e = started.events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  void run(boost::asio::awaitable<void> task) { rt.block_on(std::move(task)); }
};

TEST_F(ShareSlots, AnEndMeantForAnOlderShareLeavesTheNewerOneRunning) {
  auto stopped = put_share("TR_new", 2);
  // The capture of generation 1 ended late; a failed republish of the old sid reports late.
  run(session.stop_screen_share_if([](const ScreenShareRecord& s) { return s.parts.generation == 1; }));
  run(session.stop_screen_share_if([](const ScreenShareRecord& s) { return s.sid == "TR_old"; }));
  EXPECT_TRUE(session.own_screen().record_for_testing().has_value());
  EXPECT_FALSE(stopped->load());
  EXPECT_TRUE(events().empty());

  run(session.stop_screen_share_if([](const ScreenShareRecord& s) { return s.parts.generation == 2; }));
  EXPECT_TRUE(stopped->load());
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  auto* share = std::get_if<event::ScreenShare>(&seen[0]);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->room, "r");
  EXPECT_FALSE(share->enabled);
}

TEST_F(ShareSlots, StoppingWithoutAShareDoesNothingAndTwoStopsGiveOneEvent) {
  run(session.stop_screen_share());
  EXPECT_TRUE(events().empty());

  auto stopped = put_share("TR_a", 1);
  auto both = [](CallSession& s) -> boost::asio::awaitable<void> {
    auto first = zorv_rt::spawn(s.stop_screen_share());
    auto second = zorv_rt::spawn(s.stop_screen_share());
    (void)co_await first.join();
    (void)co_await second.join();
  };
  run(both(session));
  EXPECT_TRUE(stopped->load());
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ShareSlots, TheEndOfAnOlderCameraLeavesTheNewerOne) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  session.own_camera().set_for_testing(CameraRecord{"r", "TR_cam", on_release([stopped] { stopped->store(true); }), 5});
  run(session.stop_camera_if(4));
  EXPECT_FALSE(stopped->load());
  EXPECT_TRUE(events().empty());
  run(session.stop_camera_if(5));
  EXPECT_TRUE(stopped->load());
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Camera>(seen[0]));
}

// The watcher of a share that keeps failing on H.265 but cannot switch (its room is not there to
// republish in) still follows who takes the screen, at every tick.
TEST(ScreenWatcher, FollowsWhoTakesTheScreenAlsoWhenItsCodecCannotSwitch) {
  zorv_rt::Runtime rt;
  auto clock = std::make_shared<zorv_rt::ManualClock>();
  SessionOptions o;
  o.clock = clock;
  auto started = quiet_session(std::move(o));
  auto& session = started.session;
  auto factory =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  auto track = livekit::room::track::LocalVideoTrack::create_video_track(
      "screen_share", livekit_ffi::new_video_track_source({640, 360}, false), factory);
  ASSERT_TRUE(track);
  // Not published: a track without layers counts as taken.
  auto taken = video::make_flag(false);
  ScreenShareRecord record;
  record.room = "r";
  record.sid = "TR_screen";
  record.parts.hevc = video::make_flag(true);
  record.parts.hevc_failing = video::make_flag(true);
  record.parts.taken = taken;
  session->own_screen().set_for_testing(std::move(record));
  rt.block_on([](std::shared_ptr<CallSession> s, livekit::room::track::LocalVideoTrack t) -> boost::asio::awaitable<void> {
    spawn_screen_watch(s, std::move(t), "TR_screen");
    co_return;
  }(session, *track));

  // Whether `f` holds within 5 s, looking every 5 ms.
  auto within = [](auto f) {
    for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return f();
  };
  auto becomes_taken = [&] { return within([&] { return taken->load(); }); };
  EXPECT_TRUE(becomes_taken()) << "the first tick stores what it saw";
  taken->store(false);
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(kScreenWatchTick);
  EXPECT_TRUE(becomes_taken()) << "and so does every later one";
  EXPECT_TRUE(session->own_screen().record_for_testing()->parts.hevc->load()) << "nothing to switch in";

  session->own_screen().set_for_testing(std::nullopt);
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(kScreenWatchTick);  // the watcher ends: its share is gone
  EXPECT_TRUE(within([&] { return clock->pending() == 0; }));
}

TEST(ScreenTaken, NobodyTakesTheScreenOnlyWhenEveryLayerIsOff) {
  using livekit::room::track::PublishingLayer;
  struct Case {
    std::vector<bool> active;
    bool taken;
  } cases[] = {{{}, true}, {{false}, false}, {{true}, true}, {{false, false, false}, false}, {{false, true}, true}};
  for (const auto& c : cases) {
    std::vector<PublishingLayer> layers;
    for (bool a : c.active) layers.push_back({"f", a, {}});
    EXPECT_EQ(screen_taken(layers), c.taken) << c.active.size();
  }
}

// What reaches the sound's source: each frame's first value (the chunk's tag) and its form.
class SourceListener : public webrtc::AudioTrackSinkInterface {
 public:
  struct Heard {
    int16_t tag;
    int rate;
    size_t channels, frames;
  };
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    EXPECT_EQ(bits, 16);
    heard.push_back({static_cast<const int16_t*>(data)[0], rate, channels, frames});
  }
  std::vector<Heard> heard;
};

// The chunks the capture queued (their sizes in values, each tagged 1, 2, ... in its first
// value) before it ended: the pump skips ahead once 9 or more wait behind the one it took, drops
// what is not 10 ms of stereo, hands the rest to the source, and ends once they are done.
TEST(ShareSoundPump, SkipsABacklogDropsWhatIsNotTenMillisecondsOfStereoAndEndsWithTheCapture) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    std::vector<int16_t> reached;
    std::optional<int> left_out;  // the hundredths the debug line tells of; none: no line
  } cases[] = {
      {"eight waiting behind the first: nothing skipped", std::vector<size_t>(9, 960), {1, 2, 3, 4, 5, 6, 7, 8, 9},
       std::nullopt},
      {"nine waiting: five left out, four still wait", std::vector<size_t>(10, 960), {6, 7, 8, 9, 10}, 5},
      {"959 values are no whole stereo frames, 962 are 481 frames", {960, 959, 962, 960}, {1, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    zorv_rt::Runtime rt;
    auto source = livekit_ffi::new_audio_track_source({}, 48000, 2, 0);
    SourceListener listener;
    source->rtc_source()->AddSink(&listener);
    auto rx = [&] {
      auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
      int16_t tag = 0;
      for (size_t n : c.sizes) {
        AudioChunk chunk(n, 100);
        chunk[0] = ++tag;
        EXPECT_TRUE(tx.send(std::move(chunk)));
      }
      return std::move(rx);
    }();
    zorv_test::LogLines lines({"zorv_call::session"});
    auto pump = rt.spawn(share_sound_pump(source, std::move(rx)));
    EXPECT_TRUE(pump.join_blocking().has_value()) << c.what << ": the pump ends with the capture";
    source->rtc_source()->RemoveSink(&listener);

    std::vector<int16_t> tags;
    for (const auto& h : listener.heard) {
      tags.push_back(h.tag);
      EXPECT_EQ(h.rate, 48000) << c.what;
      EXPECT_EQ(h.channels, 2u) << c.what;
      EXPECT_EQ(h.frames, 480u) << c.what;
    }
    EXPECT_EQ(tags, c.reached) << c.what;
    const auto behind = lines.with("was behind");
    if (c.left_out)
      EXPECT_EQ(behind, std::vector<std::string>{"the sound of the screen was behind: " + std::to_string(*c.left_out) +
                                                 " hundredths of a second left out"})
          << c.what;
    else
      EXPECT_TRUE(behind.empty()) << c.what;
  }
}

}  // namespace
}  // namespace zorv_call::session

// The own share's and camera's slots without a media server: who may end a share or a camera,
// how many events an end gives, what the screen watcher counts as taken, and the sound pump's end.
#include <gtest/gtest.h>

#include "session/call_session.h"
#include "session/screen_sound_pump.h"
#include "session/screen_watcher.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {
namespace {

struct ShareSlots : ::testing::Test {
  zorv_rt::Runtime rt;
  CallSession::Started started = [] {
    SessionOptions o;
    o.audio.use_devices = false;
    o.audio.stats = false;
    return CallSession::start_engine(std::move(o));
  }();
  CallSession& session = *started.session;

  // A share of room "r" whose capture counts as stopped once the record is let go.
  std::shared_ptr<std::atomic<bool>> put_share(std::string sid, uint64_t generation) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    ScreenShareRecord record;
    record.room = "r";
    record.sid = std::move(sid);
    record.parts.generation = generation;
    record.stop = on_release([stopped] { stopped->store(true); });
    session.screen_share.with([&](auto& slot) { slot = std::move(record); });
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
  EXPECT_TRUE(session.screen_share.with([](const auto& s) { return s.has_value(); }));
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
  session.camera.with([&](auto& slot) { slot = CameraRecord{"r", "TR_cam", on_release([stopped] { stopped->store(true); }), 5}; });
  run(session.stop_camera_if(4));
  EXPECT_FALSE(stopped->load());
  EXPECT_TRUE(events().empty());
  run(session.stop_camera_if(5));
  EXPECT_TRUE(stopped->load());
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Camera>(seen[0]));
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

TEST(ShareSoundPump, TakesWhatIsQueuedAndEndsWhenTheCaptureCloses) {
  zorv_rt::Runtime rt;
  auto source = livekit_ffi::new_audio_track_source({}, 48000, 2, 0);
  // Eleven chunks wait (two not 10 ms of stereo), and the capture has ended.
  auto rx = [] {
    auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
    for (size_t n : {960, 959, 962, 960, 960, 960, 960, 960, 960, 960, 960}) EXPECT_TRUE(tx.send(AudioChunk(n, 100)));
    return std::move(rx);
  }();
  auto pump = rt.spawn(share_sound_pump(source, std::move(rx)));
  EXPECT_TRUE(pump.join_blocking().has_value());
}

}  // namespace
}  // namespace zorv_call::session

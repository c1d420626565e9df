// The line guard in a call whose incoming link turns lossy and slow at the test media server:
// the camera it receives is asked for its low layer, and for the high one again once the link
// is well.
#include <atomic>

#include "call_fixture.h"
#include "line_guard/line_guard.h"
#include "room/track/track_stats.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;
namespace lp = livekit_protocol;

MediaServer::Options relayed() {
  MediaServer::Options o;
  o.relay_media = true;
  return o;
}

class LineGuardE2E : public CallFixture {
 public:
  LineGuardE2E() : CallFixture(relayed()) {}

  // Whether the connection that brings p's track has a round trip in its statistics yet.
  bool round_trip_measured(const std::string& sid) {
    auto room = session_->room_named("a");
    auto p = room ? room->participant_by_identity("p") : std::nullopt;
    if (!p) return false;
    for (auto& [s, publication] : p->track_publications()) {
      auto track = publication.track();
      if (s.value != sid || !track) continue;
      auto report = rt_.block_on(livekit::room::track::get_stats(*track));
      if (!report) return false;
      for (auto& r : *report)
        if (r.type == "candidate-pair" && r.members.value("nominated", false) &&
            r.members.value("currentRoundTripTime", 0.0) > 0)
          return true;
    }
    return false;
  }
};

TEST_F(LineGuardE2E, ALossySlowLineLowersTheWantedQualityUntilItIsWellAgain) {
  start_session(quiet_audio(), nullptr, line_guard::make({.period = 250ms}));
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 640, 360);
  publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  const auto camera = publish(*p.room, LocalTrack(media.camera), TrackSource::Camera, /*simulcast=*/true).sid().value;
  ASSERT_TRUE(next_event<event::Track>([](auto& e) { return e.source == "camera" && e.subscribed; }));
  auto wish = [&] { return server_.video_wish("a", "me", camera); };
  // A well line until its round trip has been measured: the guard has its baseline.
  ASSERT_TRUE(eventually([&] { return round_trip_measured(camera); }, 30s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(wish());
  EXPECT_EQ(wish()->quality, lp::VideoQuality::High);
  EXPECT_FALSE(wish()->disabled);

  ASSERT_TRUE(server_.set_link_fault("a", "me", 0.1, 400ms));
  EXPECT_TRUE(eventually([&] { return wish()->quality == lp::VideoQuality::Low; }, 30s));

  ASSERT_TRUE(server_.set_link_fault("a", "me", 0, 0ms));
  EXPECT_TRUE(eventually([&] { return wish()->quality == lp::VideoQuality::High && !wish()->disabled; }, 60s));
  EXPECT_TRUE(session_->remote_media().held_off_for_testing().empty());
}

// The line guard, telling when a room's guard ended.
struct EndTold final : RoomGuard {
  std::atomic<bool> ended{false};
  asio::awaitable<void> guard(std::shared_ptr<GuardedRooms> s, std::string room, std::weak_ptr<Room> handle) override {
    co_await line_guard::guard_line(std::move(s), std::move(room), std::move(handle), {.period = 100ms});
    ended.store(true);
  }
};

// With the guard off, the room's guard ends as it starts, while the room goes on, and measures
// nothing: the camera of a line that turned bad stays at its high layer.
TEST_F(LineGuardE2E, OffInTheEnvironmentTheGuardNeverMeasures) {
  setenv("ZORV_LINE_GUARD", "off", 1);
  auto guard = std::make_shared<EndTold>();
  start_session(quiet_audio(), nullptr, guard);
  auto& ended = guard->ended;
  connect();
  auto& p = join_peer("p");
  Media media(factory_, 640, 360);
  publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  const auto camera = publish(*p.room, LocalTrack(media.camera), TrackSource::Camera, true).sid().value;
  ASSERT_TRUE(next_event<event::Track>([](auto& e) { return e.source == "camera" && e.subscribed; }));
  ASSERT_TRUE(server_.set_link_fault("a", "me", 0.2, 500ms));
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 5s)) << "a guard that is off ends at once";
  EXPECT_TRUE(session_->room_named("a")) << "the room goes on without it";
  EXPECT_EQ(server_.video_wish("a", "me", camera)->quality, lp::VideoQuality::High);
  EXPECT_TRUE(session_->remote_media().held_off_for_testing().empty());
  unsetenv("ZORV_LINE_GUARD");
}

}  // namespace
}  // namespace zorv_call::session::test

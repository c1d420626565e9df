// A receiver whose peer sends video with RTP timestamps that jump by about 2^31 ticks, forwards
// and backwards. The library extrapolates such a frame's local time hours into the past; on a
// machine whose monotonic clock is younger than that the process used to abort. The server
// runs as a program of its own so that this process keeps the program's own clock.
#include <gtest/gtest.h>

#include "../participants/mini_room.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "../rtc_engine/server_test.h"
#include "media_server_program.h"
#include "room/room.h"

namespace livekit::room::test {
namespace {

using namespace std::chrono_literals;
using participant::test::eventually;
using participant::test::FrameSink;
using participant::test::StillFeed;

constexpr uint32_t kHalfRange = 1u << 31;
constexpr uint32_t kTwentySeconds = 90'000 * 20;  // video ticks

class TimestampJumps : public ::testing::TestWithParam<bool> {
 public:
  RoomOptions options(bool encrypted) {
    RoomOptions o;
    o.engine.session.factory = factory_;
    if (encrypted) {
      livekit_ffi::KeyProviderOptions k;
      k.key_ring_size = 16;
      k.ratchet_salt = {'s', 'a', 'l', 't'};
      e2ee::KeyProvider provider(livekit_ffi::new_key_provider(k));
      EXPECT_TRUE(provider.set_key(participant::ParticipantIdentity{"alice"}, 0, std::vector<std::uint8_t>(16, 7)));
      o.encryption = E2eeOptions{provider};
    }
    return o;
  }
  Room::Connected join(const std::string& identity, bool encrypted) {
    auto c = rt_.block_on(Room::connect(server_.url(), server_.token("r", identity), options(encrypted)));
    if (!c) ADD_FAILURE() << c.error().to_string();
    return std::move(*c);
  }

  MediaServerProgram server_{ZORV_MEDIA_SERVER_PROGRAM};
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  zorv_rt::Runtime rt_{zorv_rt::RuntimeOptions{.worker_threads = 4}};
};

TEST_P(TimestampJumps, ReceiverLivesAndPicturesResume) {
  const bool encrypted = GetParam();
  ASSERT_FALSE(server_.url().empty()) << "the media server program did not start";
  auto alice = join("alice", encrypted);
  auto source = livekit_ffi::new_video_track_source({320, 240}, false);
  auto camera = track::LocalVideoTrack::create_video_track("camera", source, factory_);
  ASSERT_TRUE(camera);
  StillFeed feed(source, 320, 240, 120, 90, 200);
  TrackPublishOptions o;
  o.source = track::TrackSource::Camera;
  o.video_codec = VideoCodec::VP8;
  ASSERT_TRUE(rt_.block_on(alice.room->local_participant().publish_track(track::LocalTrack(*camera), o)));

  auto bob = join("bob", encrypted);
  auto subscribed = server_test::pick_event(rt_, bob.events, 20s, [](RoomEvent& e) -> std::optional<track::RemoteTrack> {
    auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
    if (s && s->track.kind() == track::TrackKind::Video) return s->track;
    return std::nullopt;
  });
  ASSERT_TRUE(subscribed);
  FrameSink frames;
  auto* video = static_cast<webrtc::VideoTrackInterface*>(subscribed->inner()->rtc_track->rtc_track());
  video->AddOrUpdateSink(&frames, rtc::VideoSinkWants());
  ASSERT_TRUE(eventually([&] { return frames.frames > 10; }));

  // Each shift adds to the last: just under half the range reads as a jump forwards, just over
  // it as one backwards. A sender whose clock moves by 6.63 hours moves its timestamps by
  // 2^31 - 38 ticks; the others straddle half the range by 20 seconds.
  const struct {
    const char* reads_as;
    uint32_t ticks;
  } jumps[] = {
      {"forwards", kHalfRange - 38},
      {"forwards", kHalfRange - 38},
      {"backwards", kHalfRange + 38},
      {"backwards", kHalfRange + 38},
      {"forwards", kHalfRange - kTwentySeconds},
      {"backwards", kHalfRange + kTwentySeconds},
      {"backwards", kHalfRange + kTwentySeconds},
      {"forwards", kHalfRange - kTwentySeconds},
  };
  for (const auto& jump : jumps) {
    EXPECT_EQ(server_.fault("shift-video-timestamps " + std::to_string(jump.ticks)), "shifted");
    const int before = frames.frames;
    EXPECT_TRUE(eventually([&] { return frames.frames > before + 15; }, 5s))
        << "no pictures after a jump " << jump.reads_as << " (" << frames.frames - before << ")";
  }
  video->RemoveSink(&frames);
  EXPECT_TRUE(rt_.block_on(alice.room->close()));
  EXPECT_TRUE(rt_.block_on(bob.room->close()));
}

INSTANTIATE_TEST_SUITE_P(Streams, TimestampJumps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace livekit::room::test

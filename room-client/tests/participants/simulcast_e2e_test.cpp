// Simulcast through the test media server: a 720p camera goes out in three layers, each
// subscriber receives the layer it asks for, and layers nobody asks for are switched off at the
// publisher (dynacast).
#include <gtest/gtest.h>

#include "../room/room_fixture.h"
#include "mini_room.h"

namespace livekit::room {
namespace {
using namespace test;
namespace pt = participant::test;
using participant::test::listen;
using participant::test::Media;
using Q = livekit_protocol::VideoQuality;

// "f+h+q+": the publisher's layers and whether each is sent.
std::string active(const track::LocalVideoTrack& camera) {
  std::string out;
  for (const auto& l : camera.publishing_layers()) out += l.rid + (l.active ? "+" : "-");
  return out;
}

using SimulcastE2E = RoomFixture;

TEST_F(SimulcastE2E, SubscriberGetsTheLayerItAsksForAndUnwantedLayersStop) {
  auto a = join("alice", "layers");
  auto b = join("bob", "layers");
  Media media(factory_, 1280, 720);
  TrackPublishOptions options;
  options.source = track::TrackSource::Camera;
  auto pub = rt_.block_on(a.room->local_participant().publish_track(track::LocalTrack(media.camera), options));
  ASSERT_TRUE(pub) << pub.error().to_string();
  EXPECT_TRUE(pub->is_simulcasted());
  EXPECT_EQ(active(media.camera), "f+h+q+");

  std::optional<RemoteTrackPublication> remote;
  ASSERT_TRUE(wait_for(b.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
    if (s) remote = s->publication;
    return s != nullptr;
  }));
  EXPECT_TRUE(remote->is_simulcasted());
  auto alice = b.room->participant_by_identity("alice");
  ASSERT_TRUE(alice);
  auto seen = listen(*alice);
  ASSERT_TRUE(seen->video);

  // The top layer, once the sender has ramped up to it (a busy encoder may scale it down
  // somewhat, never to the middle layer's size).
  remote->set_video_quality(Q::High);
  EXPECT_TRUE(pt::eventually([&] { return seen->frames->width > 640; }, 30s)) << "width " << seen->frames->width;

  // The bottom layer: a quarter of the width; nobody takes the two above it any more, so the
  // publisher stops encoding them.
  remote->set_video_quality(Q::Low);
  EXPECT_TRUE(pt::eventually([&] { return seen->frames->width > 0 && seen->frames->width <= 320; }))
      << "width " << seen->frames->width;
  EXPECT_TRUE(pt::eventually([&] { return active(media.camera) == "f-h-q+"; })) << active(media.camera);
  auto saved = media.camera.subscribed_qualities();
  ASSERT_TRUE(saved);

  // Asking for the middle layer switches it on again.
  remote->set_video_quality(Q::Medium);
  EXPECT_TRUE(pt::eventually([&] { return active(media.camera) == "f-h+q+"; })) << active(media.camera);
  EXPECT_TRUE(pt::eventually([&] { return seen->frames->width > 320 && seen->frames->width <= 640; }))
      << "width " << seen->frames->width;
  close(*a.room);
  close(*b.room);
}

}  // namespace
}  // namespace livekit::room

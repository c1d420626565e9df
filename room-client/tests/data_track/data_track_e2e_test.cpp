// Data tracks between two rooms on the test media server, over real WebSocket signaling and
// real peer connections: publication, subscription, frames in order, the end of a track,
// refusals, and packets that no publisher could have sent.
#include <gtest/gtest.h>

#include <thread>

#include "../room/room_fixture.h"

namespace livekit::room {
namespace {

using namespace server_test;
namespace dt = livekit::data_track;

class DataTrackTest : public test::RoomFixture {
 public:
  Room::Connected join(const std::string& identity, std::optional<E2eeOptions> encryption = std::nullopt) {
    auto o = options();
    o.encryption = std::move(encryption);
    return join_with(identity, std::move(o));
  }

  std::optional<dt::RemoteDataTrack> published_at(Room::Connected& at, const std::string& name) {
    auto e = first_event(at.events, [&](const RoomEvent& e) {
      auto* p = std::get_if<RoomEvent::DataTrackPublished>(&e.event);
      return p && p->track.info().name == name;
    });
    if (!e) return std::nullopt;
    return std::get<RoomEvent::DataTrackPublished>(e->event).track;
  }

  // The next frame, or nullopt when the subscription ended or `wait` passed.
  std::optional<dt::DataTrackFrame> next_frame(dt::DataTrackSubscription& sub, zorv_rt::Duration wait = 20s) {
    return rt_.block_on([](dt::DataTrackSubscription& sub, zorv_rt::Duration wait) -> asio::awaitable<std::optional<dt::DataTrackFrame>> {
      auto deadline = zorv_rt::sleep_branch(wait);
      auto ready = co_await zorv_rt::select(sub.frames(), deadline);
      if (ready.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(ready));
    }(sub, wait));
  }

  dt::LocalDataTrack publish(Room& room, const std::string& name) {
    auto t = rt_.block_on(room.publish_data_track(dt::DataTrackOptions{name, {}, {}}));
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    return std::move(*t);
  }

  dt::DataTrackSubscription subscribe(const dt::RemoteDataTrack& track) {
    auto s = rt_.block_on(track.subscribe());
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return std::move(*s);
  }

  static std::vector<std::uint8_t> frame_bytes(std::uint32_t i, std::size_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t k = 0; k < size; ++k) v[k] = static_cast<std::uint8_t>(i * 31 + k);
    if (size >= 4)
      for (int k = 0; k < 4; ++k) v[k] = static_cast<std::uint8_t>(i >> (8 * k));
    return v;
  }
  static std::uint32_t index_of(const dt::DataTrackFrame& f) {
    std::uint32_t i = 0;
    for (int k = 0; k < 4; ++k) i |= std::uint32_t(f.payload[k]) << (8 * k);
    return i;
  }

  void close(Room& room) { close_tasks(room); }
};

TEST_F(DataTrackTest, FramesOfAPublishedTrackReachTheSubscriberInOrder) {
  auto alice = join("alice");
  auto bob = join("bob");
  auto local = publish(*alice.room, "telemetry");
  EXPECT_TRUE(local.info().sid.starts_with("DTR_"));
  auto remote = published_at(bob, "telemetry");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->info().sid, local.info().sid);
  EXPECT_EQ(remote->info().publisher_identity, "alice");
  auto sub = subscribe(*remote);

  // One at a time, small and cut into several packets: every frame arrives whole. The
  // channel does not resend what the network lost (a burst of a large frame can overflow a
  // socket buffer on the way), so a frame that did not come is pushed again as a new one.
  const std::vector<std::size_t> sizes = {4, 1000, 16'000, 40'000, 200'000};
  int resent = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    const auto size = sizes[i % sizes.size()];
    std::optional<dt::DataTrackFrame> f;
    for (int attempt = 0; attempt < 5 && !f; ++attempt) {
      if (attempt > 0) ++resent;
      ASSERT_TRUE(local.try_push(dt::DataTrackFrame{frame_bytes(i, size), 5000 + i}));
      f = next_frame(sub, 3s);
    }
    ASSERT_TRUE(f) << "frame " << i << " routed " << server_.routed_data_track_packets() << " delivered "
                   << bob.room->data_track_stats()->frames_delivered << " dropped "
                   << bob.room->data_track_stats()->packets_dropped;
    EXPECT_EQ(f->payload, frame_bytes(i, size));
    EXPECT_EQ(f->user_timestamp, 5000 + i);
  }
  EXPECT_LE(resent, 10);

  // A burst (within what a subscription holds for a slow reader): a frame not yet sent gives
  // way to a newer one, so some may be skipped, but what arrives comes in order and the
  // newest frame arrives.
  const std::uint32_t first = 100, last = 160;
  for (std::uint32_t i = first; i <= last; ++i) {
    auto pushed = local.try_push(dt::DataTrackFrame{frame_bytes(i, 600), std::nullopt});
    if (!pushed) {
      EXPECT_EQ(pushed.error().kind, dt::PushFrameError::Kind::QueueFull);
    }
    if (i == last) {
      ASSERT_TRUE(pushed);
    }
  }
  std::uint32_t previous = 0;
  for (;;) {
    auto f = next_frame(sub);
    ASSERT_TRUE(f);
    auto i = index_of(*f);
    EXPECT_GT(i, previous);
    EXPECT_EQ(f->payload, frame_bytes(i, 600));
    previous = i;
    if (i == last) break;
  }
  close(*alice.room);
  close(*bob.room);
}

TEST_F(DataTrackTest, UnpublishingEndsTheSubscription) {
  auto alice = join("alice");
  auto bob = join("bob");
  auto local = publish(*alice.room, "cursor");
  auto remote = published_at(bob, "cursor");
  ASSERT_TRUE(remote);
  auto sub = subscribe(*remote);
  ASSERT_TRUE(local.try_push(dt::DataTrackFrame{{1, 2, 3, 4}, std::nullopt}));
  ASSERT_TRUE(next_frame(sub));

  rt_.block_on(local.unpublish());
  EXPECT_FALSE(local.is_published());
  auto gone = first_event(bob.events, [&](const RoomEvent& e) {
    auto* u = std::get_if<RoomEvent::DataTrackUnpublished>(&e.event);
    return u && u->sid == local.info().sid;
  });
  EXPECT_TRUE(gone);
  EXPECT_FALSE(next_frame(sub));  // ended, not timed out: the subscription is over
  EXPECT_FALSE(remote->is_published());
  auto again = rt_.block_on(remote->subscribe());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, dt::SubscribeError::Kind::Unpublished);
  close(*alice.room);
  close(*bob.room);
}

TEST_F(DataTrackTest, ALateJoinerLearnsOfTracksAndAPublisherLeavingEndsThem) {
  auto alice = join("alice");
  auto local = publish(*alice.room, "map");
  auto bob = join("bob");
  auto remote = published_at(bob, "map");
  ASSERT_TRUE(remote);
  auto sub = subscribe(*remote);
  ASSERT_TRUE(local.try_push(dt::DataTrackFrame{{9}, std::nullopt}));
  auto f = next_frame(sub);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, std::vector<std::uint8_t>{9});
  close(*alice.room);
  EXPECT_TRUE(first_event(bob.events, [](const RoomEvent& e) { return std::holds_alternative<RoomEvent::DataTrackUnpublished>(e.event); }));
  EXPECT_FALSE(next_frame(sub));
  close(*bob.room);
}

TEST_F(DataTrackTest, RefusedPublicationsSayWhy) {
  auto alice = join("alice");
  auto kept = publish(*alice.room, "one");
  auto twice = rt_.block_on(alice.room->publish_data_track(dt::DataTrackOptions{"one", {}, {}}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, dt::PublishError::Kind::DuplicateName);
  server_.refuse_data_tracks(true);
  auto refused = rt_.block_on(alice.room->publish_data_track(dt::DataTrackOptions{"two", {}, {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "failed to publish data track: not allowed");
  EXPECT_TRUE(kept.is_published());
  close(*alice.room);
  auto after = rt_.block_on(alice.room->publish_data_track(dt::DataTrackOptions{"three", {}, {}}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, dt::PublishError::Kind::Closed);
  EXPECT_FALSE(kept.is_published());
}

TEST_F(DataTrackTest, MalformedPacketsAreDroppedAndTheTrackKeepsWorking) {
  auto alice = join("alice");
  auto bob = join("bob");
  auto local = publish(*alice.room, "feed");
  auto remote = published_at(bob, "feed");
  ASSERT_TRUE(remote);
  auto sub = subscribe(*remote);
  ASSERT_TRUE(local.try_push(dt::DataTrackFrame{{1}, std::nullopt}));
  ASSERT_TRUE(next_frame(sub));

  // Straight onto bob's channel: too short, a future version, an unknown handle, a packet
  // index past its frame, and a frame claiming more packets than any frame may have.
  std::vector<std::vector<std::uint8_t>> hostile = {
      {},
      {0x00, 0x01},
      {0xf0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {0x00, 0xfe, 0xed, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 42},
      {0x00, 0, 1, 0, 0, 0, 0, 0, 9, 0, 5, 0, 2, 42},
      {0x00, 0, 1, 0, 0, 0, 0, 0, 9, 0, 0, 0xff, 0xff, 42},
  };
  const auto dropped_before = bob.room->data_track_stats()->packets_dropped.load();
  for (auto& p : hostile) ASSERT_TRUE(server_.send_data_track_packet("r", "bob", p));
  // Every one but the empty message (which may never reach the channel's callback) is
  // dropped with its reason logged.
  auto stats = bob.room->data_track_stats();
  auto all_dropped = [&] { return stats->packets_dropped.load() - dropped_before >= hostile.size() - 1; };
  for (int i = 0; i < 1000 && !all_dropped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(all_dropped());
  // Handle 1 is bob's only subscription (the server's numbering starts there): the track
  // goes on.
  ASSERT_TRUE(local.try_push(dt::DataTrackFrame{{2, 2}, std::nullopt}));
  auto f = next_frame(sub);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, (std::vector<std::uint8_t>{2, 2}));
  close(*alice.room);
  close(*bob.room);
}

TEST_F(DataTrackTest, AResumeTellsTheServerOfOurDataTracks) {
  auto alice = join("alice");
  auto local = publish(*alice.room, "pose");
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  ASSERT_TRUE(first_event(alice.events, [](const RoomEvent& e) { return std::holds_alternative<RoomEvent::Reconnected>(e.event); }));
  std::optional<livekit_protocol::SyncState> sync;
  for (int i = 0; i < 500 && !sync; ++i) {
    sync = server_.last_sync_state("r", "alice");
    if (!sync) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sync);
  ASSERT_EQ(sync->publish_data_tracks.size(), 1u);
  ASSERT_TRUE(sync->publish_data_tracks[0].info);
  EXPECT_EQ(sync->publish_data_tracks[0].info->sid, local.info().sid);
  EXPECT_EQ(sync->publish_data_tracks[0].info->name, "pose");
  EXPECT_EQ(sync->publish_data_tracks[0].info->pub_handle, local.info().handle);
  close(*alice.room);
}

TEST_F(DataTrackTest, AnEncryptedRoomSealsFramesAndTheSubscriberOpensThem) {
  // Both know alice's key: she seals with it, bob opens with it.
  auto alice = join("alice", alice_key());
  auto bob = join("bob", alice_key());
  auto local = publish(*alice.room, "secret");
  EXPECT_TRUE(local.info().encrypted);
  auto remote = published_at(bob, "secret");
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->info().encrypted);
  auto sub = subscribe(*remote);
  std::optional<dt::DataTrackFrame> f;
  for (int attempt = 0; attempt < 5 && !f; ++attempt) {
    ASSERT_TRUE(local.try_push(dt::DataTrackFrame{frame_bytes(1, 30'000), 77}));
    f = next_frame(sub, 3s);
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, frame_bytes(1, 30'000));
  EXPECT_EQ(f->user_timestamp, 77u);
  EXPECT_EQ(bob.room->data_track_stats()->packets_dropped.load(), 0u);
  close(*alice.room);
  close(*bob.room);
}

}  // namespace
}  // namespace livekit::room

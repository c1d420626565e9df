// Encrypted media through the test media server, which forwards the sealed frames as they
// came: participants who share the key hear and see each other; one with another key reports
// that it cannot decrypt and decodes nothing.
#include <gtest/gtest.h>

#include "../rtc_engine/server_test.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_test/media_server.h"
#include "mini_room.h"
#include "room/e2ee/manager.h"
#include "zorv_rt/runtime.h"

namespace livekit::room::participant {
namespace {
using namespace server_test;
using namespace test;
using e2ee::FrameCryptionState;

const std::vector<uint8_t> kRoomKey(32, 0x5a);
const std::vector<uint8_t> kOtherKey(32, 0xa5);

class EncryptedMediaE2E : public server_test::ServerTest {
 protected:
  void TearDown() override {
    for (auto& p : peers_)
      if (p) {
        if (p->e2ee) p->e2ee->cleanup();
        rt_.block_on(p->engine->close());
      }
  }

  std::shared_ptr<Peer> join(const std::string& identity, e2ee::E2eeOptions options) {
    auto p = connect_peer(rt_, server_.url(), MediaServer::token("secret", identity), identity, factory_,
                          std::move(options));
    peers_.push_back(p);
    return p;
  }

  void publish(const std::shared_ptr<Peer>& peer, Media& media) {
    TrackPublishOptions mic;
    mic.source = track::TrackSource::Microphone;
    auto a = rt_.block_on(peer->local->publish_track(track::LocalTrack(media.mic), mic));
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_TRUE(a->is_encrypted());
    TrackPublishOptions cam;
    cam.source = track::TrackSource::Camera;
    cam.simulcast = false;
    auto v = rt_.block_on(peer->local->publish_track(track::LocalTrack(media.camera), cam));
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_TRUE(v->is_encrypted());
  }

  std::vector<std::shared_ptr<Peer>> peers_;
};

TEST_F(EncryptedMediaE2E, SharedKeyDecodesBothWaysAndAnotherKeyReportsFailure) {
  auto a = join("alice", shared_key(kRoomKey, {"alice", "bob"}));
  auto b = join("bob", shared_key(kRoomKey, {"alice", "bob"}));
  auto c = join("carol", shared_key(kOtherKey, {"alice", "bob"}));
  ASSERT_TRUE(a && b && c);
  Media a_media(factory_, 640, 360), b_media(factory_, 640, 360);
  publish(a, a_media);
  publish(b, b_media);

  ASSERT_TRUE(eventually([&] { return b->saw("subscribed microphone") && b->saw("subscribed camera"); }));
  ASSERT_TRUE(eventually([&] { return a->saw("subscribed microphone") && a->saw("subscribed camera"); }));
  ASSERT_TRUE(eventually([&] { return c->saw("subscribed microphone") && c->saw("subscribed camera"); }));

  // Each side's manager holds a cryptor for its own two tracks and for the other's two.
  EXPECT_EQ(a->e2ee->frame_cryptors().size(), 4u);
  EXPECT_EQ(b->e2ee->frame_cryptors().size(), 4u);

  auto at_b = listen(*b, "alice");
  auto at_a = listen(*a, "bob");
  ASSERT_TRUE(at_b && at_a && at_b->audio && at_b->video && at_a->audio && at_a->video);
  EXPECT_TRUE(eventually([&] {
    return at_b->level->max_peak > 1000 && at_b->frames->frames > 10 && at_a->level->max_peak > 1000 &&
           at_a->frames->frames > 10;
  }));
  EXPECT_TRUE(b->saw_state("alice", FrameCryptionState::kOk));
  EXPECT_TRUE(a->saw_state("bob", FrameCryptionState::kOk));

  // Carol's key is not the room's: her cryptors for alice's tracks say so, and nothing of
  // alice's reaches her decoders (what plays is silence and concealment, far below the tone).
  EXPECT_TRUE(eventually([&] { return c->saw_state("alice", FrameCryptionState::kDecryptionFailed); }));
  auto at_c = listen(*c, "alice");
  ASSERT_TRUE(at_c && at_c->video && at_c->audio);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(at_c->frames->frames, 0);
  EXPECT_LT(at_c->level->max_peak, 1000);
  EXPECT_FALSE(c->saw_state("alice", FrameCryptionState::kOk));

  // Unpublishing lets the publisher's cryptor go.
  auto gone = rt_.block_on(a->local->unpublish_track(a_media.camera.sid()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(a->e2ee->frame_cryptors().size(), 3u);
}

}  // namespace
}  // namespace livekit::room::participant

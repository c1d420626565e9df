// Encrypted media through the test media server, which forwards the sealed frames as they
// came: participants who share the key hear and see each other; one with another key reports
// that it cannot decrypt and decodes nothing.
#include <gtest/gtest.h>

#include "client/transport/network_transport.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_test/media_server.h"
#include "mini_room.h"
#include "room/e2ee/manager.h"
#include "zorv_rt/runtime.h"

namespace livekit::room::participant {
namespace {
using livekit_test::MediaServer;
using namespace std::chrono_literals;
using namespace test;
using e2ee::FrameCryptionState;

const std::vector<uint8_t> kRoomKey(32, 0x5a);
const std::vector<uint8_t> kOtherKey(32, 0xa5);

// A key provider holding `key` for alice and bob.
e2ee::E2eeOptions options_with(const std::vector<uint8_t>& key) {
  livekit_ffi::KeyProviderOptions o;
  o.ratchet_salt = {'z', 'o', 'r', 'v'};
  o.failure_tolerance = 0;
  e2ee::KeyProvider provider(livekit_ffi::new_key_provider(o));
  for (const char* id : {"alice", "bob"}) provider.set_key(ParticipantIdentity{id}, 0, key);
  return e2ee::E2eeOptions{provider, e2ee::EncryptionType::Gcm};
}

class EncryptedMediaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
    zorv_rt::RuntimeOptions ro;
    ro.worker_threads = 4;
    rt_.emplace(ro);
  }
  void TearDown() override {
    for (auto& p : peers_)
      if (p) {
        if (p->e2ee) p->e2ee->cleanup();
        rt_->block_on(p->engine->close());
      }
  }

  std::shared_ptr<Peer> join(const std::string& identity, e2ee::E2eeOptions options) {
    auto p = connect_peer(*rt_, server_.url(), MediaServer::token("secret", identity), identity, factory_,
                          std::move(options));
    peers_.push_back(p);
    return p;
  }

  void publish(const std::shared_ptr<Peer>& peer, Media& media) {
    TrackPublishOptions mic;
    mic.source = track::TrackSource::Microphone;
    auto a = rt_->block_on(peer->local->publish_track(track::LocalTrack(media.mic), mic));
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_TRUE(a->is_encrypted());
    TrackPublishOptions cam;
    cam.source = track::TrackSource::Camera;
    cam.simulcast = false;
    auto v = rt_->block_on(peer->local->publish_track(track::LocalTrack(media.camera), cam));
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_TRUE(v->is_encrypted());
  }

  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ = livekit_ffi::create_peer_connection_factory([] {
    livekit_ffi::PeerConnectionFactoryOptions o;
    o.loopback_only = true;
    return o;
  }());
  std::optional<zorv_rt::Runtime> rt_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

TEST_F(EncryptedMediaE2E, SharedKeyDecodesBothWaysAndAnotherKeyReportsFailure) {
  auto a = join("alice", options_with(kRoomKey));
  auto b = join("bob", options_with(kRoomKey));
  auto c = join("carol", options_with(kOtherKey));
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
  auto gone = rt_->block_on(a->local->unpublish_track(a_media.camera.sid()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(a->e2ee->frame_cryptors().size(), 3u);
}

}  // namespace
}  // namespace livekit::room::participant

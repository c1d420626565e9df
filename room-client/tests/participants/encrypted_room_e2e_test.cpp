// Encrypted rooms through the test media server: the room hands its cryptors' states on as
// room events, and seals its data, which only rooms with the key can read.
#include <gtest/gtest.h>

#include "../room/room_fixture.h"
#include "mini_room.h"
#include "room/e2ee/manager.h"

namespace livekit::room {
namespace {
using namespace test;
namespace pt = participant::test;
using participant::test::Media;
using e2ee::FrameCryptionState;

const std::vector<uint8_t> kRoomKey(32, 0x5a);
const std::vector<uint8_t> kOtherKey(32, 0xa5);

class EncryptedRoomE2E : public RoomFixture {
 protected:
  Room::Connected join_encrypted(const std::string& identity, std::optional<E2eeOptions> encryption) {
    auto o = options();
    o.encryption = std::move(encryption);
    return join_with(identity, std::move(o), "secret");
  }

  void publish(Room& room, Media& media) {
    TrackPublishOptions mic;
    mic.source = track::TrackSource::Microphone;
    auto a = rt_.block_on(room.local_participant().publish_track(track::LocalTrack(media.mic), mic));
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_TRUE(a->is_encrypted());
    TrackPublishOptions cam;
    cam.source = track::TrackSource::Camera;
    cam.simulcast = false;
    auto v = rt_.block_on(room.local_participant().publish_track(track::LocalTrack(media.camera), cam));
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_TRUE(v->is_encrypted());
  }

  // Waits until `events` has told of both tracks of `from` being subscribed.
  bool both_subscribed(zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& events, const std::string& from) {
    int count = 0;
    return wait_for(events, [&](const RoomEvent& e) {
      if (auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event))
        if (s->participant.identity().value == from) ++count;
      return count == 2;
    });
  }

  // Whether a state change of `identity`'s cryptor to `state` arrives in time.
  bool state_reported(zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& events, const std::string& identity,
                      FrameCryptionState state) {
    return wait_for(events, [&](const RoomEvent& e) {
      auto* s = std::get_if<RoomEvent::E2eeStateChanged>(&e.event);
      return s && s->participant.identity().value == identity && s->state == state;
    });
  }

  // Whether a text stream has been opened among the events already there.
  static bool any_text(zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& events) {
    for (auto e = events.try_recv(); e; e = events.try_recv())
      if (is<RoomEvent::TextStreamOpened>(*e)) return true;
    return false;
  }

  // The text of the next text stream that arrives, or none in time.
  std::optional<std::string> next_text(zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& events) {
    std::shared_ptr<data_stream::StreamReader> reader;
    if (!wait_for(events, [&](const RoomEvent& e) {
          auto* t = std::get_if<RoomEvent::TextStreamOpened>(&e.event);
          if (t) reader = t->reader;
          return t != nullptr;
        }))
      return std::nullopt;
    auto text = rt_.block_on(reader->read_all());
    if (!text) return std::nullopt;
    return *text;
  }
};

TEST_F(EncryptedRoomE2E, CryptorStatesBecomeRoomEvents) {
  auto a = join_encrypted("alice", pt::shared_key(kRoomKey, {"alice", "bob"}));
  auto b = join_encrypted("bob", pt::shared_key(kRoomKey, {"alice", "bob"}));
  auto c = join_encrypted("carol", pt::shared_key(kOtherKey, {"alice", "bob", "carol"}));
  Media media(factory_, 640, 360);
  publish(*a.room, media);
  ASSERT_TRUE(both_subscribed(b.events, "alice"));

  // The room gives every published and subscribed encrypted track its cryptor.
  EXPECT_EQ(a.room->e2ee_manager().frame_cryptors().size(), 2u);
  EXPECT_EQ(b.room->e2ee_manager().frame_cryptors().size(), 2u);
  EXPECT_TRUE(state_reported(b.events, "alice", FrameCryptionState::kOk));
  EXPECT_TRUE(state_reported(c.events, "alice", FrameCryptionState::kDecryptionFailed));

  // Unpublishing lets the publisher's cryptor go, and the subscriber's with it.
  ASSERT_TRUE(rt_.block_on(a.room->local_participant().unpublish_track(media.camera.sid())));
  EXPECT_EQ(a.room->e2ee_manager().frame_cryptors().size(), 1u);
  EXPECT_TRUE(pt::eventually([&] { return b.room->e2ee_manager().frame_cryptors().size() == 1u; }));

  // Alice leaves while her sealed microphone is still subscribed: the others switch its track
  // off and let its cryptors go (switching a received track that has a cryptor used to end the
  // process inside the library).
  close(*a.room);
  EXPECT_TRUE(wait_for<RoomEvent::ParticipantDisconnected>(b.events));
  EXPECT_TRUE(pt::eventually([&] { return b.room->e2ee_manager().frame_cryptors().empty(); }));
  EXPECT_TRUE(pt::eventually([&] { return c.room->e2ee_manager().frame_cryptors().empty(); }));
  for (auto* r : {&b, &c}) close(*r->room);
}

TEST_F(EncryptedRoomE2E, DataTravelsSealedAndOpensOnlyWithTheKey) {
  auto a = join_encrypted("alice", pt::shared_key(kRoomKey, {"alice", "bob"}));
  auto b = join_encrypted("bob", pt::shared_key(kRoomKey, {"alice", "bob"}));
  auto c = join_encrypted("carol", pt::shared_key(kOtherKey, {"alice", "bob", "carol"}));
  auto d = join_encrypted("dave", std::nullopt);
  ASSERT_TRUE(pt::eventually([&] { return a.room->remote_participants().size() == 3; }));
  ASSERT_TRUE(pt::eventually([&] { return b.room->remote_participants().size() == 3; }));

  // Both ways between the rooms with the key.
  data_stream::TextStreamOptions to_bob;
  to_bob.topic = "chat";
  auto sent = rt_.block_on(a.room->send_text("hello bob", to_bob));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(next_text(b.events), "hello bob");
  auto back = rt_.block_on(b.room->send_text("hello alice", to_bob));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(next_text(a.events), "hello alice");

  // Bob's data arrives encrypted, and alice's room says so of bob.
  auto bob_at_a = a.room->participant_by_identity("bob");
  ASSERT_TRUE(bob_at_a);
  {
    std::shared_lock lock(bob_at_a->inner()->data_encryption_mutex);
    EXPECT_EQ(bob_at_a->inner()->data_encryption, 1);
  }

  // Neither the wrong key nor no key at all reads a word of it (the server relayed both
  // streams to them at the same time as to bob and alice).
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(any_text(c.events));
  EXPECT_FALSE(any_text(d.events));
  for (auto* r : {&a, &b, &c, &d}) close(*r->room);
}

}  // namespace
}  // namespace livekit::room

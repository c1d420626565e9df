// An encrypted call: p's key reaches the session two seconds after p's media does. The session
// tells that p cannot be decrypted, then that it can, pauses p's camera briefly so that a key
// frame comes, and decrypts p's data; what the session sends goes on under its new key index.
#include "session/call_key_provider.h"
#include "call_fixture.h"
#include "session/codec_answers.h"
#include "zorv_rt/time.h"
#include "zorv_test/machine_stalls.h"

#include <iostream>

namespace zorv_call::session::test {
namespace {

using livekit::room::participant::ParticipantIdentity;
using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;

const std::vector<uint8_t> kPeerKey(32, 0x21);
const std::vector<uint8_t> kOurKey(32, 0x42);
const std::vector<uint8_t> kOurNextKey(32, 0x43);

class EncryptedCall : public CallFixture {};

TEST_F(EncryptedCall, APeersLateKeyEndsTheUndecryptableSpellWithAKeyFramePause) {
  start_session();
  // Our key comes before the call; the room takes it as it enters the session.
  session_->set_key("me", 2, kOurKey);
  connect("a", "me", /*encrypted=*/true);
  auto keys = zorv_call::session::make_call_key_provider();
  keys.set_key(ParticipantIdentity{"me"}, 2, kOurKey);
  keys.set_key(ParticipantIdentity{"p"}, 0, kPeerKey);  // last: p's data goes under p's index
  auto& p = join_peer("p", "a", livekit::room::E2eeOptions{keys});
  Media media(factory_, 320, 240);
  publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  const auto camera = publish(*p.room, LocalTrack(media.camera), TrackSource::Camera).sid().value;

  auto undecryptable = next_event<event::Undecryptable>();
  ASSERT_TRUE(undecryptable);
  EXPECT_EQ(undecryptable->identity, "p");
  EXPECT_TRUE(undecryptable->undecryptable);
  ASSERT_TRUE(eventually([&] { return server_.video_wish("a", "me", camera).has_value(); }));
  std::this_thread::sleep_for(2s);

  // The key comes; while the camera pauses for a key frame the server sees it switched off.
  zorv_test::MachineStalls machine;
  std::atomic<bool> watching{true};
  std::optional<std::chrono::steady_clock::time_point> off, on;
  std::thread watch([&] {
    while (watching) {
      const auto wish = server_.video_wish("a", "me", camera);
      const auto now = std::chrono::steady_clock::now();
      if (wish && wish->disabled && !off) off = now;
      if (wish && !wish->disabled && off && !on) on = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  session_->set_key("p", 0, kPeerKey);
  // Filing p's key does not leave our data under p's index.
  EXPECT_EQ(session_->keys().provider().latest_key_index(), 2);
  auto back = next_event<event::Undecryptable>();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->undecryptable);
  eventually([&] { return on.has_value(); }, 3s);
  watching = false;
  watch.join();
  ASSERT_TRUE(off && on);
  const double paused_ms = std::chrono::duration<double, std::milli>(*on - *off).count();
  // A stall of the whole machine within the pause lengthens it by the stall: it cannot make the
  // pause shorter, but past the bound it says nothing of the session.
  EXPECT_GE(paused_ms, 150.0);
  if (!machine.spoiled(*off, *on, 0ms)) EXPECT_LE(paused_ms, 450.0);
  else std::cout << "the key-frame pause of " << paused_ms << " ms held " << machine.describe(*off) << "\n";

  // p's data is decrypted.
  send_data(*p.room, "chat", "sealed");
  auto data = next_event<event::Data>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "sealed");

  // What we send reaches p, and keeps reaching it after we move to our next key index.
  auto room = session_->room_named("a");
  ASSERT_TRUE(room);
  Media ours(factory_, 160, 120);
  auto published = rt_.block_on(room->local_participant().publish_track(
      LocalTrack(ours.mic), [] {
        TrackPublishOptions o;
        o.source = TrackSource::Microphone;
        return o;
      }()));
  ASSERT_TRUE(published) << published.error().to_string();
  session_->apply_own_key();
  std::unique_ptr<livekit::room::participant::test::Received> heard;
  ASSERT_TRUE(eventually([&] {
    auto me = p.room->participant_by_identity("me");
    if (!me || me->track_publications().empty() || !me->track_publications().begin()->second.track()) return false;
    heard = livekit::room::participant::test::listen(*me);
    return heard->audio != nullptr;
  }));
  EXPECT_TRUE(eventually([&] { return heard->level->max_peak > 1000; }));
  keys.set_key(ParticipantIdentity{"me"}, 3, kOurNextKey);
  keys.set_key(ParticipantIdentity{"p"}, 0, kPeerKey);
  session_->set_key("me", 3, kOurNextKey);
  std::this_thread::sleep_for(300ms);
  heard->level->max_peak = 0;
  EXPECT_TRUE(eventually([&] { return heard->level->max_peak > 1000; }, 5s));
  EXPECT_EQ(session_->keys().latest("me").value().first, 3);
  EXPECT_EQ(session_->keys().provider().latest_key_index(), 3);
}

// p's key, filed before the call, moved the provider's latest index to p's, and no room was
// there to take ours back. The room takes our own key as it enters the session, so what we send
// from the first announcement on is sealed with our key, and p reads it.
TEST_F(EncryptedCall, ARoomJoinedAfterAPeersKeyWasFiledSendsUnderOurOwnKey) {
  start_session();
  session_->set_key("me", 2, kOurKey);
  session_->set_key("p", 0, kPeerKey);
  ASSERT_EQ(session_->keys().provider().latest_key_index(), 0);
  auto keys = zorv_call::session::make_call_key_provider();
  keys.set_key(ParticipantIdentity{"me"}, 2, kOurKey);
  keys.set_key(ParticipantIdentity{"p"}, 0, kPeerKey);
  auto& p = join_peer("p", "a", livekit::room::E2eeOptions{keys});
  connect("a", "me", /*encrypted=*/true);
  EXPECT_EQ(session_->keys().provider().latest_key_index(), 2);
  auto heard = livekit::server_test::pick_event(rt_, p.events, 20s, [](RoomEvent& e) -> std::optional<std::string> {
    auto* d = std::get_if<RoomEvent::DataReceived>(&e.event);
    if (!d || d->topic != "zorv.codecs") return std::nullopt;
    return std::string(d->payload.begin(), d->payload.end());
  });
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, codecs_payload(can_read_hevc(), can_read_red()));
}

}  // namespace
}  // namespace zorv_call::session::test

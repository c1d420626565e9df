// The encryption manager's options, keys and data packet encryption, and the data encryption
// record of a remote participant.
#include <gtest/gtest.h>

#include "livekit_ffi/peer_connection_factory.h"
#include "room/e2ee/data_packet_crypto.h"
#include "room/e2ee/engine_data_cryptor.h"

namespace livekit::room::e2ee {
namespace {

// Files the key under "alice" at the given index. Every provider gets the same ring size and salt,
// so two of them differ only in key bytes and index, and equal ones can open each other's data.
KeyProvider make_provider(std::vector<uint8_t> alice_key, int32_t index = 0) {
  livekit_ffi::KeyProviderOptions o;
  o.key_ring_size = 256;
  o.ratchet_salt = {'s', 'a', 'l', 't'};
  KeyProvider p(livekit_ffi::new_key_provider(o));
  EXPECT_TRUE(p.set_key(ParticipantIdentity{"alice"}, index, std::move(alice_key)));
  return p;
}

// Built on the first call and shared by the tests from then on, because the static local is
// initialised just once.
std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory() {
  static auto f = livekit_ffi::create_peer_connection_factory([] { livekit_ffi::PeerConnectionFactoryOptions o; o.loopback_only = true; return o; }());
  return f;
}

TEST(E2eeManagerTest, WithoutOptionsNothingIsEncrypted) {
  // The second argument asks for data encryption, but it has no effect without options: encrypting
  // returns an error and decrypting returns nothing.
  E2eeManager m(std::nullopt, true, factory());
  EXPECT_EQ(m.encryption_type(), EncryptionType::None);
  EXPECT_FALSE(m.enabled());
  EXPECT_FALSE(m.has_options());
  EXPECT_FALSE(m.key_provider());
  EXPECT_FALSE(m.is_data_encryption_enabled());
  auto r = DataPacketCrypto::encrypt(m, {1, 2, 3}, "alice", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DataPacketCryptor is not initialized");
  EXPECT_FALSE(handle_encrypted_data(m, {1, 2, 3}, std::vector<uint8_t>(12), 0, "alice"));
  m.remove_frame_cryptor(ParticipantIdentity{"alice"}, TrackSid{"TR_x"});  // nothing stored: nothing changes
  m.cleanup();
  EXPECT_TRUE(m.frame_cryptors().empty());
  EXPECT_EQ(m.debug(), "E2eeManager { enabled: false }");
}

TEST(E2eeManagerTest, LatestKeyIndexFollowsEverySetKey) {
  auto p = make_provider(std::vector<uint8_t>(16, 1), 2);
  EXPECT_EQ(p.latest_key_index(), 2);
  // The latest index belongs to the provider as a whole, not to a participant: Bob's key at 7
  // replaces the 2 set for Alice.
  p.set_key(ParticipantIdentity{"bob"}, 7, std::vector<uint8_t>(16, 2));
  EXPECT_EQ(p.latest_key_index(), 7);
}

TEST(E2eeManagerTest, DataPacketsOpenOnlyWithTheSameKey) {
  E2eeManager sender(E2eeOptions{make_provider(std::vector<uint8_t>(16, 9))}, true, factory());
  E2eeManager same(E2eeOptions{make_provider(std::vector<uint8_t>(16, 9))}, true, factory());
  E2eeManager other(E2eeOptions{make_provider(std::vector<uint8_t>(16, 4))}, true, factory());
  EXPECT_TRUE(sender.enabled());
  EXPECT_TRUE(sender.is_data_encryption_enabled());
  EXPECT_EQ(sender.encryption_type(), EncryptionType::Gcm);
  const std::vector<uint8_t> plain{'h', 'e', 'l', 'l', 'o'};
  auto sealed = DataPacketCrypto::encrypt(sender, plain, "alice", 0);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->iv.size(), 12u);
  EXPECT_NE(sealed->data, plain);
  EXPECT_EQ(handle_encrypted_data(same, sealed->data, sealed->iv, sealed->key_index, "alice"), plain);
  // Gcm authenticates what it seals, so the wrong key gives an empty result instead of garbled
  // bytes.
  EXPECT_FALSE(handle_encrypted_data(other, sealed->data, sealed->iv, sealed->key_index, "alice"));

  // The sending side is bound to one identity when it is built, while the receiving side is told
  // the sender's identity on each call, as its frames may come from different participants.
  DataTrackEncryptionProvider out(sender, "alice");
  DataTrackDecryptionProvider in(same);
  auto frame = out.encrypt(plain);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(in.decrypt(*frame, "alice"), plain);
  auto refused = DataTrackDecryptionProvider(other).decrypt(*frame, "alice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the E2EE manager could not decrypt the payload");
}

TEST(E2eeManagerTest, EngineCryptorSealsOnlyWhenTheRoomEncryptsData) {
  // The managers in this test are temporaries that are gone after the statement, so a cryptor has
  // to keep what it needs for the later calls.
  EXPECT_FALSE(engine_data_cryptor(E2eeManager(std::nullopt, true, factory())));
  // Media-only encryption still opens what arrives, but sends in the clear.
  auto media_only =
      engine_data_cryptor(E2eeManager(E2eeOptions{make_provider(std::vector<uint8_t>(16, 9), 3)}, false, factory()));
  ASSERT_TRUE(media_only);
  EXPECT_EQ(media_only->encryption_type(), rtc_engine::EncryptionType::None);

  // A separate provider with the same key bytes and index as media_only's, which is why media_only
  // can open what this sender seals even though it does not encrypt data itself.
  auto provider = make_provider(std::vector<uint8_t>(16, 9), 3);
  auto sender = engine_data_cryptor(E2eeManager(E2eeOptions{provider}, true, factory()));
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->encryption_type(), rtc_engine::EncryptionType::Gcm);
  const std::vector<uint8_t> plain{1, 2, 3, 4};
  auto sealed = sender->encrypt(plain, "alice");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->key_index, 3u);  // the latest key filed
  EXPECT_EQ(media_only->decrypt(sealed->data, sealed->iv, sealed->key_index, "alice"), plain);
  auto other = engine_data_cryptor(E2eeManager(E2eeOptions{make_provider(std::vector<uint8_t>(16, 4), 3)}, true, factory()));
  EXPECT_EQ(other->decrypt(sealed->data, sealed->iv, sealed->key_index, "alice"), std::nullopt);
}

TEST(E2eeManagerTest, DataTrackKeyIndexMustFitOneByte) {
  auto provider = make_provider(std::vector<uint8_t>(16, 9), 255);
  // Data encryption is off in this manager, yet the data-track provider still seals: it does not
  // depend on that flag.
  E2eeManager m(E2eeOptions{provider}, false, factory());
  auto ok = DataTrackEncryptionProvider(m, "alice").encrypt({1, 2});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->key_index, 255);
  // Set on the test's own provider object after the manager was built, and the manager sees it, so
  // the two share one state. Index 300 must be refused; cut down to one byte it would become 44
  // and name a different key.
  provider.set_key(ParticipantIdentity{"alice"}, 300, std::vector<uint8_t>(16, 9));
  auto refused = DataTrackEncryptionProvider(m, "alice").encrypt({1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "key index out of range: 300");
}

TEST(E2eeManagerTest, DataEncryptionOfARemoteParticipant) {
  participant::ParticipantInner::Create c;
  c.sid = participant::ParticipantSid{"PA_b"};
  c.identity = ParticipantIdentity{"bob"};
  participant::RemoteParticipant bob(participant::ParticipantInner::create(std::move(c)),
                                     std::make_shared<participant::RemoteParticipantState>(true));
  std::vector<uint8_t> seen;
  // The record only goes from true to false. One unencrypted packet clears it and a later
  // encrypted one does not bring it back, hence 1, 1, 0, 0.
  for (bool encrypted : {true, true, false, true}) {
    bob.update_data_encryption(encrypted);
    // Reading the field requires this mutex. The lock ends with each pass of the loop, so it is
    // not held during the next update.
    std::shared_lock lock(bob.inner()->data_encryption_mutex);
    seen.push_back(bob.inner()->data_encryption);
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 1, 0, 0}));
}

}  // namespace
}  // namespace livekit::room::e2ee

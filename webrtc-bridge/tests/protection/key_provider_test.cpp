/*
 * Checks how key material is filed, derived, ratcheted and dropped, first on a single
 * ParticipantKeyHandler and then through DefaultKeyProviderImpl, which finds handlers by
 * participant name. Stored material lands in a ring slot as a key set holding the material and the
 * encryption key derived from it. Ratcheting replaces a slot's material with the next one in a
 * fixed sequence, so two ends starting from the same material and salt stay in step. In shared
 * mode one stored key serves the participants that ask for it.
 */
#include <gtest/gtest.h>

#include "protection/key_provider.h"
#include "test_frames.h"

namespace {

using namespace protection_test;
using webrtc::DefaultKeyProviderImpl;
using webrtc::KeyProviderSettings;

// The defaults give a 16-slot ring, no failure limit, a derivation that works and per-participant
// keys, so each test passes only the settings it is about.
KeyProviderSettings Settings(int ring_size = 16, int tolerance = -1, int derivation = 1, bool shared = false) {
  KeyProviderSettings s;
  s.shared_key_mode = shared;
  s.ratchet_salt = Bytes{'s', 'a', 'l', 't'};
  s.ratchet_window = 10;
  s.failure_tolerance = tolerance;
  s.key_ring_size = ring_size;
  s.key_derivation = derivation;
  return s;
}

const Bytes kKey(32, 0x42);

TEST(KeyRing, SizeIsClamped) {
  // Zero and negative requests fall back to 16 slots, while requests above 256 are cut to 256.
  const std::pair<int, int> cases[] = {{0, 16}, {-5, 16}, {300, 256}, {256, 256}, {1, 1}, {16, 16}};
  for (auto [requested, slots] : cases) {
    webrtc::ParticipantKeyHandler handler(Settings(requested));
    EXPECT_EQ(handler.ring_size(), slots) << requested;
  }
}

TEST(KeyRing, OneSlotTakesEveryIndex) {
  webrtc::ParticipantKeyHandler handler(Settings(1));
  // Storing reduces the index, 7 % 1 = 0, but looking up does not: slot 0 and the current slot
  // (-1) answer, and index 7 is out of range.
  handler.StoreKey(kKey, 7);
  EXPECT_NE(handler.KeySetAt(0), nullptr);
  EXPECT_NE(handler.KeySetAt(-1), nullptr);
  EXPECT_EQ(handler.KeySetAt(7), nullptr);
}

TEST(KeyRing, IndexIsTakenModuloTheRing) {
  webrtc::ParticipantKeyHandler handler(Settings(16));
  handler.StoreKey(Bytes(16, 1), 5);
  // Holding the old set keeps its address in use, so the later pointer comparison really tells a
  // replaced set from the old one.
  auto first = handler.KeySetAt(5);
  EXPECT_EQ(handler.current_key_index(), 5);
  // 21 % 16 = 5, so this overwrites the key stored just before and the current index stays 5.
  handler.StoreKey(Bytes(16, 2), 21);
  EXPECT_EQ(handler.current_key_index(), 5);
  EXPECT_NE(handler.KeySetAt(5), first);
  EXPECT_EQ(handler.KeySetAt(5)->material, webrtc::SecretBytes(16, 2));
  EXPECT_EQ(handler.KeySetAt(21), nullptr);
  EXPECT_EQ(handler.KeySetAt(-1), handler.KeySetAt(5));
  // Only -1 stands for the current slot; other negative indexes find nothing.
  EXPECT_EQ(handler.KeySetAt(-2), nullptr);
}

TEST(KeyRing, DerivedKeyIsAes128AndNotTheFiledKey) {
  webrtc::ParticipantKeyHandler handler(Settings());
  handler.StoreKey(kKey, 0);
  auto set = handler.KeySetAt(0);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->encryption_key.size(), 16u);
  EXPECT_NE(Bytes(set->encryption_key.begin(), set->encryption_key.end()), Bytes(kKey.begin(), kKey.begin() + 16));
}

TEST(KeyRing, UnknownDerivationLeavesSlotsEmpty) {
  // With derivation 2 no key set can be made, yet storing still marks the handler as having a
  // valid key, so callers must check the slot as well.
  webrtc::ParticipantKeyHandler handler(Settings(16, -1, 2));
  handler.StoreKey(kKey, 0);
  EXPECT_EQ(handler.KeySetAt(0), nullptr);
  EXPECT_TRUE(handler.HasValidKey());
}

TEST(KeyRing, FailureTolerance) {
  // A tolerance of 2 absorbs two failures; the third returns true and invalidates the key until a
  // new one is stored, which also resets the count.
  webrtc::ParticipantKeyHandler counted(Settings(16, 2));
  counted.StoreKey(kKey, 0);
  EXPECT_FALSE(counted.NoteDecryptionFailure());
  EXPECT_FALSE(counted.NoteDecryptionFailure());
  EXPECT_TRUE(counted.NoteDecryptionFailure());
  EXPECT_FALSE(counted.HasValidKey());
  counted.StoreKey(kKey, 0);
  EXPECT_TRUE(counted.HasValidKey());
  EXPECT_EQ(counted.failure_count(), 0);

  // A negative tolerance turns counting off altogether, so the count stays at 0 however many
  // failures arrive.
  webrtc::ParticipantKeyHandler never(Settings(16, -1));
  never.StoreKey(kKey, 0);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(never.NoteDecryptionFailure());
  EXPECT_EQ(never.failure_count(), 0);
  EXPECT_TRUE(never.HasValidKey());
}

TEST(KeyRing, RatchetMatchesNextMaterialOnBothEnds) {
  webrtc::ParticipantKeyHandler a(Settings()), b(Settings());
  a.StoreKey(kKey, 3);
  b.StoreKey(kKey, 3);
  auto next = a.RatchetAt(3);
  EXPECT_EQ(next.size(), 32u);
  // NextMaterial only computes the step and leaves b's slot alone; otherwise the ratchet below
  // would put b one step ahead of a.
  EXPECT_EQ(next, b.NextMaterial(kKey));
  b.RatchetAt(-1);
  EXPECT_EQ(a.KeySetAt(3)->encryption_key, b.KeySetAt(3)->encryption_key);
  // Slot 4 was never filled, so there is nothing to ratchet and the result is empty.
  EXPECT_TRUE(a.RatchetAt(4).empty());
}

TEST(KeyProvider, SharedKeyMode) {
  DefaultKeyProviderImpl off(Settings());
  EXPECT_FALSE(off.StoreSharedKey(0, kKey));
  EXPECT_EQ(off.SharedHandlerFor("alice"), nullptr);
  EXPECT_EQ(off.HandlerFor("shared"), nullptr);

  DefaultKeyProviderImpl on(Settings(16, -1, 1, true));
  // Even in shared mode there is no handler to hand out until a shared key has been stored.
  EXPECT_EQ(on.SharedHandlerFor("alice"), nullptr);
  EXPECT_TRUE(on.StoreSharedKey(2, kKey));
  auto alice = on.SharedHandlerFor("alice");
  ASSERT_NE(alice, nullptr);
  // The pointers are equal, so alice uses the very key set filed under the name "shared", not a
  // second derivation of it.
  EXPECT_EQ(alice->KeySetAt(2), on.HandlerFor("shared")->KeySetAt(2));
  EXPECT_EQ(on.SharedHandlerFor("alice"), alice);
  const Bytes later(16, 9);
  // A key stored, or ratcheted, after alice's handler was handed out must still reach it.
  on.StoreSharedKey(4, later);
  EXPECT_EQ(alice->KeySetAt(4)->material, webrtc::SecretBytes(later.begin(), later.end()));
  auto next = on.RatchetShared(4);
  EXPECT_EQ(alice->KeySetAt(4)->material, next);
  EXPECT_EQ(on.ExportShared(4), next);
}

TEST(KeyProvider, ParticipantKeysAndExport) {
  DefaultKeyProviderImpl provider(Settings());
  EXPECT_EQ(provider.HandlerFor("bob"), nullptr);
  EXPECT_TRUE(provider.RatchetParticipant("bob", 0).empty());
  EXPECT_TRUE(provider.StoreParticipantKey("bob", 1, kKey));
  // Export returns the material as it was stored, not the derived key; it is read before the
  // ratchet below replaces it.
  EXPECT_EQ(provider.ExportParticipant("bob", 1), webrtc::SecretBytes(kKey.begin(), kKey.end()));
  EXPECT_EQ(provider.RatchetParticipant("bob", 1).size(), 32u);
  provider.StoreMagicBytes(Bytes{'S', 'I', 'F'});
  EXPECT_EQ(provider.Options().uncrypted_magic_bytes, (Bytes{'S', 'I', 'F'}));
}

TEST(KeyProvider, RemovingAParticipantReleasesItsKeys) {
  DefaultKeyProviderImpl provider(Settings());
  provider.StoreParticipantKey("carol", 0, kKey);
  // The temporary handler and key set pointers die with this statement, leaving only the
  // provider's references, so expiry after removal shows that nothing else kept the keys.
  std::weak_ptr<const webrtc::ParticipantKeyHandler::KeySet> key_set = provider.HandlerFor("carol")->KeySetAt(0);
  ASSERT_FALSE(key_set.expired());
  EXPECT_TRUE(provider.RemoveParticipant("carol"));
  EXPECT_TRUE(key_set.expired());  // its buffers were wiped when freed (CleansingAllocator)
  EXPECT_EQ(provider.HandlerFor("carol"), nullptr);
  EXPECT_FALSE(provider.RemoveParticipant("carol"));
}

}  // namespace

// The bridge objects: key provider options, frame cryptors on senders and receivers, the chain
// with the packet trailer, the data packet cryptor's error texts, and the observer's lifetime.
#include <gtest/gtest.h>

#include <rtc_base/thread.h>

#include "bridge_fakes.h"
#include "cryptor_harness.h"
#include "protection/crypto.h"
#include "protection/frame_cryptor.h"
#include "protection/packet_trailer_format.h"

namespace {

using namespace protection_test;
namespace observer_ffi = webrtc_bridge::frame_cryptor::ffi;

const Bytes kKey(16, 0x61);

// Options shared by these tests. The ring of 256 makes 0 to 255 the valid key indexes, which is
// why index 300 fails further down. The salt comes from the harness so that a test can repeat the
// derivation itself.
livekit_ffi::KeyProviderOptions CallOptions(int tolerance = -1) {
  livekit_ffi::KeyProviderOptions o;
  o.ratchet_window = 10;
  o.ratchet_salt = DefaultSettings().ratchet_salt;
  o.failure_tolerance = tolerance;
  o.key_ring_size = 256;
  o.key_derivation = 1;
  return o;
}

// Records each reported state in arrival order. The mutex and condition variable allow reports to
// come from a thread other than the test's.
class EngineObserver : public webrtc_bridge::frame_cryptor::RtcFrameCryptorObserver {
 public:
  void on_state_change(std::string participant_id, int32_t state) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::move(participant_id), state);
    changed.notify_all();
  }
  // Counts all calls since construction, not new ones: after one report, WaitFor(2) waits for the
  // second. It returns false after 2 seconds, so using it to prove that nothing arrives costs the
  // full 2 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(2), [&] { return calls.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can inspect it while further reports come
  // in.
  std::vector<std::pair<std::string, int32_t>> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, int32_t>> calls;
};

// The wrapper shares ownership with the test, which can therefore still read the recorded calls
// after the cryptor and its wrapper are gone.
std::unique_ptr<observer_ffi::RtcFrameCryptorObserverWrapper> Box(std::shared_ptr<EngineObserver> o) {
  return std::make_unique<observer_ffi::RtcFrameCryptorObserverWrapper>(observer_ffi::RtcFrameCryptorObserverWrapper{o});
}

// Owns the signaling thread that the bridge objects are given. ref() hands out a raw pointer to
// it, so a Runtime must be declared before the objects that use it; locals are destroyed in
// reverse order, which stops the thread last.
struct Runtime {
  Runtime() : signaling(rtc::Thread::Create()) { signaling->Start(); }
  ~Runtime() { signaling->Stop(); }
  livekit_ffi::RuntimeRef ref() { return {nullptr, signaling.get()}; }
  std::unique_ptr<rtc::Thread> signaling;
};

TEST(BridgeKeyProvider, UnknownDerivationSelectorMeansPbkdf2) {
  auto options = CallOptions();
  // CallOptions() sets 1; 2 stands for a selector the provider doesn't know.
  options.key_derivation = 2;
  auto provider = livekit_ffi::new_key_provider(options);
  EXPECT_TRUE(provider->set_key("alice", 0, kKey));
  auto key_set = provider->rtc_key_provider()->HandlerFor("alice")->KeySetAt(0);
  ASSERT_NE(key_set, nullptr);
  Bytes expected(16);
  // Repeats the derivation independently, with 100000 rounds and a 16-byte result, and compares it
  // with the key the provider really stored.
  ASSERT_TRUE(webrtc::Pbkdf2Sha256(kKey, options.ratchet_salt, 100000, expected));
  EXPECT_EQ(Bytes(key_set->encryption_key.begin(), key_set->encryption_key.end()), expected);
}

TEST(BridgeFrameCryptor, MediaTypeFollowsTheTrackKind) {
  Runtime runtime;
  auto provider = livekit_ffi::new_key_provider(CallOptions());
  auto audio = rtc::make_ref_counted<FakeReceiver>("audio");
  // "screen" is neither "audio" nor "video", which shows that an unfamiliar kind is treated as
  // video. The fake's media_type() says video for both receivers, so the audio result can come
  // from the track alone.
  auto video = rtc::make_ref_counted<FakeReceiver>("screen");
  auto a = livekit_ffi::new_frame_cryptor_for_rtp_receiver(runtime.ref(), "bob", 0, provider, audio);
  auto v = livekit_ffi::new_frame_cryptor_for_rtp_receiver(runtime.ref(), "bob", 7, provider, video);
  EXPECT_EQ(a->transformer()->media_type(), webrtc::FrameMediaType::kAudio);
  EXPECT_EQ(v->transformer()->media_type(), webrtc::FrameMediaType::kVideo);
  // Creating the cryptor is enough to install its transformer on the receiver; no further call is
  // needed.
  EXPECT_EQ(audio->transformer.get(), a->transformer().get());
  EXPECT_FALSE(a->enabled());
}

TEST(BridgeFrameCryptor, NewCryptorPassesFramesUntilEnabled) {
  Runtime runtime;
  auto provider = livekit_ffi::new_key_provider(CallOptions());
  provider->set_key("me", 0, kKey);
  auto sender = rtc::make_ref_counted<FakeSender>("video");
  auto cryptor = livekit_ffi::new_frame_cryptor_for_rtp_sender(runtime.ref(), "me", 0, provider, sender);
  auto sink = rtc::make_ref_counted<CollectingSink>();
  sender->transformer->RegisterTransformedFrameSinkCallback(sink, 1111);
  sender->transformer->Transform(Video(Bytes(40, 1), Dir::kSender, "video/VP8", true));
  // The key is already set, so the untouched 40 bytes show that the enabled flag holds encryption
  // back, not a missing key.
  EXPECT_EQ(DataOf(*sink->Next()), Bytes(40, 1));
  cryptor->set_enabled(true);
  sender->transformer->Transform(Video(Bytes(40, 1), Dir::kSender, "video/VP8", true));
  // The same 40-byte frame now comes out 30 bytes longer, 70 in all, because encryption adds its
  // own data to the payload.
  EXPECT_EQ(DataOf(*sink->Next()).size(), 70u);
}

TEST(BridgeFrameCryptor, HandlerWithoutTransformerChangesNothing) {
  Runtime runtime;
  auto provider = livekit_ffi::new_key_provider(CallOptions());
  auto sender = rtc::make_ref_counted<FakeSender>("video");
  auto cryptor = livekit_ffi::new_frame_cryptor_for_rtp_sender(runtime.ref(), "me", 0, provider, sender);
  // Holding a reference keeps this transformer alive, so the comparison at the end can't be fooled
  // by a new object at the same address.
  auto installed = sender->transformer;
  // Covers two ways of having nothing to chain: a handler built with null pointers, and no handler
  // at all.
  auto empty = std::make_shared<livekit_ffi::PacketTrailerHandler>(runtime.ref(), nullptr, nullptr, nullptr);
  cryptor->attach_packet_trailer(empty);
  cryptor->attach_packet_trailer(nullptr);
  EXPECT_EQ(sender->transformer, installed);
}

TEST(BridgeFrameCryptor, NoStatesAfterTheCryptorIsDropped) {
  Runtime runtime;
  auto provider = livekit_ffi::new_key_provider(CallOptions());
  auto sender = rtc::make_ref_counted<FakeSender>("video");
  auto cryptor = livekit_ffi::new_frame_cryptor_for_rtp_sender(runtime.ref(), "me", 0, provider, sender);
  auto observer = std::make_shared<EngineObserver>();
  cryptor->register_observer(Box(observer));
  cryptor->set_enabled(true);
  auto sink = rtc::make_ref_counted<CollectingSink>();
  sender->transformer->RegisterTransformedFrameSinkCallback(sink, 1111);
  sender->transformer->Transform(Video(Bytes(40, 1), Dir::kSender, "video/VP8", true));  // no key yet
  ASSERT_TRUE(observer->WaitFor(1));
  // State 4 is what an enabled cryptor reports when its participant has no key.
  EXPECT_EQ(observer->Calls().front(), (std::pair<std::string, int32_t>{"me", 4}));
  // Drops the test's handle alone. The sender still holds the transformer, so the next frame goes
  // through a live object whose owner is gone.
  cryptor.reset();
  // With the key now present the outcome for the next frame would differ from the state already
  // reported, so a connected observer would have something new to hear. Without this step, silence
  // would prove little.
  provider->set_key("me", 0, kKey);
  sender->transformer->Transform(Video(Bytes(40, 1), Dir::kSender, "video/VP8", true));
  EXPECT_FALSE(observer->WaitFor(2));
}

TEST(BridgeDataPacketCryptor, ErrorTexts) {
  auto provider = livekit_ffi::new_key_provider(CallOptions());
  provider->set_key("alice", 1, kKey);
  auto cryptor = livekit_ffi::new_data_packet_cryptor(0, provider);
  // Index 300 lies outside the ring of 256, although alice does have a key at index 1.
  auto missing = cryptor->encrypt("alice", 300, Bytes{1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to encrypt data packet: DataPacketCryptor::Encrypt() no keys, or key_index[300] out of range "
            "for participant alice");
  auto packet = cryptor->encrypt("alice", 1, Bytes{1, 2, 3});
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->key_index, 1u);
  EXPECT_EQ(cryptor->decrypt("alice", *packet), (Bytes{1, 2, 3}));
  // Here the index is fine and the participant is unknown, yet the wording is the same. The index
  // in the text comes from the packet.
  auto unknown = cryptor->decrypt("zed", *packet);
  EXPECT_EQ(unknown.error(),
            "Failed to decrypt data packet: DataPacketCryptor::Decrypt() no keys, or key_index[1] out of range for "
            "participant zed");
  // The packet held 19 bytes, 3 of payload and 16 of tag. Cut to 10 it is shorter than the tag
  // alone, so the key is found but opening fails, which gives the other error text.
  packet->data.resize(10);
  EXPECT_EQ(cryptor->decrypt("alice", *packet).error(), "Failed to decrypt data packet: DataPacketCryptor::Decrypt() failed");
}

TEST(BridgeDataPacketCryptor, IvLayoutAndRatchet) {
  auto sender_keys = livekit_ffi::new_key_provider(CallOptions());
  sender_keys->set_key("alice", 0, kKey);
  // Wider than 32 bits on purpose: the IV keeps the low half, 0x34567890, and the leading 0x12 is
  // lost. The fixed clock makes the IV predictable.
  int64_t now = 0x1234567890;
  webrtc::DataPacketCryptor cryptor(0, sender_keys->rtc_key_provider(), [&] { return now; });
  auto a = cryptor.Encrypt("alice", -1, {});
  auto b = cryptor.Encrypt("alice", 0, {9});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key_index, 255);  // -1: the current key, index byte 255
  // An empty payload still produces the 16-byte tag.
  EXPECT_EQ(a->data.size(), 16u);
  EXPECT_EQ(Bytes(a->iv.begin() + 4, a->iv.begin() + 8), FromHex("34567890"));
  EXPECT_EQ(Bytes(b->iv.begin() + 4, b->iv.begin() + 8), FromHex("34567890"));
  // Reads IV bytes 8 to 11 as one big-endian 32-bit number.
  auto word = [](const Bytes& iv) { return uint32_t(iv[8]) << 24 | uint32_t(iv[9]) << 16 | uint32_t(iv[10]) << 8 | iv[11]; };
  // That word holds the timestamp minus a packet counter, so subtracting it from the timestamp
  // gives the counter back. The second packet must be one further on, wrapping at 65535: 10 is
  // followed by 11, and 65534 by 0. The starting value isn't assumed. With the clock standing
  // still, this counter is what keeps the two IVs different.
  const uint32_t c = 0x34567890u - word(a->iv);
  EXPECT_EQ(0x34567890u - word(b->iv), (c + 1) % 65535u);

  // A receiver one ratchet step behind opens the packet and keeps the stepped key.
  auto receiver_keys = livekit_ffi::new_key_provider(CallOptions());
  receiver_keys->set_key("alice", 0, kKey);
  // Moves the sender's key alone, so the receiver's provider still holds the original and must
  // ratchet forward itself, within its window of 10 steps.
  sender_keys->rtc_key_provider()->RatchetParticipant("alice", 0);
  webrtc::DataPacketCryptor receiver(0, receiver_keys->rtc_key_provider());
  auto stepped = cryptor.Encrypt("alice", 0, {4, 5});
  EXPECT_EQ(receiver.Decrypt("alice", *stepped), (Bytes{4, 5}));
  // Equal exports show that the receiver stored the stepped key instead of using it for this
  // packet alone.
  EXPECT_EQ(receiver_keys->rtc_key_provider()->ExportParticipant("alice", 0),
            sender_keys->rtc_key_provider()->ExportParticipant("alice", 0));
}

TEST(BridgeKeyProvider, RemovedParticipantHasNoKeys) {
  auto provider = livekit_ffi::new_key_provider(CallOptions());
  provider->set_key("gone", 0, kKey);
  auto cryptor = livekit_ffi::new_data_packet_cryptor(0, provider);
  // Succeeding first proves the key worked, so the later failure can be put down to the removal.
  ASSERT_TRUE(cryptor->encrypt("gone", 0, Bytes{1}));
  EXPECT_TRUE(provider->remove_participant("gone"));
  EXPECT_FALSE(cryptor->encrypt("gone", 0, Bytes{1}));
}

// Sender: encrypt, then append the trailer; receiver: strip the trailer, then decrypt.
struct Loop {
  // Declared first so that it is destroyed last, after the cryptors and trailer handlers that were
  // given its signaling thread.
  Runtime runtime;
  std::shared_ptr<livekit_ffi::KeyProvider> sender_keys, receiver_keys;
  rtc::scoped_refptr<FakeSender> sender = rtc::make_ref_counted<FakeSender>("video");
  rtc::scoped_refptr<FakeReceiver> receiver = rtc::make_ref_counted<FakeReceiver>("video");
  std::shared_ptr<livekit_ffi::FrameCryptor> send_cryptor, receive_cryptor;
  std::shared_ptr<livekit_ffi::PacketTrailerHandler> send_trailer, receive_trailer;
  // Collects what the sending side would hand to the network; the decoder sink below collects what
  // comes out of the receiving side. Tests carry the bytes from one to the other by hand.
  rtc::scoped_refptr<CollectingSink> wire = rtc::make_ref_counted<CollectingSink>();
  rtc::scoped_refptr<CollectingSink> decoder = rtc::make_ref_counted<CollectingSink>();
  std::shared_ptr<EngineObserver> observer = std::make_shared<EngineObserver>();

  // The order matters. Creating a cryptor installs its transformer, attaching a trailer handler
  // may change what is installed, and the sinks go on last so that they sit on the final one. A
  // receiver_key other than kKey produces a decryption failure.
  Loop(const Bytes& receiver_key, int tolerance) {
    sender_keys = livekit_ffi::new_key_provider(CallOptions(tolerance));
    receiver_keys = livekit_ffi::new_key_provider(CallOptions(tolerance));
    sender_keys->set_key("pub", 0, kKey);
    receiver_keys->set_key("pub", 0, receiver_key);
    send_cryptor = livekit_ffi::new_frame_cryptor_for_rtp_sender(runtime.ref(), "pub", 0, sender_keys, sender);
    receive_cryptor = livekit_ffi::new_frame_cryptor_for_rtp_receiver(runtime.ref(), "pub", 0, receiver_keys, receiver);
    send_trailer = livekit_ffi::new_packet_trailer_handler_for_rtp_sender(runtime.ref(), sender);
    receive_trailer = livekit_ffi::new_packet_trailer_handler_for_rtp_receiver(runtime.ref(), receiver);
    send_cryptor->attach_packet_trailer(send_trailer);
    receive_cryptor->attach_packet_trailer(receive_trailer);
    // Watches the receiving side alone, so every recorded state is about decryption.
    receive_cryptor->register_observer(Box(observer));
    send_cryptor->set_enabled(true);
    receive_cryptor->set_enabled(true);
    // WebRTC registers its sinks on whatever is installed.
    sender->transformer->RegisterTransformedFrameSinkCallback(wire, 1111);
    receiver->transformer->RegisterTransformedFrameSinkCallback(decoder, 1111);
  }
};

TEST(ChainedTransformer, SenderToReceiverRestoresFrameAndMetadata) {
  Loop loop(kKey, -1);
  // The third unit is the slice. Its start code begins at offset 18, its type byte 65 is at 22 and
  // 88 at 23, so the clear part is 24 bytes. The slice data then begins with zeros and a 01, bytes
  // that look like another start code and must still survive the round trip.
  const Bytes frame = FromHex("00000001 6742c01e aabb 00000001 68ce3c80 00000001 65 88 0000 0000 01 aa bb cc dd ee");
  // Stored under 7,000,000 while the frame below carries 7,000,250; the lookup has to tolerate
  // that small difference for the trailer to appear. It must be stored before the frame is
  // transformed.
  loop.send_trailer->store_frame_metadata(7'000'000, 1234567, 42, Bytes{'h', 'i'});
  // Codec from the negotiated payload type (102 is H.264 in the fake's parameters).
  class PtFrame : public FakeVideoFrame {
   public:
    using FakeVideoFrame::FakeVideoFrame;
    uint8_t GetPayloadType() const override { return 102; }
  };
  auto sent = std::make_unique<PtFrame>(frame, Dir::kSender, "", true, 1111, 3000, int64_t{7'000'250});
  // The fake frame says no MIME type, so the table decides.
  loop.sender->transformer->Transform(std::move(sent));
  auto on_wire = loop.wire->Next();
  ASSERT_TRUE(on_wire);
  const Bytes wire = DataOf(*on_wire);
  const Bytes trailer = livekit_ffi::BuildTrailerPayload(1234567, 42, Bytes{'h', 'i'});
  // Strictly greater, because encryption adds bytes of its own besides the trailer.
  ASSERT_GT(wire.size(), trailer.size() + frame.size());
  // The trailer is the very end of the wire frame and is readable there, which shows it was
  // appended after encryption.
  EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), wire.end() - static_cast<ptrdiff_t>(trailer.size())));
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 24, wire.begin()));  // clear up to the slice
  // Compares the first six slice bytes after the clear part, which must no longer be the
  // plaintext.
  EXPECT_NE(Bytes(wire.begin() + 24, wire.begin() + 30), Bytes(frame.begin() + 24, frame.begin() + 30));

  auto received = std::make_unique<PtFrame>(wire, Dir::kReceiver, "", true, 1111, 3000);
  loop.receiver->transformer->Transform(std::move(received));
  auto decoded = loop.decoder->Next();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(DataOf(*decoded), frame);
  // On the receiving side metadata is looked up by RTP timestamp, the 3000 given to the received
  // frame.
  EXPECT_EQ(loop.receive_trailer->lookup_frame_metadata(3000), 1234567);
  EXPECT_EQ(loop.receive_trailer->last_frame_id(), 42u);
  EXPECT_EQ(loop.receive_trailer->last_user_data(), (Bytes{'h', 'i'}));
  ASSERT_TRUE(loop.observer->WaitFor(1));
  // State 1 is the report for a frame that was decrypted successfully.
  EXPECT_EQ(loop.observer->Calls().front(), (std::pair<std::string, int32_t>{"pub", 1}));
}

TEST(ChainedTransformer, WrongKeyReportsDecryptionFailed) {
  // The receiver's key differs from kKey, and a failure tolerance of 0 is set on both sides.
  Loop loop(Bytes(16, 0x77), 0);
  loop.sender->transformer->Transform(
      std::make_unique<FakeVideoFrame>(Bytes(200, 3), Dir::kSender, "video/VP8", true, 1111, 3000, int64_t{1000}));
  auto on_wire = loop.wire->Next();
  ASSERT_TRUE(on_wire);
  loop.receiver->transformer->Transform(
      std::make_unique<FakeVideoFrame>(DataOf(*on_wire), Dir::kReceiver, "video/VP8", true, 1111, 3000));
  ASSERT_TRUE(loop.observer->WaitFor(1));
  // State 3 means decryption failed, as distinct from state 4 for a missing key.
  EXPECT_EQ(loop.observer->Calls().front(), (std::pair<std::string, int32_t>{"pub", 3}));
  // By now the failure has been reported, so the receiver has already tried the frame and a short
  // wait is enough to see that nothing is passed on to the decoder.
  EXPECT_TRUE(loop.decoder->NothingWithin(std::chrono::milliseconds(100)));
}

}  // namespace

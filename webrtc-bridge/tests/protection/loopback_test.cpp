// Two of our peer connections on loopback carry a video track through the chained transformer
// (frame cryptor then packet trailer on the sender, the reverse on the receiver): with the same
// key the receiver decodes pictures and reports Ok; with another key it decodes nothing and
// reports DecryptionFailed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/time_utils.h>

#include "frame_counter.h"
#include "test_pattern_source.h"
#include "bridge_peer.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "protection/frame_cryptor.h"

namespace {

using namespace bridge_test;

using bridge_test::FrameCounter;

class States : public webrtc_bridge::frame_cryptor::RtcFrameCryptorObserver {
 public:
  void on_state_change(std::string, int32_t state) override {
    rec.update([&] { states.push_back(state); });
  }
  bool saw(int32_t state) {
    return rec.wait([&] { return std::find(states.begin(), states.end(), state) != states.end(); });
  }
  Recorder rec;
  std::vector<int32_t> states;
};

livekit_ffi::KeyProviderOptions Options() {
  livekit_ffi::KeyProviderOptions o;
  o.ratchet_window = 10;
  o.ratchet_salt = {'Q', 'z', 'W', 'v', 'R', 't', 'P', 'm', 'X', 'n', 'B', 'c', 'D', 's', 'H', 'g', 'J', 'y', 'L', 'u'};
  o.failure_tolerance = 0;  // so that a wrong key is reported
  o.key_ring_size = 256;
  o.key_derivation = 1;
  return o;
}

struct Call {
  Peer a, b;
  rtc::scoped_refptr<bridge_test::TestPatternSource> source = bridge_test::TestPatternSource::start(320, 240);
  std::shared_ptr<livekit_ffi::KeyProvider> keys_a = livekit_ffi::new_key_provider(Options());
  std::shared_ptr<livekit_ffi::KeyProvider> keys_b = livekit_ffi::new_key_provider(Options());
  std::shared_ptr<livekit_ffi::FrameCryptor> sender_cryptor, receiver_cryptor;
  std::shared_ptr<livekit_ffi::PacketTrailerHandler> sender_trailer, receiver_trailer;
  std::shared_ptr<States> states = std::make_shared<States>();
  FrameCounter decoded;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remote_track;

  bool Connect(const std::vector<uint8_t>& key_a, const std::vector<uint8_t>& key_b) {
    keys_a->set_key("publisher", 0, key_a);
    keys_b->set_key("publisher", 0, key_b);
    auto track = a.factory->rtc_factory()->CreateVideoTrack("camera", source.get());
    auto wrapped = a.factory->runtime()->get_or_create_media_stream_track(track);
    livekit_ffi::RtpTransceiverInit init;
    init.direction = 1;  // send only
    auto transceiver = a.pc->add_transceiver(wrapped, init);
    if (!transceiver) return false;
    // The sender seals from its first frame (frames before the codec is negotiated are held
    // back): a clear frame still in flight when the receiver's cryptor starts would otherwise be
    // reported as a decryption failure.
    auto sender = (*transceiver)->sender()->rtc_object();
    sender_cryptor = livekit_ffi::new_frame_cryptor_for_rtp_sender(a.factory->runtime(), "publisher", 0, keys_a, sender);
    sender_trailer = livekit_ffi::new_packet_trailer_handler_for_rtp_sender(a.factory->runtime(), sender);
    sender_cryptor->attach_packet_trailer(sender_trailer);
    sender_cryptor->set_enabled(true);
    link_candidates(a, b);
    if (!negotiate(a, b)) return false;
    if (!b.events->rec.wait([&] { return !b.events->tracks.empty(); })) return false;
    // receiver() is a blocking call into the signaling thread, which records its events under the
    // recorder's lock: take the transceiver under the lock, ask it outside.
    auto remote_transceiver = b.events->rec.read([&] { return b.events->tracks.front(); });
    auto receiver = remote_transceiver->receiver();

    receiver_cryptor = livekit_ffi::new_frame_cryptor_for_rtp_receiver(b.factory->runtime(), "publisher", 0, keys_b,
                                                                       receiver->rtc_object());
    receiver_trailer =
        livekit_ffi::new_packet_trailer_handler_for_rtp_receiver(b.factory->runtime(), receiver->rtc_object());
    receiver_cryptor->attach_packet_trailer(receiver_trailer);
    receiver_cryptor->register_observer(std::make_unique<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper>(
        webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper{states}));
    receiver_cryptor->set_enabled(true);

    remote_track = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
        static_cast<webrtc::VideoTrackInterface*>(receiver->rtc_object()->track().get()));
    remote_track->AddOrUpdateSink(&decoded, rtc::VideoSinkWants());
    return a.events->wait_state(livekit_ffi::PeerConnectionState::Connected) &&
           b.events->wait_state(livekit_ffi::PeerConnectionState::Connected);
  }

  ~Call() {
    if (remote_track) remote_track->RemoveSink(&decoded);
  }
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(EncryptedLoopback, SameKeyDecodesPictures) {
  Call call;
  const std::vector<uint8_t> key(32, 0x5C);
  ASSERT_TRUE(call.Connect(key, key));
  EXPECT_TRUE(WaitFor([&] { return call.decoded.frames >= 10; }, std::chrono::seconds(20)))
      << "decoded " << call.decoded.frames;
  EXPECT_TRUE(call.states->saw(1));  // Ok
  call.states->rec.read([&] {
    for (int32_t s : call.states->states) EXPECT_EQ(s, 1);
  });
}

TEST(EncryptedLoopback, WrongKeyReportsDecryptionFailed) {
  Call call;
  ASSERT_TRUE(call.Connect(std::vector<uint8_t>(32, 0x5C), std::vector<uint8_t>(32, 0x3D)));
  EXPECT_TRUE(call.states->saw(3));  // DecryptionFailed
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(call.decoded.frames, 0);
}

}  // namespace

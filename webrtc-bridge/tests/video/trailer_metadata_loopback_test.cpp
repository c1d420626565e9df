// The packet trailer's metadata travels with the frames of a real sent track: our two peer
// connections on loopback, the source storing metadata per captured frame, the receiver finding it
// by RTP timestamp. Once through a software encoder (VP8, raw frames) and once through the
// pass-through encoder (H.264 access units from libx264).
#include <gtest/gtest.h>

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/time_utils.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "bridge_peer.h"
#include "encoded_test_source.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "protection/frame_cryptor.h"
#include "protection/packet_trailer_handler.h"
#include "video_coding/fixed_video_encoder_selector.h"

namespace {

using namespace bridge_test;

// Raw test pictures at 30 frames a second.
class PatternSource : public rtc::AdaptedVideoTrackSource {
 public:
  // Starts the capture thread; on_capture has to be set before this, since the thread reads it
  // without a lock.
  void start() { thread_ = std::thread([this] { run(); }); }
  // Raises the flag and waits for the thread, so no callback or frame comes after it returns. A
  // second call finds nothing to join, which lets the destructor call it again.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~PatternSource() override { stop(); }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
  // Called on the capture thread with the timestamp the next frame will carry.
  std::function<void(int64_t)> on_capture;

 private:
  void run() {
    for (int n = 0; !stop_; ++n) {
      auto buffer = webrtc::I420Buffer::Create(320, 240);
      webrtc::I420Buffer::SetBlack(buffer.get());
      // A diagonal gradient that shifts by 4 each frame, so successive pictures differ. Values
      // wrap at 8 bits: x = 319, y = 239, n = 0 gives 558, stored as 46.
      for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = uint8_t(x + y + n * 4);
      // One reading serves both the callback and the frame. The metadata is stored under this
      // capture time, so two separate readings would not match.
      const int64_t now = rtc::TimeMicros();
      // Runs before OnFrame, so the metadata is already stored when the frame starts towards the
      // encoder.
      if (on_capture) on_capture(now);
      OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(now).build());
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Collects the RTP timestamps of decoded frames. Frames arrive on a WebRTC thread while the test
// thread polls, hence the lock.
class RtpTimestamps : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    timestamps_.push_back(frame.timestamp());
  }
  // Hands over what has gathered and leaves the list empty, so each entry is looked up once.
  std::vector<uint32_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(timestamps_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> timestamps_;
};

// Shared between the capture callback, which inserts, and the test thread, which checks what the
// receiver found.
struct Metadata {
  std::mutex mutex;
  std::set<uint64_t> stored;  // user timestamps handed to the sender
};

// Used for both key providers: sender and receiver must derive the same frame keys from the same
// input, so their options have to agree.
livekit_ffi::KeyProviderOptions key_options() {
  livekit_ffi::KeyProviderOptions o;
  o.ratchet_window = 10;
  o.ratchet_salt = {'s', 'a', 'l', 't', 'y', 's', 'a', 'l', 't', 'y'};
  o.key_ring_size = 16;
  o.key_derivation = 1;
  return o;
}

// Sends one track from a to b and passes once ten decoded frames have yielded their metadata.
// Source needs on_capture, start() and stop() besides being a video track source. Trailer
// handlers, cryptors and the sink are all set up before the source starts, so the first frames
// already pass through them.
template <class Source>
void run_call(rtc::scoped_refptr<Source> source, const std::string& mime, bool pin_passthrough,
              bool encrypted = false) {
  Peer a, b;
  auto track = a.factory->rtc_factory()->CreateVideoTrack("camera", source.get());
  auto wrapped = a.factory->runtime()->get_or_create_media_stream_track(track);
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 1;
  auto transceiver = a.pc->add_transceiver(wrapped, init);
  ASSERT_TRUE(transceiver);
  auto raw = (*transceiver)->rtc_object();
  // Preferences hold nothing but the wanted codec, so negotiation cannot settle on another one and
  // quietly test a different encoder.
  std::vector<webrtc::RtpCodecCapability> codecs;
  for (const auto& c : a.factory->rtc_factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs)
    if (c.mime_type() == mime) codecs.push_back(c);
  ASSERT_FALSE(codecs.empty());
  ASSERT_TRUE(raw->SetCodecPreferences(codecs).ok());
  if (pin_passthrough) raw->sender()->SetEncoderSelector(std::make_unique<livekit_ffi::FixedVideoEncoderSelector>(6));

  auto sender_trailer = livekit_ffi::new_packet_trailer_handler_for_rtp_sender(a.factory->runtime(), raw->sender());
  sender_trailer->set_enabled(true);
  Metadata metadata;
  // The lambda holds references to locals of this function, so it must be cleared before they go
  // out of scope.
  source->on_capture = [&](int64_t capture_us) {
    // The extra 1 sets the user timestamp apart from the capture time: a capture at 5000000 us
    // stores 5000001 with frame id 5000. Getting the capture time back would therefore not pass
    // for the stored value.
    const uint64_t user_timestamp = static_cast<uint64_t>(capture_us) + 1;
    sender_trailer->store_frame_metadata(capture_us, user_timestamp, static_cast<uint32_t>(capture_us / 1000), {7, 7});
    // Locked after the handler call, so the mutex is never held while calling into the handler.
    std::lock_guard lock(metadata.mutex);
    metadata.stored.insert(user_timestamp);
  };

  link_candidates(a, b);
  ASSERT_TRUE(negotiate(a, b));
  ASSERT_TRUE(b.events->rec.wait([&] { return !b.events->tracks.empty(); }));
  // receiver() is a blocking call into the signaling thread, which records its events under the
  // recorder's lock: take the transceiver under the lock, ask it outside.
  auto remote_transceiver = b.events->rec.read([&] { return b.events->tracks.front(); });
  auto receiver = remote_transceiver->receiver();
  auto receiver_trailer =
      livekit_ffi::new_packet_trailer_handler_for_rtp_receiver(b.factory->runtime(), receiver->rtc_object());
  receiver_trailer->set_enabled(true);
  // Encrypted: the frame cryptor runs first and replaces each payload before the trailer sees it.
  std::shared_ptr<livekit_ffi::FrameCryptor> sender_cryptor, receiver_cryptor;
  if (encrypted) {
    // Each side has its own provider, as two separate programs would. The frames decrypt because
    // the name, key index and key bytes are the same on both.
    auto keys_a = livekit_ffi::new_key_provider(key_options());
    auto keys_b = livekit_ffi::new_key_provider(key_options());
    const std::vector<uint8_t> key(32, 0x42);
    keys_a->set_key("publisher", 0, key);
    keys_b->set_key("publisher", 0, key);
    sender_cryptor = livekit_ffi::new_frame_cryptor_for_rtp_sender(a.factory->runtime(), "publisher", 0, keys_a,
                                                                   raw->sender());
    receiver_cryptor = livekit_ffi::new_frame_cryptor_for_rtp_receiver(b.factory->runtime(), "publisher", 0, keys_b,
                                                                       receiver->rtc_object());
    // Attached before either cryptor is enabled, so no frame is encrypted without its trailer step
    // in place.
    sender_cryptor->attach_packet_trailer(sender_trailer);
    receiver_cryptor->attach_packet_trailer(receiver_trailer);
    sender_cryptor->set_enabled(true);
    receiver_cryptor->set_enabled(true);
  }
  RtpTimestamps decoded;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remote(
      static_cast<webrtc::VideoTrackInterface*>(receiver->rtc_object()->track().get()));
  remote->AddOrUpdateSink(&decoded, rtc::VideoSinkWants());
  ASSERT_TRUE(a.events->wait_state(livekit_ffi::PeerConnectionState::Connected));
  // Started after the connection is up, so the 20 seconds below are not spent on connecting.
  source->start();

  int found = 0, looked = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 100 ms until ten matches or the deadline. A whole batch is checked each round, so
  // found may end above 10.
  while (found < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (uint32_t ts : decoded.take()) {
      ++looked;
      const int64_t user_timestamp = receiver_trailer->lookup_frame_metadata(ts);
      // A negative result means no metadata for this timestamp. Such a frame adds to looked but is
      // no failure in itself; the test fails if too few matches turn up in time.
      if (user_timestamp < 0) continue;
      std::lock_guard lock(metadata.mutex);
      // The value must be one the capture callback really stored, which rules out a garbled or
      // invented timestamp.
      EXPECT_TRUE(metadata.stored.count(static_cast<uint64_t>(user_timestamp))) << user_timestamp;
      // These two read the handler's state from the lookup just made, so they must follow it
      // directly.
      EXPECT_EQ(receiver_trailer->last_user_data(), (std::vector<uint8_t>{7, 7}));
      EXPECT_NE(receiver_trailer->last_frame_id(), 0u);
      ++found;
    }
  }
  // The track keeps a raw pointer to the sink, so it is detached before the local object is
  // destroyed.
  remote->RemoveSink(&decoded);
  EXPECT_GE(found, 10) << "of " << looked << " decoded frames";
  source->stop();  // before the metadata and handler it reaches go
  source->on_capture = nullptr;
  a.pc->close();
  b.pc->close();
}

// VP8 frames pass through a real encoder, so the metadata has to survive the step from raw picture
// to encoded frame.
TEST(TrailerOnARealTrack, SoftwareEncodedFramesCarryTheirMetadata) {
  run_call(rtc::make_ref_counted<PatternSource>(), "video/VP8", false);
}

// 60 frames with a key frame every 30 give key frames at 0 and 30. The size check catches a failed
// ffmpeg run, which returns no units.
TEST(TrailerOnARealTrack, PassthroughFramesCarryTheirMetadata) {
  auto units = video_test::make_h26x_stream(video_test::H26x::kH264, 320, 240, 60, 30);
  ASSERT_EQ(units.size(), 60u);
  run_call(rtc::make_ref_counted<video_test::EncodedTestSource>(units, 0, 320, 240, 0), "video/H264", true);
}

// Same stream with the cryptors on: the trailer must still be found after encryption and
// decryption.
TEST(TrailerOnARealTrack, EncryptedPassthroughFramesCarryTheirMetadata) {
  auto units = video_test::make_h26x_stream(video_test::H26x::kH264, 320, 240, 60, 30);
  ASSERT_EQ(units.size(), 60u);
  run_call(rtc::make_ref_counted<video_test::EncodedTestSource>(units, 0, 320, 240, 0), "video/H264", true, true);
}

// Covers the remaining pairing, encryption with a software encoder.
TEST(TrailerOnARealTrack, EncryptedSoftwareEncodedFramesCarryTheirMetadata) {
  run_call(rtc::make_ref_counted<PatternSource>(), "video/VP8", false, true);
}

}  // namespace

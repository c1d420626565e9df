#pragma once
// What the forwarding tests share: a media server, bare participants, a pattern source to
// publish, and sinks that watch what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/time_utils.h>

#include "frame_counter.h"
#include "test_pattern_source.h"
#include "client/transport/network_transport.h"
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_test/media_server.h"
#include "protection/frame_cryptor.h"
#include "zorv_rt/log.h"
#include "test_participant.h"

namespace media_server_test {

using livekit_test::MediaServer;
using namespace std::chrono_literals;

using bridge_test::FrameCounter;

// Counts the frames of the first video track that arrives on the participant's subscriber.
struct Watcher {
  FrameCounter counter;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
  std::vector<std::string> stream_ids;

  bool attach(TestParticipant& p) {
    // With one connection, what the server sends arrives on the publisher connection.
    auto& events = p.subscriber ? *p.subscriber->events : *p.publisher.events;
    if (!events.rec.wait([&] { return !events.tracks.empty(); })) return false;
    // Library calls go to its signaling thread, which takes the same lock in on_track.
    auto transceiver = events.rec.read([&] { return events.tracks.front(); });
    auto receiver = transceiver->receiver();
    stream_ids = receiver->stream_ids();
    track = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
        static_cast<webrtc::VideoTrackInterface*>(receiver->rtc_object()->track().get()));
    track->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
    return true;
  }
  bool frames_flow() {
    for (int i = 0; i < 1000 && counter.frames < 10; ++i) std::this_thread::sleep_for(10ms);
    return counter.frames >= 10;
  }
  ~Watcher() {
    if (track) track->RemoveSink(&counter);
  }
};

class ForwardingFixture : public ::testing::Test {
 protected:
  ForwardingFixture() : rt_(options()) {
    zorv_rt::init_logging(); livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt); }
  static zorv_rt::RuntimeOptions options() {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 3;
    return o;
  }

  std::unique_ptr<TestParticipant> joined(const std::string& identity, bool single = false) {
    auto p = std::make_unique<TestParticipant>(rt_, factory_);
    EXPECT_TRUE(p->join(server_.url(), MediaServer::token("r", identity), single)) << p->error;
    EXPECT_TRUE(p->wait_connected()) << p->error;
    return p;
  }

  // Publishes the pattern as a video track, announced with AddTrack first; its transceiver.
  // With `layers`, in three simulcast layers "q", "h", "f" (a quarter, half and full size).
  std::shared_ptr<livekit_ffi::RtpTransceiver> publish(TestParticipant& p, bool layers = false,
                                                      lp::Encryption::Type encryption = lp::Encryption::Type::None) {
    lp::AddTrackRequest request;
    request.encryption = encryption;
    request.cid = "camera";
    request.name = "camera";
    request.type = lp::TrackType::Video;
    request.width = kWidth;
    request.height = kHeight;
    livekit_ffi::RtpTransceiverInit init;
    if (layers) {
      const lp::VideoQuality qualities[] = {lp::VideoQuality::Low, lp::VideoQuality::Medium, lp::VideoQuality::High};
      const char* rids[] = {"q", "h", "f"};
      for (int i = 0; i < 3; ++i) {
        const uint32_t down = 4 >> i;
        request.layers.push_back(lp::VideoLayer{qualities[i], kWidth / down, kHeight / down, 0, 0, 0, rids[i], 0});
        livekit_ffi::RtpEncodingParameters encoding;
        encoding.rid = rids[i];
        encoding.has_scale_resolution_down_by = true;
        encoding.scale_resolution_down_by = down;
        init.send_encodings.push_back(encoding);
      }
    }
    lp::SignalRequest add;
    add.message = lp::SignalRequest::AddTrack{request};
    p.send(add);
    auto track = factory_->rtc_factory()->CreateVideoTrack("camera", source_.get());
    auto wrapped = factory_->runtime()->get_or_create_media_stream_track(track);
    init.direction = 1;  // send only
    init.stream_ids = {"camera"};
    auto transceiver = p.publisher.pc->add_transceiver(wrapped, init);
    EXPECT_TRUE(transceiver);
    EXPECT_TRUE(p.renegotiate());
    return transceiver ? *transceiver : nullptr;
  }

  // Publishes `source` as a microphone track, announced with AddTrack first; its transceiver.
  // Negotiation is left to the caller, who may put a cryptor on the sender first.
  std::shared_ptr<livekit_ffi::RtpTransceiver> publish_audio(TestParticipant& p,
                                                            std::shared_ptr<livekit_ffi::AudioTrackSource> source,
                                                            lp::Encryption::Type encryption = lp::Encryption::Type::None) {
    lp::AddTrackRequest request;
    request.cid = "microphone";
    request.name = "microphone";
    request.type = lp::TrackType::Audio;
    request.encryption = encryption;
    lp::SignalRequest add;
    add.message = lp::SignalRequest::AddTrack{request};
    p.send(add);
    livekit_ffi::RtpTransceiverInit init;
    init.direction = 1;  // send only
    init.stream_ids = {"microphone"};
    auto transceiver = p.publisher.pc->add_transceiver(factory_->create_audio_track("microphone", source), init);
    return transceiver ? *transceiver : nullptr;
  }

  // The track sid the server gave the participant's only track, once its media arrived.
  std::string track_sid_of(const std::string& identity) {
    for (int i = 0; i < 2000; ++i) {
      auto info = server_.participant("r", identity);
      if (info && info->tracks.size() == 1 && !info->tracks[0].mid.empty()) return info->tracks[0].sid;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  zorv_rt::Runtime rt_;
  static constexpr uint32_t kWidth = 640, kHeight = 360;
  rtc::scoped_refptr<bridge_test::TestPatternSource> source_ = bridge_test::TestPatternSource::start(kWidth, kHeight);
};


// A 440 Hz tone fed to an audio source every 10 ms, at an amplitude the test may change.
struct Tone {
  std::shared_ptr<livekit_ffi::AudioTrackSource> source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  std::atomic<int> amplitude{16000};
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    std::vector<int16_t> chunk(480);
    auto next = std::chrono::steady_clock::now();
    for (int64_t n = 0; !stop; ++n) {
      for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * 440 * double(n * 480 + i) / 48000.0));
      source->capture_frame(chunk, 48000, 1, chunk.size(), nullptr, nullptr);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }};
  ~Tone() {
    stop = true;
    thread.join();
  }
};

class LevelSink : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void* data, int bits, int, size_t channels, size_t frames) override {
    if (bits != 16) return;
    auto* samples = static_cast<const int16_t*>(data);
    int peak = 0;
    for (size_t i = 0; i < channels * frames; ++i) peak = std::max(peak, std::abs(int(samples[i])));
    max_peak = std::max(max_peak.load(), peak);
  }
  std::atomic<int> max_peak{0};
};


inline livekit_ffi::KeyProviderOptions key_options() {
  livekit_ffi::KeyProviderOptions o;
  o.ratchet_window = 10;
  o.ratchet_salt = {'s', 'a', 'l', 't', '-', 'f', 'o', 'r', '-', 't', 'e', 's', 't', 's'};
  o.failure_tolerance = 0;  // a wrong key is reported at once
  o.key_ring_size = 16;
  o.key_derivation = 1;
  return o;
}

class CryptorStates : public webrtc_bridge::frame_cryptor::RtcFrameCryptorObserver {
 public:
  void on_state_change(std::string, int32_t state) override {
    rec.update([&] { states.push_back(state); });
  }
  bool saw(int32_t state) {
    return rec.wait([&] { return std::find(states.begin(), states.end(), state) != states.end(); });
  }
  bridge_test::Recorder rec;
  std::vector<int32_t> states;
};

// A subscriber's side of an encrypted track from alice: its key, a cryptor on the first track
// it receives, and the states that cryptor reported.
struct Decryptor {
  std::shared_ptr<livekit_ffi::KeyProvider> keys = livekit_ffi::new_key_provider(key_options());
  std::shared_ptr<livekit_ffi::FrameCryptor> cryptor;
  std::shared_ptr<CryptorStates> states = std::make_shared<CryptorStates>();

  // Opens with `key` as alice's; `receiver` is the track's receiver.
  void attach(livekit_ffi::PeerConnectionFactory& factory, TestParticipant& p, std::vector<uint8_t> key,
              std::shared_ptr<livekit_ffi::RtpReceiver>& receiver) {
    keys->set_key("alice", 0, std::move(key));
    auto& events = *p.subscriber->events;
    ASSERT_TRUE(events.rec.wait([&] { return !events.tracks.empty(); }));
    auto remote = events.rec.read([&] { return events.tracks.front(); });
    receiver = remote->receiver();
    cryptor = livekit_ffi::new_frame_cryptor_for_rtp_receiver(factory.runtime(), "alice", 0, keys, receiver->rtc_object());
    cryptor->register_observer(std::make_unique<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper>(
        webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper{states}));
    cryptor->set_enabled(true);
  }
};

}  // namespace media_server_test

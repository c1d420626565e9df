// A video track published by one participant reaches the others through the media server,
// with decoded frames flowing, whether they joined before or after it was published.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <media/base/adapted_video_track_source.h>
#include <rtc_base/time_utils.h>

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
namespace {

using livekit_test::MediaServer;
using namespace std::chrono_literals;

class FrameCounter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    width = frame.width();
    ++frames;
  }
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
};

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

class TrackForwardingTest : public ::testing::Test {
 protected:
  TrackForwardingTest() : rt_(options()) {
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

TEST_F(TrackForwardingTest, PublishedVideoReachesThoseAlreadyThereAndLaterArrivals) {
  auto a = joined("alice");
  auto b = joined("bob");
  publish(*a);
  Watcher at_b;
  ASSERT_TRUE(at_b.attach(*b));
  EXPECT_TRUE(at_b.frames_flow()) << at_b.counter.frames;
  auto alice = server_.participant("r", "alice");
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->tracks.size(), 1u);
  ASSERT_EQ(at_b.stream_ids.size(), 1u);
  EXPECT_EQ(at_b.stream_ids[0], alice->sid + "|" + alice->tracks[0].sid);

  auto c = joined("carol");
  Watcher at_c;
  ASSERT_TRUE(at_c.attach(*c));
  EXPECT_TRUE(at_c.frames_flow()) << at_c.counter.frames;
}

// One connection each: the server fills the receive-only sections the participant offers and
// names in its answer which section carries which track.
TEST_F(TrackForwardingTest, SingleConnectionParticipantsReceivePublishedVideo) {
  auto a = joined("alice", true);
  auto b = joined("bob", true);
  publish(*a);
  Watcher at_b;
  ASSERT_TRUE(at_b.attach(*b));
  EXPECT_TRUE(at_b.frames_flow()) << at_b.counter.frames;
  const std::string track_sid = track_sid_of("alice");
  ASSERT_FALSE(track_sid.empty());
  ASSERT_EQ(at_b.stream_ids.size(), 1u);
  EXPECT_EQ(at_b.stream_ids[0], server_.participant("r", "alice")->sid + "|" + track_sid);
  auto named = b->wait_message<lp::SignalResponse::Answer>([&](const lp::SignalResponse::Answer& answer) {
    for (auto& [mid, id] : answer.value.mid_to_track_id)
      if (id == track_sid) return true;
    return false;
  });
  EXPECT_TRUE(named) << "the answer names the section of the forwarded track";

  // A later arrival whose first offer already has free sections.
  auto c = joined("carol", true);
  Watcher at_c;
  ASSERT_TRUE(at_c.attach(*c));
  EXPECT_TRUE(at_c.frames_flow()) << at_c.counter.frames;
}

TEST_F(TrackForwardingTest, MuteSizeAndUnpublishReachTheOthers) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto transceiver = publish(*a);
  ASSERT_TRUE(transceiver);
  Watcher at_b;
  ASSERT_TRUE(at_b.attach(*b));
  const std::string track_sid = track_sid_of("alice");
  ASSERT_FALSE(track_sid.empty());
  auto alice_track = [&](auto pred) {
    return b->wait_message<lp::SignalResponse::Update>([&](const lp::SignalResponse::Update& u) {
      for (auto& p : u.value.participants)
        if (p.identity == "alice") return pred(p);
      return false;
    });
  };

  lp::SignalRequest request;
  request.message = lp::SignalRequest::Mute{lp::MuteTrackRequest{track_sid, true}};
  a->send(request);
  EXPECT_TRUE(alice_track([](const lp::ParticipantInfo& p) { return p.tracks.size() == 1 && p.tracks[0].muted; }));

  request.message = lp::SignalRequest::UpdateVideoTrack{lp::UpdateLocalVideoTrack{track_sid, 320, 180}};
  a->send(request);
  EXPECT_TRUE(alice_track([](const lp::ParticipantInfo& p) {
    return p.tracks.size() == 1 && p.tracks[0].width == 320 && p.tracks[0].height == 180;
  }));

  ASSERT_TRUE(a->publisher.pc->remove_track(transceiver->sender()));
  ASSERT_TRUE(a->renegotiate());
  auto unpublished = a->wait_message<lp::SignalResponse::TrackUnpublished>();
  ASSERT_TRUE(unpublished);
  EXPECT_EQ(unpublished->value.track_sid, track_sid);
  EXPECT_TRUE(alice_track([](const lp::ParticipantInfo& p) { return p.tracks.empty(); }));
  EXPECT_TRUE(server_.participant("r", "alice")->tracks.empty());
}

// The publisher's three layers are all taken; a subscriber that wants less makes the server
// tell the publisher which layers nobody receives, and pausing a track gives its stream state.
TEST_F(TrackForwardingTest, SimulcastLayersAreTakenAndSubscribersWishesReachThePublisher) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto transceiver = publish(*a, true);
  ASSERT_TRUE(transceiver);
  Watcher at_b;
  ASSERT_TRUE(at_b.attach(*b));
  EXPECT_TRUE(at_b.frames_flow()) << at_b.counter.frames;
  auto answer = a->wait_message<lp::SignalResponse::Answer>(
      [](const lp::SignalResponse::Answer& m) { return m.value.sdp.find("a=simulcast:recv q;h;f") != std::string::npos; });
  EXPECT_TRUE(answer);
  auto sender = transceiver->sender();
  EXPECT_EQ(sender->get_parameters().encodings.size(), 3u) << "every layer stays";
  const std::string track_sid = track_sid_of("alice");
  ASSERT_FALSE(track_sid.empty());

  lp::SignalRequest request;
  lp::UpdateTrackSettings settings;
  settings.track_sids = {track_sid};
  settings.quality = lp::VideoQuality::Low;
  request.message = lp::SignalRequest::TrackSetting{settings};
  b->send(request);
  using Q = lp::SubscribedQuality;
  const std::vector<Q> low_only = {{lp::VideoQuality::Low, true}, {lp::VideoQuality::Medium, false}, {lp::VideoQuality::High, false}};
  auto update = a->wait_message<lp::SignalResponse::SubscribedQualityUpdate>();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->value.track_sid, track_sid);
  EXPECT_EQ(update->value.subscribed_qualities, low_only);
  // The publisher does what its dynacast would: only the low layer stays on.
  auto parameters = sender->get_parameters();
  for (auto& e : parameters.encodings) e.active = e.rid == "q";
  ASSERT_TRUE(sender->set_parameters(parameters));
  for (int i = 0; i < 1000 && at_b.counter.width != int(kWidth / 4); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(at_b.counter.width, int(kWidth / 4)) << "bob gets the layer he asked for";

  // A size means the smallest layer at least that large.
  settings.quality = lp::VideoQuality::Low;
  settings.width = kWidth / 2;
  settings.height = kHeight / 2;
  request.message = lp::SignalRequest::TrackSetting{settings};
  b->send(request);
  const std::vector<Q> up_to_medium = {{lp::VideoQuality::Low, true}, {lp::VideoQuality::Medium, true}, {lp::VideoQuality::High, false}};
  EXPECT_TRUE(a->wait_message<lp::SignalResponse::SubscribedQualityUpdate>(
      [&](const lp::SignalResponse::SubscribedQualityUpdate& u) { return u.value.subscribed_qualities == up_to_medium; }));

  settings.disabled = true;
  request.message = lp::SignalRequest::TrackSetting{settings};
  b->send(request);
  auto paused = b->wait_message<lp::SignalResponse::StreamStateUpdate>();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->value.stream_states[0],
            (lp::StreamStateInfo{server_.participant("r", "alice")->sid, track_sid, lp::StreamState::Paused}));
  const std::vector<Q> none = {{lp::VideoQuality::Low, false}, {lp::VideoQuality::Medium, false}, {lp::VideoQuality::High, false}};
  EXPECT_TRUE(a->wait_message<lp::SignalResponse::SubscribedQualityUpdate>(
      [&](const lp::SignalResponse::SubscribedQualityUpdate& u) { return u.value.subscribed_qualities == none; }));

  // A newcomer wants everything until it says otherwise.
  auto c = joined("carol");
  const std::vector<Q> all = {{lp::VideoQuality::Low, true}, {lp::VideoQuality::Medium, true}, {lp::VideoQuality::High, true}};
  EXPECT_TRUE(a->wait_message<lp::SignalResponse::SubscribedQualityUpdate>(
      [&](const lp::SignalResponse::SubscribedQualityUpdate& u) { return u.value.subscribed_qualities == all; }));
}

livekit_ffi::KeyProviderOptions key_options() {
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

// An encrypted room: the server forwards what the publisher encrypted without decoding it, so
// a subscriber with the key decodes pictures and one with another key reports the failure.
TEST_F(TrackForwardingTest, EncryptedVideoIsForwardedUntouched) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  const std::vector<uint8_t> key(32, 0x5C);
  auto keys_a = livekit_ffi::new_key_provider(key_options());
  keys_a->set_key("alice", 0, key);
  auto transceiver = publish(*a, false, lp::Encryption::Type::Gcm);
  ASSERT_TRUE(transceiver);
  auto sender = livekit_ffi::new_frame_cryptor_for_rtp_sender(factory_->runtime(), "alice", 0, keys_a,
                                                              transceiver->sender()->rtc_object());
  sender->set_enabled(true);

  struct Subscriber {
    Watcher watcher;
    std::shared_ptr<livekit_ffi::KeyProvider> keys = livekit_ffi::new_key_provider(key_options());
    std::shared_ptr<livekit_ffi::FrameCryptor> cryptor;
    std::shared_ptr<CryptorStates> states = std::make_shared<CryptorStates>();
  };
  auto subscribe = [&](TestParticipant& p, Subscriber& s, std::vector<uint8_t> their_key) {
    s.keys->set_key("alice", 0, std::move(their_key));
    auto& events = *p.subscriber->events;
    ASSERT_TRUE(events.rec.wait([&] { return !events.tracks.empty(); }));
    auto remote = events.rec.read([&] { return events.tracks.front(); });
    auto receiver = remote->receiver();
    s.cryptor = livekit_ffi::new_frame_cryptor_for_rtp_receiver(factory_->runtime(), "alice", 0, s.keys,
                                                               receiver->rtc_object());
    s.cryptor->register_observer(std::make_unique<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper>(
        webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper{s.states}));
    s.cryptor->set_enabled(true);
    ASSERT_TRUE(s.watcher.attach(p));
  };
  Subscriber at_b, at_c;
  subscribe(*b, at_b, key);
  subscribe(*c, at_c, std::vector<uint8_t>(32, 0x3D));
  EXPECT_TRUE(at_b.watcher.frames_flow()) << at_b.watcher.counter.frames;
  EXPECT_TRUE(at_b.states->saw(1));  // Ok
  EXPECT_TRUE(at_c.states->saw(3));  // DecryptionFailed
  EXPECT_EQ(at_c.watcher.counter.frames, 0);
}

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

TEST_F(TrackForwardingTest, EncryptedAudioIsForwardedUntouched) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  const std::vector<uint8_t> key(32, 0x5C);
  auto keys_a = livekit_ffi::new_key_provider(key_options());
  keys_a->set_key("alice", 0, key);
  lp::AddTrackRequest request;
  request.cid = "microphone";
  request.name = "microphone";
  request.type = lp::TrackType::Audio;
  request.encryption = lp::Encryption::Type::Gcm;
  lp::SignalRequest add;
  add.message = lp::SignalRequest::AddTrack{request};
  a->send(add);
  Tone tone;
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 1;  // send only
  init.stream_ids = {"microphone"};
  auto transceiver = a->publisher.pc->add_transceiver(factory_->create_audio_track("microphone", tone.source), init);
  ASSERT_TRUE(transceiver);
  auto sender = livekit_ffi::new_frame_cryptor_for_rtp_sender(factory_->runtime(), "alice", 0, keys_a,
                                                              (*transceiver)->sender()->rtc_object());
  sender->set_enabled(true);
  ASSERT_TRUE(a->renegotiate());

  struct Subscriber {
    LevelSink level;
    std::shared_ptr<livekit_ffi::KeyProvider> keys = livekit_ffi::new_key_provider(key_options());
    std::shared_ptr<livekit_ffi::FrameCryptor> cryptor;
    std::shared_ptr<CryptorStates> states = std::make_shared<CryptorStates>();
    rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
    ~Subscriber() {
      if (track) track->RemoveSink(&level);
    }
  };
  auto subscribe = [&](TestParticipant& p, Subscriber& s, std::vector<uint8_t> their_key) {
    s.keys->set_key("alice", 0, std::move(their_key));
    auto& events = *p.subscriber->events;
    ASSERT_TRUE(events.rec.wait([&] { return !events.tracks.empty(); }));
    auto remote = events.rec.read([&] { return events.tracks.front(); });
    auto receiver = remote->receiver();
    s.cryptor = livekit_ffi::new_frame_cryptor_for_rtp_receiver(factory_->runtime(), "alice", 0, s.keys,
                                                               receiver->rtc_object());
    s.cryptor->register_observer(std::make_unique<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper>(
        webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper{s.states}));
    s.cryptor->set_enabled(true);
    s.track = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
        static_cast<webrtc::AudioTrackInterface*>(receiver->rtc_object()->track().get()));
    s.track->AddSink(&s.level);
  };
  Subscriber at_b, at_c;
  subscribe(*b, at_b, key);
  subscribe(*c, at_c, std::vector<uint8_t>(32, 0x3D));
  EXPECT_TRUE(at_b.states->saw(1));  // Ok
  EXPECT_TRUE(at_c.states->saw(3));  // DecryptionFailed
  for (int i = 0; i < 1000 && at_b.level.max_peak < 4000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(at_b.level.max_peak, 4000) << "bob hears alice's tone, not the server's quiet carrier";
}

TEST_F(TrackForwardingTest, LoudAudioMakesASpeakerAndSilenceEndsIt) {
  server_.detect_speakers(true);
  auto a = joined("alice");
  auto b = joined("bob");
  lp::AddTrackRequest request;
  request.cid = "microphone";
  request.name = "microphone";
  request.type = lp::TrackType::Audio;
  lp::SignalRequest add;
  add.message = lp::SignalRequest::AddTrack{request};
  a->send(add);
  Tone tone;
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 1;  // send only
  init.stream_ids = {"microphone"};
  ASSERT_TRUE(a->publisher.pc->add_transceiver(factory_->create_audio_track("microphone", tone.source), init));
  ASSERT_TRUE(a->renegotiate());
  const std::string alice = server_.participant("r", "alice")->sid;
  auto speaker = [&](bool active) {
    return b->wait_message<lp::SignalResponse::SpeakersChanged>([&](const lp::SignalResponse::SpeakersChanged& m) {
      for (auto& s : m.value.speakers)
        if (s.sid == alice && s.active == active && (s.level > 0.2f) == active) return true;
      return false;
    });
  };
  EXPECT_TRUE(speaker(true));
  tone.amplitude = 0;
  EXPECT_TRUE(speaker(false));
  auto subscribed = a->wait_message<lp::SignalResponse::TrackSubscribed>();
  ASSERT_TRUE(subscribed) << "alice hears that someone subscribed";
  EXPECT_EQ(subscribed->value.track_sid, track_sid_of("alice"));
}

// A publisher that allows its track to one subscriber only: the other hears it is not allowed
// and the track stops reaching it; allowed again, it comes back.
TEST_F(TrackForwardingTest, SubscriptionPermissionsReachSubscribersAndGateTheMedia) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  publish(*a);
  const std::string track_sid = track_sid_of("alice");
  ASSERT_FALSE(track_sid.empty());
  Watcher at_c;
  ASSERT_TRUE(at_c.attach(*c));
  const std::string alice = server_.participant("r", "alice")->sid;
  lp::SubscriptionPermission permission;
  permission.all_participants = false;
  lp::TrackPermission only_bob;
  only_bob.participant_identity = "bob";
  only_bob.all_tracks = true;
  permission.track_permissions = {only_bob};
  lp::SignalRequest request;
  request.message = lp::SignalRequest::SubscriptionPermission{permission};
  a->send(request);
  using U = lp::SignalResponse::SubscriptionPermissionUpdate;
  auto refused = c->wait_message<U>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, (lp::SubscriptionPermissionUpdate{alice, track_sid, false}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b->count<U>(), 0u) << "bob was allowed all along";
  auto& events = *c->subscriber->events;
  EXPECT_TRUE(events.rec.wait([&] { return events.tracks.size() == 1; }));
  // The server takes the track off carol's connection: her transceiver stops receiving.
  auto transceiver = events.rec.read([&] { return events.tracks.front(); });
  bool stopped = false;
  for (int i = 0; i < 400 && !stopped; ++i) {
    auto direction = transceiver->current_direction();
    stopped = direction && *direction == 3;  // inactive
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stopped);

  permission.all_participants = true;
  request.message = lp::SignalRequest::SubscriptionPermission{permission};
  a->send(request);
  EXPECT_TRUE(c->wait_message<U>([](const U& u) { return u.value.allowed; }));
  EXPECT_TRUE(events.rec.wait([&] { return events.tracks.size() == 2; })) << "the track comes back";
}

}  // namespace
}  // namespace media_server_test

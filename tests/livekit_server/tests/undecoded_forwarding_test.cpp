// Media the server must not decode (end-to-end encrypted) is forwarded as the publisher sent
// it; the server tells sealed frames from clear ones; received audio levels make speakers.
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <api/make_ref_counted.h>

#include "forwarding_fixture.h"
#include "media/frame_hand_on.h"

namespace media_server_test {
namespace {

using namespace std::chrono_literals;

// A frame transformer that hands each frame to `change` and passes it on when that says so.
class FrameHook : public livekit_test::media::FrameHandOn {
 public:
  explicit FrameHook(std::function<bool(webrtc::TransformableFrameInterface&)> change) : change_(std::move(change)) {}
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    if (change_(*frame)) hand_on(std::move(frame));
  }

 private:
  std::function<bool(webrtc::TransformableFrameInterface&)> change_;
};

class UndecodedForwardingTest : public ForwardingFixture {
 protected:
  // Alice encrypts with this key.
  const std::vector<uint8_t> key_ = std::vector<uint8_t>(32, 0x5C);
  std::shared_ptr<livekit_ffi::KeyProvider> keys_a_ = [this] {
    auto keys = livekit_ffi::new_key_provider(key_options());
    keys->set_key("alice", 0, key_);
    return keys;
  }();
};

// An encrypted room: the server forwards what the publisher encrypted without decoding it, so
// a subscriber with the key decodes pictures and one with another key reports the failure.
TEST_F(UndecodedForwardingTest, EncryptedVideoIsForwardedUntouched) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  auto transceiver = publish(*a, false, lp::Encryption::Type::Gcm);
  ASSERT_TRUE(transceiver);
  auto sender = livekit_ffi::new_frame_cryptor_for_rtp_sender(factory_->runtime(), "alice", 0, keys_a_,
                                                              transceiver->sender()->rtc_object());
  sender->set_enabled(true);

  struct Subscriber {
    Watcher watcher;
    Decryptor decryptor;
  };
  auto subscribe = [&](TestParticipant& p, Subscriber& s, std::vector<uint8_t> their_key) {
    std::shared_ptr<livekit_ffi::RtpReceiver> receiver;
    ASSERT_NO_FATAL_FAILURE(s.decryptor.attach(*factory_, p, std::move(their_key), receiver));
    ASSERT_TRUE(s.watcher.attach(p));
  };
  Subscriber at_b, at_c;
  subscribe(*b, at_b, key_);
  subscribe(*c, at_c, std::vector<uint8_t>(32, 0x3D));
  EXPECT_TRUE(at_b.watcher.frames_flow()) << at_b.watcher.counter.frames;
  EXPECT_TRUE(at_b.decryptor.states->saw(1));  // Ok
  EXPECT_TRUE(at_c.decryptor.states->saw(3));  // DecryptionFailed
  EXPECT_EQ(at_c.watcher.counter.frames, 0);
}


TEST_F(UndecodedForwardingTest, EncryptedAudioIsForwardedUntouched) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  Tone tone;
  auto transceiver = publish_audio(*a, tone.source, lp::Encryption::Type::Gcm);
  ASSERT_TRUE(transceiver);
  auto sender = livekit_ffi::new_frame_cryptor_for_rtp_sender(factory_->runtime(), "alice", 0, keys_a_,
                                                              transceiver->sender()->rtc_object());
  sender->set_enabled(true);
  ASSERT_TRUE(a->renegotiate());

  struct Subscriber {
    LevelSink level;
    Decryptor decryptor;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
    ~Subscriber() {
      if (track) track->RemoveSink(&level);
    }
  };
  auto subscribe = [&](TestParticipant& p, Subscriber& s, std::vector<uint8_t> their_key) {
    std::shared_ptr<livekit_ffi::RtpReceiver> receiver;
    ASSERT_NO_FATAL_FAILURE(s.decryptor.attach(*factory_, p, std::move(their_key), receiver));
    s.track = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
        static_cast<webrtc::AudioTrackInterface*>(receiver->rtc_object()->track().get()));
    s.track->AddSink(&s.level);
  };
  Subscriber at_b, at_c;
  subscribe(*b, at_b, key_);
  subscribe(*c, at_c, std::vector<uint8_t>(32, 0x3D));
  EXPECT_TRUE(at_b.decryptor.states->saw(1));  // Ok
  EXPECT_TRUE(at_c.decryptor.states->saw(3));  // DecryptionFailed
  for (int i = 0; i < 1000 && at_b.level.max_peak < 4000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(at_b.level.max_peak, 4000) << "bob hears alice's tone, not the server's quiet carrier";
}

// A subscriber hears the publisher from the moment its own sender starts, as from a media server
// that forwards each packet as it comes: what was said while it took its time to answer the offer
// is not queued up for it, which would keep it that far behind for as long as the voice goes on.
// Nor is the padding of the publisher's probes, which comes as empty frames: forwarded as frames,
// each kept the subscriber another 20 ms behind.
TEST_F(UndecodedForwardingTest, ASubscriberWhoAnswersLateHearsTheVoiceAsItIsNow) {
  auto a = joined("alice");
  auto b = joined("bob");
  b->hold_answers();
  const size_t offers = b->count<lp::SignalResponse::Offer>();
  Tone tone;
  auto audio = publish_audio(*a, tone.source, lp::Encryption::Type::Gcm);
  ASSERT_TRUE(audio);
  // Every frame alice sends carries the moment it left; the server cannot read it, as if sealed.
  audio->sender()->rtc_object()->SetEncoderToPacketizerFrameTransformer(
      rtc::make_ref_counted<FrameHook>([](webrtc::TransformableFrameInterface& frame) {
        std::vector<uint8_t> stamp(24, 0);
        const int64_t now = rtc::TimeMillis();
        std::memcpy(stamp.data(), &now, sizeof now);
        frame.SetData(stamp);
        return true;
      }));
  ASSERT_TRUE(a->renegotiate());
  ASSERT_TRUE(b->wait_message<lp::SignalResponse::Offer>([&](const auto&) {
    return b->count<lp::SignalResponse::Offer>() > offers;
  })) << "bob is offered alice's track";
  std::this_thread::sleep_for(600ms);
  b->release_answers();

  auto& events = *b->subscriber->events;
  ASSERT_TRUE(events.rec.wait([&] { return !events.tracks.empty(); }));
  auto receiver = events.rec.read([&] { return events.tracks.front(); })->receiver();
  // The hook outlives the test on the library's threads.
  struct Arrivals {
    std::mutex mutex;
    std::vector<int64_t> late;  // ms from alice's sending to bob's receiving, frame by frame
    std::vector<size_t> odd;    // the sizes of frames that were not alice's
    std::optional<uint32_t> last_timestamp;
  };
  auto arrivals = std::make_shared<Arrivals>();
  receiver->rtc_object()->SetDepacketizerToDecoderFrameTransformer(
      rtc::make_ref_counted<FrameHook>([arrivals](webrtc::TransformableFrameInterface& frame) {
        auto data = frame.GetData();
        std::lock_guard lock(arrivals->mutex);
        // The server's own probes pad with the last frame's timestamp; a frame of another size with
        // a timestamp of its own came in place of one of alice's.
        const uint32_t timestamp = frame.GetTimestamp();
        const bool own_time = !arrivals->last_timestamp || *arrivals->last_timestamp != timestamp;
        arrivals->last_timestamp = timestamp;
        if (data.size() != 24) {
          if (own_time) arrivals->odd.push_back(data.size());
          return false;
        }
        int64_t sent = 0;
        std::memcpy(&sent, data.data(), sizeof sent);
        arrivals->late.push_back(rtc::TimeMillis() - sent);
        return false;
      }));
  // Ten seconds of the voice: the library's probes send padding within them.
  auto heard = [&] {
    std::lock_guard lock(arrivals->mutex);
    return arrivals->late;
  };
  for (int i = 0; i < 1500 && heard().size() < 500; ++i) std::this_thread::sleep_for(10ms);
  auto late = heard();
  ASSERT_GE(late.size(), 500u);
  auto median = [](std::vector<int64_t> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const int64_t first = median({late.begin(), late.begin() + 25});
  const int64_t last = median({late.end() - 25, late.end()});
  EXPECT_LT(first, 300) << "half of bob's first frames came later than this (ms); he waited 600 ms to answer";
  EXPECT_LT(last - first, 100) << "bob fell behind alice's voice by this much (ms) in 10 s";
  std::lock_guard lock(arrivals->mutex);
  EXPECT_EQ(arrivals->odd, std::vector<size_t>{}) << "frames that alice never sent reached bob";
}

// Without any key the server tells sealed frames from clear ones, whatever the publisher
// announced: a track announced as encrypted whose frames come unsealed is counted clear.
TEST_F(UndecodedForwardingTest, TheServerCountsSealedAndClearFramesAsTheyArrive) {
  server_.count_frames(true);
  // The server tells a sealed frame by its last bytes. The moving pattern alone is one picture
  // shifted each frame, which the encoder sends as the same bytes over and over: at some rates
  // those ended as a sealed frame does, and half a clear stream was counted sealed. A band of
  // noise makes every frame differ, as a camera's picture does.
  source_ = bridge_test::TestPatternSource::start(kWidth, kHeight, 30, false, true);
  struct Row {
    const char* room;
    lp::Encryption::Type announced;
    bool seals;
  };
  for (const Row& row : {Row{"clear", lp::Encryption::Type::None, false}, Row{"sealed", lp::Encryption::Type::Gcm, true},
                         Row{"unsealed", lp::Encryption::Type::Gcm, false}}) {
    SCOPED_TRACE(row.room);
    auto a = std::make_unique<TestParticipant>(rt_, factory_);
    ASSERT_TRUE(a->join(server_.url(), MediaServer::token(row.room, "alice"), false)) << a->error;
    ASSERT_TRUE(a->wait_connected()) << a->error;
    Tone tone;
    auto audio = publish_audio(*a, tone.source, row.announced);
    ASSERT_TRUE(audio);
    std::vector<std::shared_ptr<livekit_ffi::FrameCryptor>> cryptors;
    auto seal = [&](const std::shared_ptr<livekit_ffi::RtpTransceiver>& t) {
      if (!row.seals) return;
      cryptors.push_back(livekit_ffi::new_frame_cryptor_for_rtp_sender(factory_->runtime(), "alice", 0, keys_a_,
                                                                       t->sender()->rtc_object()));
      cryptors.back()->set_enabled(true);
    };
    seal(audio);
    ASSERT_TRUE(a->renegotiate());
    auto video = publish(*a, false, row.announced);
    ASSERT_TRUE(video);
    seal(video);

    // Enough frames of each kind that a clear stream cannot pass for a sealed one by chance.
    auto seen = server_.frames_seen(row.room);
    auto enough = [](uint64_t sealed, uint64_t clear) { return sealed + clear >= 40; };
    for (int i = 0; i < 1000 && !(enough(seen.audio_sealed, seen.audio_clear) && enough(seen.video_sealed, seen.video_clear));
         ++i) {
      std::this_thread::sleep_for(10ms);
      seen = server_.frames_seen(row.room);
    }
    ASSERT_TRUE(enough(seen.audio_sealed, seen.audio_clear) && enough(seen.video_sealed, seen.video_clear))
        << seen.audio_sealed << "/" << seen.audio_clear << " " << seen.video_sealed << "/" << seen.video_clear;
    if (row.seals) {
      EXPECT_EQ(seen.audio_clear, 0u);
      EXPECT_EQ(seen.video_clear, 0u);
    } else {
      EXPECT_LT(seen.audio_sealed * 8, seen.audio_clear);
      EXPECT_LT(seen.video_sealed * 8, seen.video_clear);
    }
  }
  EXPECT_EQ(server_.frames_seen("nowhere").audio_clear, 0u);
}

// Clear audio is heard as the server decodes it; sealed audio, which it cannot decode, by the
// levels its packets' headers carry.
TEST_F(UndecodedForwardingTest, LoudAudioMakesASpeakerAndSilenceEndsIt) {
  server_.detect_speakers(true);
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "clear");
    const std::string room = sealed ? "sealed" : "r";
    auto join = [&](const std::string& name) {
      auto p = std::make_unique<TestParticipant>(rt_, factory_);
      EXPECT_TRUE(p->join(server_.url(), MediaServer::token(room, name), false)) << p->error;
      EXPECT_TRUE(p->wait_connected()) << p->error;
      return p;
    };
    auto a = join("alice");
    auto b = join("bob");
    Tone tone;
    auto audio = publish_audio(*a, tone.source, sealed ? lp::Encryption::Type::Gcm : lp::Encryption::Type::None);
    ASSERT_TRUE(audio);
    std::shared_ptr<livekit_ffi::FrameCryptor> cryptor;
    if (sealed) {
      cryptor = livekit_ffi::new_frame_cryptor_for_rtp_sender(factory_->runtime(), "alice", 0, keys_a_, audio->sender()->rtc_object());
      cryptor->set_enabled(true);
    }
    ASSERT_TRUE(a->renegotiate());
    const std::string alice = server_.participant(room, "alice")->sid;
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
    if (sealed) {
      EXPECT_EQ(server_.frames_seen(room).audio_clear, 0u) << "the levels came without decoding";
    } else {
      auto subscribed = a->wait_message<lp::SignalResponse::TrackSubscribed>();
      ASSERT_TRUE(subscribed) << "alice hears that someone subscribed";
      EXPECT_EQ(subscribed->value.track_sid, track_sid_of("alice"));
    }
  }
}

// Speaker updates carry changes only: who started, whose level moved by a tenth of full scale,
// who stopped. One who goes on speaking at about the same level is not named again when
// another starts or stops.
TEST_F(UndecodedForwardingTest, SpeakerUpdatesNameOnlyThoseWhoChanged) {
  server_.detect_speakers(true);
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  Tone alice_tone, bob_tone;
  bob_tone.amplitude = 0;
  ASSERT_TRUE(publish_audio(*a, alice_tone.source));
  ASSERT_TRUE(a->renegotiate());
  ASSERT_TRUE(publish_audio(*b, bob_tone.source));
  ASSERT_TRUE(b->renegotiate());
  const std::string alice = server_.participant("r", "alice")->sid;
  const std::string bob = server_.participant("r", "bob")->sid;
  auto named = [&](const std::string& sid, bool active) {
    return c->wait_message<lp::SignalResponse::SpeakersChanged>([&](const auto& m) {
      return std::ranges::any_of(m.value.speakers, [&](const lp::SpeakerInfo& s) { return s.sid == sid && s.active == active; });
    });
  };
  ASSERT_TRUE(named(alice, true));
  bob_tone.amplitude = 16000;
  ASSERT_TRUE(named(bob, true));
  alice_tone.amplitude = 0;
  ASSERT_TRUE(named(alice, false));

  // Every entry carol was sent changed something against the one before it for that sid.
  std::map<std::string, lp::SpeakerInfo> told;
  size_t updates = 0;
  for (auto& m : c->messages()) {
    auto* u = std::get_if<lp::SignalResponse::SpeakersChanged>(&m);
    if (!u) continue;
    ++updates;
    for (const auto& s : u->value.speakers) {
      auto before = told.find(s.sid);
      const bool was = before != told.end() && before->second.active;
      EXPECT_TRUE(s.active || was) << "a stop for one who was not speaking, in update " << updates;
      if (s.active && was)
        EXPECT_GE(std::abs(s.level - before->second.level), 0.1f)
            << (s.sid == alice ? "alice" : "bob") << " named again unchanged in update " << updates;
      told[s.sid] = s;
    }
  }
}

// Since updates carry changes only, one who joins while others go on speaking is told at once
// who speaks: else their steady voices would never ring at the newcomer's. Three speak at once.
TEST_F(UndecodedForwardingTest, OneWhoJoinsIsToldWhoSpeaksAlready) {
  server_.detect_speakers(true);
  Tone tones[3];
  // Each speaks from the publication of its tone on; the participant's sid.
  auto speaking = [&](TestParticipant& p, Tone& tone, const char* name) {
    EXPECT_TRUE(publish_audio(p, tone.source));
    EXPECT_TRUE(p.renegotiate());
    return server_.participant("r", name)->sid;
  };
  auto a = joined("alice");
  auto b = joined("bob");
  const std::string alice = speaking(*a, tones[0], "alice");
  const std::string bob = speaking(*b, tones[1], "bob");
  auto named = [&](TestParticipant& p, const std::string& sid) {
    return p.wait_message<lp::SignalResponse::SpeakersChanged>([&](const auto& m) {
      return std::ranges::any_of(m.value.speakers, [&](const lp::SpeakerInfo& s) { return s.sid == sid && s.active; });
    });
  };
  ASSERT_TRUE(named(*b, alice));
  ASSERT_TRUE(named(*a, bob));
  auto c = joined("carol");
  EXPECT_TRUE(named(*c, alice)) << "carol was not told that alice speaks";
  EXPECT_TRUE(named(*c, bob)) << "carol was not told that bob speaks";
  const std::string carol = speaking(*c, tones[2], "carol");
  EXPECT_TRUE(named(*a, carol));
  EXPECT_TRUE(named(*b, carol));
}

}  // namespace
}  // namespace media_server_test

// The microphone and the speakers of a call with real sound: a PulseAudio server of the test's
// own with null sinks, a tone played into the sink whose monitor is our microphone, and bob (a
// plain room) listening to what arrives and sending a voice of his own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/media_stream.h"
#include "session_fixture.h"
#include "sound_peer.h"
#include "zorv_platform/audio/pulse_host.h"
#include "zorv_platform/audio/testing/pulse_daemon.h"

namespace zorv_call::session::test {
namespace {

using zorv_call::testing::amplitude_at;
using zorv_call::testing::decibels;
using zorv_call::testing::first_window;
using zorv_call::testing::no_tone;
using zorv_call::testing::Listener;
using zorv_call::testing::rms;
using zorv_call::testing::played_rms;
using zorv_call::testing::Voice;
using zorv_call::testing::tone;
using zorv_call::testing::tone_near;
using zorv_platform::audio::testing::PulseDaemon;




// Tests the call's sound end to end in both directions. Outward, paplay feeds a tone into a null
// sink, the session captures that sink's monitor and publishes it, and a listener attached to
// bob's copy of the track records what arrives. Inward, bob publishes a voice, the session plays
// it into a third sink, and parec records that sink's monitor. The outward tests start the tone
// before the microphone and publish the microphone before bob starts to listen, because his helper
// waits for a subscription. Measurements are amplitudes or ratios with a tolerance.
class MicrophoneSound : public SessionFixture {
 protected:
  // The sink is loaded first because the session selects it by its description further down, and
  // the speakers are chosen before the room is joined.
  void SetUp() override {
    // A third sink for our speakers, so that what they play stays out of the microphone.
    ASSERT_EQ(PulseDaemon::run("pactl load-module module-null-sink sink_name=zorv_c rate=48000 channels=2 "
                               "sink_properties=device.description=ZorvSinkC >/dev/null"),
              0);
    auto host = zorv_platform::audio::connect_pulse({.limit = 1000ms});
    ASSERT_TRUE(host) << host.error().text();
    // The shared options turn sound devices off; here they are turned on again, on the host just
    // connected.
    auto o = session_options();
    o.audio.host = *host;
    o.audio.use_devices = true;
    start(std::move(o));
    ASSERT_FALSE(session_->audio()->set_speakers("ZorvSinkC"));
    join();
  }
  // The sink comes off bob's track before the base class closes his room. Both pointers are still
  // null in tests where bob never listens, hence the check. The players end here while daemon_, a
  // member, still exists.
  void TearDown() override {
    if (rtc_ && sink_) rtc_->remove_sink(sink_);
    for (pid_t p : players_) PulseDaemon::end_child(p);
    SessionFixture::TearDown();
  }

  // A half-scale 440 Hz tone played into `sink` for a minute; answers once its stream plays
  // there. The player connects and starts on its own time, on a busy machine seconds later, and
  // a test that went on meanwhile heard nothing and read our level as 0.
  [[nodiscard]] bool play_tone(const std::string& sink) {
    // Written once per test directory and reused by later calls: 48000 * 60 = 2,880,000 samples of
    // two bytes each, matching the raw s16le mono format that paplay is told to expect.
    const std::string file = (daemon_.dir() / "tone.raw").string();
    if (!std::filesystem::exists(file)) {
      auto samples = tone(440, 0.5, 48000, 48000 * 60);
      std::ofstream f(file, std::ios::binary);
      f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    const pid_t player = PulseDaemon::spawn("paplay -d " + sink + " --raw --rate=48000 --channels=1 --format=s16le " + file);
    // Recorded before the wait, so that TearDown ends the player even when its stream never
    // starts.
    players_.push_back(player);
    // Its stream, uncorked (the state comes before the properties in the listing).
    const std::string plays = "pactl list sink-inputs | awk '/^Sink Input #/{c=0} /^\\tCorked: no/{c=1} "
                              "/application.process.id = \"" + std::to_string(player) + "\"/{if (c) print \"yes\"}'";
    // The flag c is cleared at each new sink input, so one stream's state cannot count for
    // another. The closing quote in the pattern keeps pid 12 from matching 123. The pid from spawn
    // has to be that of paplay itself for this to match.
    return eventually([&] { return PulseDaemon::output(plays) == "yes\n"; });
  }

  // Noise suppression and gain control would change a steady tone's level, and the tests compare
  // that level with what was played.
  MicrophoneOptions plain(const std::string& device) {
    MicrophoneOptions o;
    o.device = device;
    o.noise_suppression = false;
    o.auto_gain_control = false;
    return o;
  }

  // Bob, listening to our microphone.
  std::shared_ptr<Listener> bob_listens() {
    // Bob joins only now, so the microphone has to be published already or soon after. Null means
    // that no track came in time or that the first one was not audio. The members hold a single
    // sink, so call this once per test.
    auto& bob = peer("bob");
    auto subscribed = first_subscribed(bob);
    if (!subscribed) return nullptr;
    auto* remote = std::get_if<livekit::room::track::RemoteAudioTrack>(&subscribed->track.value());
    if (!remote) return nullptr;
    auto rtc = std::dynamic_pointer_cast<livekit_ffi::AudioTrack>(remote->rtc_track());
    auto listener = std::make_shared<Listener>();
    sink_ = livekit_ffi::new_native_audio_sink(std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(listener),
                                               48000, 1);
    rtc->add_sink(sink_);
    rtc_ = rtc;
    return listener;
  }
  // Takes events off the queue up to and including the first subscription; earlier ones are
  // dropped and later ones stay queued. Empty when the wait runs out.
  std::optional<livekit::room::RoomEvent::TrackSubscribed> first_subscribed(livekit::room::Room::Connected& who) {
    std::optional<livekit::room::RoomEvent::TrackSubscribed> got;
    eventually([&] {
      while (auto e = who.events.try_recv())
        if (auto* s = std::get_if<livekit::room::RoomEvent::TrackSubscribed>(&e->event)) {
          got = std::move(*s);
          return true;
        }
      return false;
    });
    return got;
  }

  // The median of the microphone level read every 20 ms for `d`.
  float median_level(std::chrono::milliseconds d) {
    std::vector<float> seen;
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      seen.push_back(session_->microphone_level());
      std::this_thread::sleep_for(20ms);
    }
    std::sort(seen.begin(), seen.end());
    // The median keeps a few stray readings from moving the result. `d` must be long enough for at
    // least one reading, since an empty list has no middle; 300 ms gives about 15, of which the
    // eighth is taken.
    return seen[seen.size() / 2];
  }

  // What the speakers (sink C) play within `d`.
  std::vector<int16_t> speakers_play(std::chrono::milliseconds d) {
    const std::string file = (daemon_.dir() / "speakers.raw").string();
    // A test may record several times, and an earlier recording must not be read as the new one.
    std::filesystem::remove(file);
    pid_t rec = PulseDaemon::spawn("parec --latency-msec=10 -d zorv_c.monitor --raw --rate=48000 --channels=1 --format=s16le " + file);
    std::this_thread::sleep_for(d);
    // The recorder is ended before its file is read, so the file no longer grows. Its start-up
    // counts towards `d`: 1200 ms gives at most about 57,600 samples, or 48,000 after the cut
    // below, and a recording under 9,600 samples gives an empty result.
    PulseDaemon::end_child(rec);
    std::ifstream f(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> samples(got.size() / 2);
    std::memcpy(samples.data(), got.data(), samples.size() * 2);
    // The first 200 ms may still be what was queued before.
    return std::vector<int16_t>(samples.begin() + std::min<size_t>(samples.size(), 9600), samples.end());
  }

  PulseDaemon daemon_;
  std::vector<pid_t> players_;
  std::shared_ptr<livekit_ffi::NativeAudioSink> sink_;
  std::shared_ptr<livekit_ffi::AudioTrack> rtc_;
};


TEST_F(MicrophoneSound, OurToneReachesBobAndMutingSilencesItUnderTheSameSid) {
  ASSERT_TRUE(play_tone("zorv_a")) << "the tone's player never played";
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, plain("Monitor of Zorv Sink A"))));
  auto bob = bob_listens();
  ASSERT_TRUE(bob);
  const auto sid = microphone()->sid;
  std::this_thread::sleep_for(1500ms);  // the echo canceller settles
  auto heard = first_window([&] { return bob->record(1000ms); }, tone_near(440, 0.5), 8s);
  ASSERT_GT(heard.size(), 24000u);
  // Three decibels either way accepts amplitudes from about 0.35 to 0.71 for the 0.5 that was
  // played.
  EXPECT_NEAR(decibels(amplitude_at(heard, 440, 48000) / 0.5), 0.0, 3.0);
  EXPECT_GT(median_level(300ms), 0.05f);

  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, plain("Monitor of Zorv Sink A"))));
  // Read without any wait: the level must already be zero when the mute command completes. Bob
  // gets up to 4 s below, as sound already on its way can still reach him.
  EXPECT_EQ(session_->microphone_level(), 0.0f);
  auto quiet = first_window([&] { return bob->record(500ms); }, no_tone(440), 4s);
  EXPECT_LT(amplitude_at(quiet, 440, 48000), 0.01);
  EXPECT_LT(amplitude_at(bob->record(1000ms), 440, 48000), 0.01) << "and stays silent";
  EXPECT_EQ(microphone()->sid, sid);
  EXPECT_EQ(median_level(200ms), 0.0f);
}

TEST_F(MicrophoneSound, InputVolumeHalfLowersTheLevelBySixDecibels) {
  ASSERT_TRUE(play_tone("zorv_a")) << "the tone's player never played";
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, plain("Monitor of Zorv Sink A"))));
  std::this_thread::sleep_for(1500ms);
  const float full = median_level(500ms);
  // `full` is the divisor below, so a silent microphone has to stop the test here.
  ASSERT_GT(full, 0.05f);
  session_->set_input_volume(0.5f);
  std::this_thread::sleep_for(100ms);
  const float half = median_level(500ms);
  session_->set_input_volume(1.0f);
  // Half the amplitude is 20 * log10(0.5), about -6.02 dB; the tolerance accepts ratios from about
  // 0.45 to 0.56.
  EXPECT_NEAR(decibels(half / full), -6.0, 1.0);
}

TEST_F(MicrophoneSound, MovingToAnotherSourceKeepsTheSidAndTheBitrate) {
  // The tone plays only in sink B while the microphone starts on A, so hearing it later proves
  // that the source really changed.
  ASSERT_TRUE(play_tone("zorv_b")) << "the tone's player never played";
  auto options = plain("Monitor of Zorv Sink A");
  options.bitrate = 32000;
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, options)));
  auto bob = bob_listens();
  ASSERT_TRUE(bob);
  const auto before = microphone();
  std::this_thread::sleep_for(1000ms);
  EXPECT_LT(amplitude_at(bob->record(500ms), 440, 48000), 0.05) << "sink A is silent";

  options.device = "Monitor of Zorv Sink B";
  ASSERT_TRUE(rt_.block_on(session_->switch_microphone("page/r", options)));
  EXPECT_EQ(microphone()->sid, before->sid);
  EXPECT_EQ(session_->own_microphone().seen_for_testing()->bitrate, 32000u);
  std::this_thread::sleep_for(1500ms);
  auto heard = first_window([&] { return bob->record(1000ms); }, tone_near(440, 0.5), 8s);
  EXPECT_NEAR(decibels(amplitude_at(heard, 440, 48000) / 0.5), 0.0, 3.0);
}

TEST_F(MicrophoneSound, BobsVoiceAtVolumeHalfPlaysAtHalfTheLevelAndAtZeroNotAtAll) {
  auto& bob = peer("bob");
  auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto track = livekit::room::track::LocalAudioTrack::create_audio_track("microphone", source, factory_);
  ASSERT_TRUE(track);
  Voice voice(source, 1000, 0.4);
  livekit::room::TrackPublishOptions o;
  o.source = TrackSource::Microphone;
  ASSERT_TRUE(rt_.block_on(bob.room->local_participant().publish_track(livekit::room::track::LocalTrack(*track), o)));
  ASSERT_TRUE(eventually([&] {
    // The lock is taken anew on each try and released between tries, so the session can add bob's
    // player meanwhile.
    std::lock_guard lock(session_->audio()->shared()->mu);
    for (const auto& [key, player] : session_->audio()->shared()->state.players)
      if (player.identity == "bob") return true;
    return false;
  }));
  std::this_thread::sleep_for(1000ms);
  // The full level is measured rather than assumed, so the next check depends only on the ratio
  // between the two recordings.
  const double full = played_rms(speakers_play(1200ms));
  ASSERT_GT(full, 0.1);
  session_->set_volume("bob", 0.5f, false);
  const double half = played_rms(speakers_play(1200ms));
  EXPECT_NEAR(half / full, 0.5, 0.05);
  session_->set_volume("bob", 0.0f, false);
  EXPECT_LT(rms(speakers_play(1200ms)), 0.002);
}

}  // namespace
}  // namespace zorv_call::session::test

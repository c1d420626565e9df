// The microphone and the speakers of a call through the whole program: the page's commands over
// the real page bridge, a PulseAudio server of the test's own (null sinks; a tone played into
// the sink whose monitor is the program's microphone), the test media server and bob, a plain
// room in the test process, listening to what arrives and sending a voice of his own.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "../../call-engine/tests/microphone/sound_peer.h"
#include "../../room-client/tests/rtc_engine/server_test.h"
#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/media_stream.h"
#include "room/room.h"
#include "session/call_key_provider.h"
#include "zorv_platform/audio/testing/pulse_daemon.h"
// Last: it brings X11's macros.
#include "program_harness.h"

namespace {

namespace room = livekit::room;
using livekit_test::MediaServer;
using zorv_call::testing::amplitude_at;
using zorv_call::testing::amplitude_near;
using zorv_call::testing::decibels;
using zorv_call::testing::first_window;
using zorv_call::testing::no_tone;
using zorv_call::testing::tone_near;
using zorv_call::testing::Listener;
using zorv_call::testing::rms;
using zorv_call::testing::played_rms;
using zorv_call::testing::Voice;
using zorv_call::testing::tone;
using zorv_platform::audio::testing::PulseDaemon;

constexpr const char* kRoom = "r";        // the media server's room
// The page's commands take kCall, while tokens and questions to the media server take kRoom.
// Mixing them up asks about a room that the other side doesn't know.
constexpr const char* kCall = "w1/call";  // the page's name of the call





// Sound makes a full circle here. A tone played into a null sink is recorded by the program from
// that sink's monitor and heard by bob; bob's voice is played by the program into sink C and
// recorded from its monitor.
class CallSoundProgram : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    // A third sink for the program's speakers, so that what they play stays out of the microphone.
    ASSERT_EQ(PulseDaemon::run("pactl load-module module-null-sink sink_name=zorv_c rate=48000 channels=2 "
                               "sink_properties=device.description=ZorvSinkC >/dev/null"),
              0);
    // The variable and the third sink have to be there before the program starts: it gets its
    // environment at that moment and should find all three sinks.
    extra_env_ = {"ZORV_WEBRTC_LOOPBACK=1"};
    start_program();
  }
  void TearDown() override {
    // The sink is taken off the track while both still exist, and before the room that the track
    // came from is closed. Both are unset in tests that never called listen().
    if (rtc_ && sink_) rtc_->remove_sink(sink_);
    for (auto& peer : peers_) (void)rt_.block_on(peer.room->close());
    for (pid_t p : players_) PulseDaemon::end_child(p);
    Program::TearDown();
  }

  void start_program() {
    // The page appears before its bridge does. Waiting until window.__ZORV__ is an object keeps
    // the first invoke from running into an undefined value.
    first_ = start({}, true);
    auto path = main_page_path();
    ASSERT_TRUE(path) << "the main page did not appear";
    page_.emplace(debug_port_, *path);
    ASSERT_EQ(wait_for(*page_, "typeof window.__ZORV__", "object"), "object");
  }

  // The page's invoke of `command`: {"ok": value} or {"error": text}.
  Json invoke(const std::string& command, const Json& args) {
    // Success and failure both become an ordinary value, so a refused command is something to
    // compare and not an exception in the page. dump() writes the name and the arguments as
    // JavaScript literals.
    return page_->evaluate(fmt::format("window.__ZORV__.invoke({}, {}).then((v) => ({{ok: v}}), (e) => ({{error: String(e)}}))",
                                       Json(command).dump(), args.dump()));
  }
  Json connect(bool encrypted = false) {
    return invoke("call_connect", {{"room", kCall},
                                   {"url", server_.url()},
                                   {"token", MediaServer::token(kRoom, "alice")},
                                   {"encrypted", encrypted}});
  }
  Json microphone(bool enabled, const std::string& device, Json bitrate = nullptr) {
    // Noise suppression and gain control stay off, because the tests compare the amplitude that
    // arrives with the one that was played.
    return invoke("call_set_microphone", {{"room", kCall},
                                          {"enabled", enabled},
                                          {"noiseSuppression", false},
                                          {"autoGainControl", false},
                                          {"bitrate", bitrate},
                                          {"device", device}});
  }
  double level() { return invoke("call_microphone_level", Json::object())["ok"].get<double>(); }
  // The median of the level the page reads every 30 ms for `d`.
  double median_level(std::chrono::milliseconds d) {
    // A median isn't moved by a few odd readings. With the 30 ms pause, 600 ms give at most about
    // 20 of them. `d` has to be long enough for one reading, since the middle element is taken
    // without a check.
    std::vector<double> seen;
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      seen.push_back(level());
      std::this_thread::sleep_for(30ms);
    }
    std::sort(seen.begin(), seen.end());
    return seen[seen.size() / 2];
  }

  // A half-scale 440 Hz tone played into `sink` for a minute.
  void play_tone(const std::string& sink) {
    const std::string file = (daemon_.dir() / "tone.raw").string();
    // The tone is written once and used again by later calls in the same test. One minute is
    // 2880000 samples of two bytes, and the stream is closed at the end of the block, before
    // paplay opens the file.
    if (!fs::exists(file)) {
      auto samples = tone(440, 0.5, 48000, 48000 * 60);
      std::ofstream f(file, std::ios::binary);
      f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    // The options have to describe the file exactly, as raw samples carry no header. The player's
    // pid is kept so that TearDown can end it before the minute is over.
    players_.push_back(PulseDaemon::spawn("paplay -d " + sink + " --raw --rate=48000 --channels=1 --format=s16le " + file));
  }

  room::Room::Connected& join_peer(const std::string& identity, std::optional<room::E2eeOptions> e2ee = {}) {
    room::RoomOptions o;
    o.engine.session.factory = factory_;
    o.encryption = std::move(e2ee);
    auto joined = rt_.block_on(room::Room::connect(server_.url(), MediaServer::token(kRoom, identity), o));
    // A failed join throws, as a function that returns a reference has nothing to return then, and
    // gtest's ASSERT macros need a void function.
    if (!joined) throw std::runtime_error(joined.error().to_string());
    peers_.push_back(std::move(*joined));
    // The reference points into a vector, so another join_peer may move the element and leave it
    // dangling.
    return peers_.back();
  }

  // Bob, listening to alice's microphone once he is subscribed to it.
  std::shared_ptr<Listener> listen(room::Room::Connected& bob) {
    // The first subscription within 20 s is taken. Should it not be a sound track, the result is
    // null, just as when none came, and the test has to check for that.
    auto subscribed = livekit::server_test::pick_event(
        rt_, bob.events, 20s, [](room::RoomEvent& e) -> std::optional<room::RoomEvent::TrackSubscribed> {
          if (auto* s = std::get_if<room::RoomEvent::TrackSubscribed>(&e.event)) return std::move(*s);
          return std::nullopt;
        });
    if (!subscribed) return nullptr;
    auto* remote = std::get_if<room::track::RemoteAudioTrack>(&subscribed->track.value());
    if (!remote) return nullptr;
    // The track and the sink are kept as members so that TearDown can separate them again. There
    // is room for one pair, so a test may listen once.
    rtc_ = std::dynamic_pointer_cast<livekit_ffi::AudioTrack>(remote->rtc_track());
    auto listener = std::make_shared<Listener>();
    sink_ = livekit_ffi::new_native_audio_sink(std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(listener),
                                               48000, 1);
    rtc_->add_sink(sink_);
    return listener;
  }

  // Bob's microphone: a tone fed in real time into a track he publishes; none when it failed.
  std::unique_ptr<Voice> publish_voice(room::Room::Connected& bob, double freq, double amplitude) {
    auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
    auto track = room::track::LocalAudioTrack::create_audio_track("microphone", source, factory_);
    if (!track) return nullptr;
    auto voice = std::make_unique<Voice>(source, freq, amplitude);
    room::TrackPublishOptions o;
    o.source = room::track::TrackSource::Microphone;
    // The voice already feeds the source when the track is published. The tests hold the returned
    // Voice until they end, so that the tone goes on.
    if (!rt_.block_on(bob.room->local_participant().publish_track(room::track::LocalTrack(*track), o))) return nullptr;
    return voice;
  }

  // Alice's microphone as the server sees it: its sid, none when there is none.
  std::optional<std::string> server_microphone_sid() {
    auto info = server_.participant(kRoom, "alice");
    if (!info) return std::nullopt;
    for (const auto& t : info->tracks)
      if (t.source == livekit_protocol::TrackSource::Microphone) return t.sid;
    return std::nullopt;
  }

  // What the program's speakers (sink C) play within `d`, after the first 200 ms.
  std::vector<int16_t> speakers_play(std::chrono::milliseconds d) {
    const std::string file = (daemon_.dir() / "speakers.raw").string();
    fs::remove(file);
    // An older recording is removed first, so a recorder that fails can't leave its sound to be
    // taken for new. The file is read after the recorder has ended.
    pid_t rec = PulseDaemon::spawn("parec --latency-msec=10 -d zorv_c.monitor --raw --rate=48000 --channels=1 --format=s16le " + file);
    std::this_thread::sleep_for(d);
    PulseDaemon::end_child(rec);
    auto got = read_file(file);
    std::vector<int16_t> samples(got.size() / 2);
    std::memcpy(samples.data(), got.data(), samples.size() * 2);
    // 9600 samples are 200 ms at 48000 Hz with one channel. A recording shorter than that gives an
    // empty vector, as min() keeps the start within the samples.
    return std::vector<int16_t>(samples.begin() + std::min<size_t>(samples.size(), 9600), samples.end());
  }

  // Members are destroyed in reverse order: the track, the sink and the rooms go before the
  // runtime and the factory they were made with, and the sound server goes last.
  PulseDaemon daemon_;  // before the program: it inherits the server's address
  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ = livekit::server_test::loopback_factory();
  zorv_rt::Runtime rt_{livekit::server_test::runtime_options()};
  std::vector<room::Room::Connected> peers_;
  std::optional<Page> page_;
  std::vector<pid_t> players_;
  std::shared_ptr<livekit_ffi::NativeAudioSink> sink_;
  std::shared_ptr<livekit_ffi::AudioTrack> rtc_;
};

TEST_F(CallSoundProgram, OurToneReachesBobMutedIsSilentAndTheLevelAndInputVolumeFollow) {
  play_tone("zorv_a");
  EXPECT_EQ(invoke("call_set_speakers", {{"device", "ZorvSinkC"}}), (Json{{"ok", nullptr}}));
  ASSERT_EQ(connect(), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  ASSERT_EQ(microphone(true, "Monitor of Zorv Sink A"), (Json{{"ok", nullptr}}));
  auto heard_by_bob = listen(bob);
  ASSERT_TRUE(heard_by_bob);
  const auto sid = server_microphone_sid();
  ASSERT_TRUE(sid);
  std::this_thread::sleep_for(1500ms);  // the echo canceller settles

  // Recordings of one second are repeated for up to 8 s until one has the tone near its played
  // strength. The size check below rules out that an empty or very short one is judged.
  auto heard = first_window([&] { return heard_by_bob->record(1000ms); }, tone_near(440, 0.5), 8s);
  ASSERT_GT(heard.size(), 24000u);
  // 0 dB would be the played amplitude of 0.5. The 3 dB to either side allow about 0.35 to 0.71.
  EXPECT_NEAR(decibels(amplitude_at(heard, 440, 48000) / 0.5), 0.0, 3.0);
  const double full = median_level(600ms);
  EXPECT_GT(full, 0.05);

  EXPECT_EQ(invoke("call_set_input_volume", {{"volume", 0.5}}), (Json{{"ok", nullptr}}));
  std::this_thread::sleep_for(100ms);
  // Half the volume is half the amplitude, which is -6 dB. The level is compared with the one
  // measured just before, so its absolute scale doesn't matter.
  EXPECT_NEAR(decibels(median_level(600ms) / full), -6.0, 1.0);
  EXPECT_EQ(invoke("call_set_input_volume", {{"volume", 1}}), (Json{{"ok", nullptr}}));

  ASSERT_EQ(microphone(false, "Monitor of Zorv Sink A"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(level(), 0.0);
  // Sound already on its way may still arrive after the mute, so silence gets up to 4 s to set in.
  // A further second is then recorded to see that it lasts.
  auto quiet = first_window([&] { return heard_by_bob->record(500ms); }, no_tone(440), 4s);
  EXPECT_LT(amplitude_at(quiet, 440, 48000), 0.01);
  EXPECT_LT(amplitude_at(heard_by_bob->record(1000ms), 440, 48000), 0.01) << "and stays silent";
  // An unchanged sid means that muting kept the publication and didn't take the track away.
  EXPECT_EQ(server_microphone_sid(), sid);
  EXPECT_EQ(median_level(300ms), 0.0);
}

TEST_F(CallSoundProgram, MovingToAnotherSourceKeepsTheSidAtTheSameBitrate) {
  play_tone("zorv_b");
  EXPECT_EQ(invoke("call_set_speakers", {{"device", "ZorvSinkC"}}), (Json{{"ok", nullptr}}));
  ASSERT_EQ(connect(), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  ASSERT_EQ(microphone(true, "Monitor of Zorv Sink A", 32000), (Json{{"ok", nullptr}}));
  auto heard_by_bob = listen(bob);
  ASSERT_TRUE(heard_by_bob);
  const auto sid = server_microphone_sid();
  std::this_thread::sleep_for(1000ms);
  // Sink A has no tone, so silence here shows that the program really records from A. Only then
  // does the tone after the switch prove that the source changed.
  EXPECT_LT(amplitude_at(heard_by_bob->record(500ms), 440, 48000), 0.05) << "sink A is silent";

  EXPECT_EQ(invoke("call_switch_microphone", {{"room", kCall},
                                              {"noiseSuppression", false},
                                              {"autoGainControl", false},
                                              {"bitrate", 32000},
                                              {"device", "Monitor of Zorv Sink B"}}),
            (Json{{"ok", nullptr}}));
  // The bitrate is 32000 before and after, so the track needn't be published again and its sid has
  // to stay.
  EXPECT_EQ(server_microphone_sid(), sid);
  std::this_thread::sleep_for(1500ms);
  auto heard = first_window([&] { return heard_by_bob->record(1000ms); }, tone_near(440, 0.5), 8s);
  EXPECT_NEAR(decibels(amplitude_at(heard, 440, 48000) / 0.5), 0.0, 3.0);
}

TEST_F(CallSoundProgram, BobsVoiceAtVolumeHalfPlaysAtHalfTheRmsAndAtZeroNotAtAll) {
  EXPECT_EQ(invoke("call_set_speakers", {{"device", "ZorvSinkC"}}), (Json{{"ok", nullptr}}));
  ASSERT_EQ(connect(), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  auto voice = publish_voice(bob, 1000, 0.4);
  ASSERT_TRUE(voice);
  std::this_thread::sleep_for(2000ms);
  const double full = played_rms(speakers_play(1200ms));
  // Guards the division below: without a voice at full volume, the ratio would say nothing. A sine
  // of 0.4 has an rms of 0.28, well above this limit.
  ASSERT_GT(full, 0.1);
  EXPECT_EQ(invoke("call_set_volume", {{"identity", "bob"}, {"volume", 0.5}}), (Json{{"ok", nullptr}}));
  EXPECT_NEAR(played_rms(speakers_play(1200ms)) / full, 0.5, 0.05);
  // "share" is null here and left out in the call above. Both are accepted and set the volume of
  // bob's voice.
  EXPECT_EQ(invoke("call_set_volume", {{"identity", "bob"}, {"volume", 0}, {"share", nullptr}}), (Json{{"ok", nullptr}}));
  EXPECT_LT(rms(speakers_play(1200ms)), 0.002);
}

TEST_F(CallSoundProgram, TheDevicesAreThePulseSinksAndSourcesAndNullListsTheNullDevices) {
  auto lists = invoke("call_audio_devices", Json::object())["ok"];
  // Devices go by their descriptions. Sink C was loaded with "ZorvSinkC" as its description, so it
  // has no spaces, and each sink brings a monitor that is listed as an input.
  EXPECT_EQ(lists["outputs"], (Json{"Zorv Sink A", "Zorv Sink B", "ZorvSinkC"}));
  EXPECT_EQ(lists["inputs"], (Json{"Monitor of Zorv Sink A", "Monitor of Zorv Sink B", "Monitor of ZorvSinkC"}));
  EXPECT_EQ(page_->evaluate("window.__ZORV__.invoke('call_audio_devices', {}).then((v) => Object.keys(v).join())"),
            "inputs,outputs");

  // The page's connection is dropped before the program it leads to is stopped. The new variable
  // takes effect because the program is started afresh.
  page_.reset();
  stop_first();
  extra_env_.push_back("ZORV_AUDIO_DEVICES=null");
  start_program();
  EXPECT_EQ(invoke("call_audio_devices", Json::object()),
            (Json{{"ok", {{"inputs", {"null"}}, {"outputs", {"null"}}}}}));
}

// What a wrong key shows: nothing of bob is heard, and (the program's key provider tolerating
// any number of failed decryptions) he stays undecryptable; the right key lets his voice through.
TEST_F(CallSoundProgram, InAnEncryptedCallTheTonesPassWithTheRightKeysAndAWrongKeyGivesSilence) {
  const std::vector<uint8_t> alices_key(32, 0xa1), bobs_key(32, 0xb0);
  auto hex = [](const std::vector<uint8_t>& key) {
    std::string out;
    // Two digits per byte with a leading zero, so 0x0a would become "0a" and 32 bytes always give
    // 64 digits.
    for (uint8_t b : key) out += fmt::format("{:02x}", b);
    return out;
  };
  play_tone("zorv_a");
  EXPECT_EQ(invoke("call_set_speakers", {{"device", "ZorvSinkC"}}), (Json{{"ok", nullptr}}));
  ASSERT_EQ(connect(true), (Json{{"ok", "alice"}}));
  ASSERT_EQ(invoke("call_set_key", {{"identity", "alice"}, {"index", 0}, {"key", hex(alices_key)}}),
            (Json{{"ok", nullptr}}));
  auto keys = zorv_call::session::make_call_key_provider();
  // Bob needs both keys: his own to encrypt his voice and alice's to decrypt hers. Alice's program
  // gets her key through the page and bob's only later.
  keys.set_key(room::participant::ParticipantIdentity{"bob"}, 0, bobs_key);
  keys.set_key(room::participant::ParticipantIdentity{"alice"}, 0, alices_key);
  auto& bob = join_peer("bob", room::E2eeOptions{keys});

  // Our tone reaches bob, who holds our key.
  ASSERT_EQ(microphone(true, "Monitor of Zorv Sink A"), (Json{{"ok", nullptr}}));
  auto heard_by_bob = listen(bob);
  ASSERT_TRUE(heard_by_bob);
  std::this_thread::sleep_for(1500ms);  // the echo canceller settles
  auto heard = first_window([&] { return heard_by_bob->record(1000ms); }, tone_near(440, 0.5), 8s);
  EXPECT_NEAR(decibels(amplitude_at(heard, 440, 48000) / 0.5), 0.0, 3.0);

  // Bob's voice, under his key.
  auto voice = publish_voice(bob, 1000, 0.4);
  ASSERT_TRUE(voice);
  EXPECT_EQ(invoke("call_set_key", {{"identity", "bob"}, {"index", 0}, {"key", std::string(64, 'f')}}),
            (Json{{"ok", nullptr}}));
  std::this_thread::sleep_for(2000ms);
  // The 2 s before this give bob's voice time to arrive, so silence at 1000 Hz is due to the key
  // and not to a slow start.
  EXPECT_LT(amplitude_near(speakers_play(1200ms), 1000, 48000), 0.01) << "a wrong key lets nothing through";

  EXPECT_EQ(invoke("call_set_key", {{"identity", "bob"}, {"index", 0}, {"key", hex(bobs_key)}}),
            (Json{{"ok", nullptr}}));
  // After the key is replaced it may take a while until the voice is heard, so recordings of 1.2 s
  // are repeated for up to 6 s. Bob sends at 0.4, and more than 0.1 is enough to count.
  auto through = first_window([&] { return speakers_play(1200ms); },
                              [](std::span<const int16_t> s) { return amplitude_near(s, 1000, 48000) > 0.1; }, 6s);
  EXPECT_GT(amplitude_near(through, 1000, 48000), 0.1) << "the right key lets bob's voice through";
}

}  // namespace

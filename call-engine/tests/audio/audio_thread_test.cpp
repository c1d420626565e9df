// The audio thread over the fake device layer and the null devices.
#include <gtest/gtest.h>

#include <future>

#include "audio/audio_engine.h"
#include "audio/device_streams.h"
#include "zorv_test/eventually.h"
#include "zorv_platform/audio/fake_host.h"
#include "zorv_platform/audio/paced_thread.h"
#include "zorv_rt/env.h"

namespace zorv_call {
namespace {

using namespace std::chrono_literals;
using pa = zorv_platform::audio::FakeHost;
using zorv_platform::audio::Direction;
using zorv_platform::audio::SampleFormat;
using zorv_platform::audio::StreamConfig;

// The devices differ in rate, channels or sample format, so a test can tell from the playout rate
// or the device id which one was opened. The defaults are mic1 and spk1, both stereo at 44100.
std::shared_ptr<pa> two_of_each() {
  auto host = std::make_shared<pa>();
  host->set_devices({
      {"mic1", "Desk microphone", StreamConfig{44100, 2, SampleFormat::F32}, std::nullopt},
      {"mic2", "Headset microphone", StreamConfig{48000, 1, SampleFormat::I16}, std::nullopt},
      {"spk1", "Desk speakers", std::nullopt, StreamConfig{44100, 2, SampleFormat::F32}},
      {"spk2", "Headset", std::nullopt, StreamConfig{96000, 2, SampleFormat::I16}},
  });
  host->set_default(Direction::input, "mic1");
  host->set_default(Direction::output, "spk1");
  return host;
}

std::shared_ptr<AudioEngine> engine_over(std::shared_ptr<pa> host) {
  AudioEngineOptions o;
  o.host = std::move(host);
  o.use_devices = true;
  // A short watch period lets the tests of default changes and lost devices finish quickly.
  o.idle_watch = 50ms;
  o.stats = false;
  auto e = AudioEngine::start(std::move(o));
  EXPECT_TRUE(e) << e.error();
  return *e;
}

// Takes what is queued at this moment and does not wait for more; an empty result can also mean
// that the sender is gone.
std::vector<AudioChunk> drain(zorv_rt::mpsc::UnboundedReceiver<AudioChunk>& rx) {
  std::vector<AudioChunk> out;
  while (auto c = rx.try_recv()) out.push_back(std::move(*c));
  return out;
}

// Without devices, a microphone and speakers named "null" run at 48000 and deliver or take sound
// at the pace of real time.
TEST(AudioThread, NullDevicesStandInAndPaceAtTenMilliseconds) {
  AudioEngineOptions o;
  o.use_devices = false;
  o.stats = false;
  auto engine = *AudioEngine::start(std::move(o));
  EXPECT_EQ(engine->playout_rate(), 48000u);
  auto lists = engine->devices();
  EXPECT_EQ(lists.inputs, std::vector<std::string>{"null"});
  EXPECT_EQ(lists.outputs, std::vector<std::string>{"null"});

  auto mic = engine->open_microphone({}, std::nullopt);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->rate, 48000u);
  EXPECT_EQ(mic->mark, 4294967295u);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  auto chunks = drain(mic->frames);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // One chunk is due every 10 ms, so 500 ms make about 50, and between 25 and 53 are accepted. The
  // time is read after the drain, so it covers every chunk that was taken.
  long expected = elapsed.count() / 10;
  EXPECT_GE(static_cast<long>(chunks.size()), expected / 2);  // a loaded machine may lag
  EXPECT_LE(static_cast<long>(chunks.size()), expected + 3);  // but it never runs ahead
  for (auto& c : chunks) {
    // 480 samples are 10 ms at 48000.
    ASSERT_EQ(c.size(), 480u);
    EXPECT_EQ(c[0], 0);
  }

  engine->pause_microphone(mic->microphone);
  // The pause may take effect a little after the call. Chunks sent until then are thrown away
  // first; the next 100 ms, long enough for ten chunks, must stay silent.
  std::this_thread::sleep_for(50ms);
  drain(mic->frames);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(drain(mic->frames).empty());
  EXPECT_EQ(engine->resume_microphone(mic->microphone), std::nullopt);
  ASSERT_TRUE(zorv_test::eventually([&] { return !drain(mic->frames).empty(); }));

  engine->start_speakers();
  EXPECT_EQ(engine->playout_rate(), 48000u);
  ASSERT_TRUE(zorv_test::eventually([&] {
    std::lock_guard lock(engine->shared()->mu);
    // 4800 samples are 100 ms of playing at 48000.
    return engine->shared()->state.played >= 4800;
  }));
}

// Once the thread has ended, calls that can report an error return the closed channel's message,
// start_speakers simply returns, and the last playout rate can still be read.
TEST(AudioThread, WithTheThreadGoneOperationsSayTheChannelIsClosed) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  engine->start_speakers();
  engine->close_for_testing();  // the last sender goes: the thread lets its devices go and ends
  ASSERT_TRUE(zorv_test::eventually([&] { return host->open_streams(Direction::output) == 0; }));
  auto again = engine->open_microphone({}, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "sending on a closed channel");
  EXPECT_EQ(engine->set_speakers("Headset"), "sending on a closed channel");
  engine->start_speakers();
  EXPECT_EQ(engine->playout_rate(), 44100u);
}

// The comparison is exact: case, spaces and the empty string all leave the real devices on, as
// does an unset variable.
TEST(AudioThread, OnlyTheExactWordNullSwitchesTheDevicesOff) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"null", true}, {"NULL", false}, {" null", false}, {"null ", false}, {"", false}, {nullptr, false}};
  for (auto& c : cases) {
    if (c.value)
      setenv("ZORV_AUDIO_DEVICES", c.value, 1);
    else
      unsetenv("ZORV_AUDIO_DEVICES");
    // The value is cached at the first read, so each case has to clear the cache before it asks.
    zorv_rt::env_cache_clear_for_testing();
    EXPECT_EQ(null_devices(), c.on) << (c.value ? c.value : "(unset)");
  }
  // The switch is read once: a later change is not seen.
  setenv("ZORV_AUDIO_DEVICES", "null", 1);
  // The last case left the variable unset and that result cached, so the new "null" is not seen.
  EXPECT_FALSE(null_devices());
  unsetenv("ZORV_AUDIO_DEVICES");
  // Leaves no cached value behind for the tests that follow.
  zorv_rt::env_cache_clear_for_testing();
}

// The null microphone takes the wanted rate as its own, and a chunk stays 10 ms long: 16000 / 100
// = 160 samples.
TEST(AudioThread, NullMicrophoneAtAWantedRate) {
  AudioEngineOptions o;
  o.use_devices = false;
  o.stats = false;
  auto engine = *AudioEngine::start(std::move(o));
  auto mic = engine->open_microphone({}, 16000);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->rate, 16000u);
  AudioChunk c;
  ASSERT_TRUE(zorv_test::eventually([&] {
    auto v = mic->frames.try_recv();
    if (v) c = *v;
    return v.has_value();
  }));
  EXPECT_EQ(c.size(), 160u);
}

// The rate is known from the default speakers' configuration before any output stream exists;
// start_speakers is what opens one.
TEST(AudioThread, InitialRateIsTheDefaultSpeakersOwnAndStartOpensThem) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  EXPECT_EQ(engine->playout_rate(), 44100u);
  EXPECT_EQ(host->open_streams(Direction::output), 0);
  engine->start_speakers();
  EXPECT_EQ(host->open_streams(Direction::output), 1);
  EXPECT_EQ(host->last_stream(Direction::output)->device_id, "spk1");
  auto lists = engine->devices();
  EXPECT_EQ(lists.inputs, (std::vector<std::string>{"Desk microphone", "Headset microphone"}));
  EXPECT_EQ(lists.outputs, (std::vector<std::string>{"Desk speakers", "Headset"}));
}

TEST(AudioThread, SpeakersChosenBeforeStartOpenOnlyAtStart) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  EXPECT_EQ(engine->set_speakers("Headset"), std::nullopt);
  EXPECT_EQ(host->open_streams(Direction::output), 0);
  engine->start_speakers();
  EXPECT_EQ(host->last_stream(Direction::output)->device_id, "spk2");
  EXPECT_EQ(engine->playout_rate(), 96000u);
  // The same choice again does not reopen; another one does.
  auto before = host->streams().size();
  EXPECT_EQ(engine->set_speakers("Headset"), std::nullopt);
  // streams() also counts streams that have been closed, so an equal size shows that nothing was
  // reopened, not even for a moment.
  EXPECT_EQ(host->streams().size(), before);
  EXPECT_EQ(engine->set_speakers("Desk speakers"), std::nullopt);
  EXPECT_EQ(host->last_stream(Direction::output)->device_id, "spk1");
  EXPECT_EQ(host->open_streams(Direction::output), 1);
  // A name nobody has falls back to the default; byte for byte, so case matters.
  EXPECT_EQ(engine->set_speakers("headset"), std::nullopt);
  EXPECT_EQ(host->last_stream(Direction::output)->device_id, "spk1");
}

TEST(AudioThread, StartingTheSpeakersAgainKeepsThePlayersOfOtherRooms) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  engine->start_speakers();
  engine->add_player("room-a/alice/TR_1", "alice", false);
  engine->start_speakers();  // a second room's call
  std::lock_guard lock(engine->shared()->mu);
  EXPECT_EQ(engine->shared()->state.players.count("room-a/alice/TR_1"), 1u);
  // This thread holds the shared lock here, so playout_rate has to work under it.
  EXPECT_EQ(engine->playout_rate(), 44100u);
}

TEST(AudioThread, StartingTheSpeakersOnAnotherRateKeepsTheRateWhilePlayersPlay) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  engine->start_speakers();
  engine->add_player("room-a/alice/TR_1", "alice", false);
  // The change to a 96000 device comes while a player is registered at 44100, which is the case
  // under test.
  engine->set_speakers("Headset");
  engine->start_speakers();
  EXPECT_EQ(engine->playout_rate(), 44100u);  // the players' rate; the 96 kHz device resamples
  auto s = host->last_stream(Direction::output);
  EXPECT_EQ(s->device_id, "spk2");
  // 960 stereo frames, 10 ms at the device's 96000.
  std::vector<int16_t> block(960 * 2);
  s->output(zorv_platform::audio::OutputBlock(std::span<int16_t>(block)));
  std::lock_guard lock(engine->shared()->mu);
  EXPECT_EQ(engine->shared()->state.wanted_now, 441u);  // 960 frames × 44100 / 96000, rounded up
}

// Sound from a stereo device at 44100 comes out as mono chunks at the wanted 48000, while a mono
// device that already runs at its own rate passes its samples through unchanged.
TEST(AudioThread, MicrophoneFoldedResampledAndCut) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  auto mic = engine->open_microphone({}, 48000);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->rate, 48000u);
  EXPECT_EQ(mic->microphone.id(), 1u);
  auto s = host->last_stream(Direction::input);
  EXPECT_EQ(s->device_id, "mic1");
  // Ten blocks of 10 ms: 441 frames of two channels each. Resampled to 48000, each block becomes
  // one chunk of 480 samples.
  std::vector<float> stereo(441 * 2 * 10, 0.5f);
  pa::push(*s, stereo);
  auto chunks = drain(mic->frames);
  ASSERT_EQ(chunks.size(), 10u);
  for (auto& c : chunks) ASSERT_EQ(c.size(), 480u);
  // 0.5 * 32767 = 16383.5, cut to 16383. The sample is taken from the middle of the sound, away
  // from the resampler's start.
  EXPECT_EQ(chunks[5][100], 16383);

  auto plain = engine->open_microphone({.device = "Headset microphone"}, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->microphone.id(), 2u);
  EXPECT_EQ(plain->rate, 48000u);
  std::vector<int16_t> mono(480, 1234);
  pa::push(*host->last_stream(Direction::input), mono);
  auto got = drain(plain->frames);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][479], 1234);
}

// Pausing gives no answer, so its effect is waited for. Resuming returns the device's error to the
// caller, and the microphone can still be resumed after such a failure.
TEST(AudioThread, PauseAndResumeReachTheDeviceAndItsErrorsComeBack) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  auto mic = engine->open_microphone({}, std::nullopt);
  ASSERT_TRUE(mic);
  auto s = host->last_stream(Direction::input);
  engine->pause_microphone(mic->microphone);
  ASSERT_TRUE(zorv_test::eventually([&] { return !s->playing; }));
  host->set_play_error(zorv_platform::audio::DeviceError{zorv_platform::audio::DeviceError::Kind::stream_device_gone, {}});
  EXPECT_EQ(engine->resume_microphone(mic->microphone), "the device associated with the stream is no longer available");
  host->set_play_error(std::nullopt);
  EXPECT_EQ(engine->resume_microphone(mic->microphone), std::nullopt);
  EXPECT_TRUE(s->playing);
}

// Covers having no device at all and a sample format that is not taken, and checks that neither
// failure wears the engine out for a later open.
TEST(AudioThread, MicrophoneErrorsAndIdsThatGrowAnyway) {
  auto host = std::make_shared<pa>();
  auto engine = engine_over(host);
  auto none = engine->open_microphone({}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "NotFoundError");
  host->set_devices({{"m", "Odd microphone", StreamConfig{48000, 1, SampleFormat::I32}, std::nullopt}});
  host->set_default(Direction::input, "m");
  auto odd = engine->open_microphone({}, std::nullopt);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "the microphone delivers I32, which is not taken");
  host->set_devices({{"m", "Good microphone", StreamConfig{48000, 1, SampleFormat::F32}, std::nullopt}});
  auto good = engine->open_microphone({}, std::nullopt);
  ASSERT_TRUE(good);
  // The two failed attempts used up ids 1 and 2.
  EXPECT_EQ(good->microphone.id(), 3u);
}

// The processing module and the echo ring belong to the microphone opened last. They may change
// hands only when an open succeeds, or a failure would take echo cancelling from the one still
// running.
TEST(AudioThread, AFailedOpenLeavesTheRunningMicrophonesCleanerAlone) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  engine->start_speakers();
  auto first = engine->open_microphone({.noise_suppression = false}, std::nullopt);
  ASSERT_TRUE(first);
  auto holder = engine->processing_module();
  livekit_ffi::AudioProcessingModule* module;
  {
    std::lock_guard lock(holder->mu);
    ASSERT_TRUE(holder->record);
    // Kept only to compare addresses later; the record goes on owning the module.
    module = holder->record->module.get();
  }
  host->set_build_error(zorv_platform::audio::DeviceError{zorv_platform::audio::DeviceError::Kind::config_not_supported, {}});
  auto second = engine->open_microphone({}, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "The requested stream configuration is not supported by the device.");
  {
    std::lock_guard lock(holder->mu);
    EXPECT_EQ(holder->record->module.get(), module);
    // The failed open asked for the default options, so a false here shows that the first
    // microphone's settings were kept.
    EXPECT_FALSE(holder->record->noise_suppression);
  }
  // The first consumer's echo ring still gets the speakers' sound.
  pa::pull(*host->last_stream(Direction::output), 441 * 2);
  auto echo = first->echo.try_recv();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->size(), 441u);

  // A second microphone that opens does take the cleaner and the echo ring over.
  host->set_build_error(std::nullopt);
  auto third = engine->open_microphone({}, std::nullopt);
  ASSERT_TRUE(third);
  {
    std::lock_guard lock(holder->mu);
    EXPECT_NE(holder->record->module.get(), module);
    // A new record starts at generation 0.
    EXPECT_EQ(holder->record->generation, 0u);
  }
  // Sound queued before the takeover is still delivered, so the ring has to be emptied before it
  // reports that its sender is gone.
  while (first->echo.try_recv()) {
  }
  EXPECT_EQ(first->echo.try_recv().error(), zorv_rt::TryRecvError::disconnected);
}

// Releasing speakers whose thread is blocked must not block the audio thread for good: it waits at
// most join_limit and then goes on to the next request.
TEST(AudioThread, AStuckStandInCannotHangTheThread) {
  zorv_platform::audio::PacedThread::join_limit = 200ms;
  AudioEngineOptions o;
  o.use_devices = false;
  o.stats = false;
  auto engine = *AudioEngine::start(std::move(o));
  engine->start_speakers();
  std::unique_lock stuck(engine->shared()->mu);  // the null speakers' next step blocks on this
  // Three steps of 10 ms, time enough for the null speakers to run into the held lock.
  std::this_thread::sleep_for(30ms);
  engine->release_speakers();
  // Asked from another thread so that the wait can have a limit while this one still holds the
  // lock.
  auto lists = std::async(std::launch::async, [&] { return engine->devices(); });
  EXPECT_EQ(lists.wait_for(5s), std::future_status::ready);
  // The lock must be freed before the end of the test so that the stuck thread can finish.
  stuck.unlock();
  EXPECT_EQ(lists.get().outputs, std::vector<std::string>{"null"});
  // join_limit is static and shared with the other tests, so the longer limit is put back.
  zorv_platform::audio::PacedThread::join_limit = 2000ms;
}

TEST(AudioThread, ADeviceThatDoesNotLetGoCannotHangTheThread) {
  DeviceStream::close_limit = 200ms;
  auto host = two_of_each();
  auto engine = engine_over(host);
  engine->start_speakers();
  // Closing takes 3 s and the answer is awaited for only 2 s, so the check passes only if the
  // audio thread gives up at close_limit.
  host->set_close_delay(3s);
  engine->release_speakers();
  auto lists = std::async(std::launch::async, [&] { return engine->devices(); });
  EXPECT_EQ(lists.wait_for(2s), std::future_status::ready);
  DeviceStream::close_limit = 2000ms;
  host->set_close_delay(0ms);
}

// Both streams were opened on the default devices, so they move when the defaults change, with no
// call to the engine.
TEST(AudioThread, TheWatchFollowsANewDefaultDevice) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  engine->start_speakers();
  auto mic = engine->open_microphone({}, 48000);
  ASSERT_TRUE(mic);
  host->set_default(Direction::output, "spk2");
  host->set_default(Direction::input, "mic2");
  ASSERT_TRUE(zorv_test::eventually([&] { return host->last_stream(Direction::output)->device_id == "spk2"; }));
  ASSERT_TRUE(zorv_test::eventually([&] { return host->last_stream(Direction::input)->device_id == "mic2"; }));
  // The old streams were closed, not left running beside the new ones.
  EXPECT_EQ(host->open_streams(Direction::output), 1);
  EXPECT_EQ(host->open_streams(Direction::input), 1);
  // The microphone goes on delivering at its first rate on the new device.
  std::vector<int16_t> mono(480, 77);
  pa::push(*host->last_stream(Direction::input), mono);
  drain(mic->frames);
  auto holder = engine->processing_module();
  EXPECT_TRUE(zorv_test::eventually([&] {  // renewed after each reopen
    std::lock_guard lock(holder->mu);
    // One renewal for the speakers' move and one for the microphone's.
    return holder->record->generation == 2u;
  }));
}

// A chosen device that vanishes is replaced by the default, but the choice is remembered and taken
// up again when the device returns. The microphone's handle and its paused state carry over from
// stream to stream.
TEST(AudioThread, ADeviceGoneMidCallIsReplacedAndComesBack) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  EXPECT_EQ(engine->set_speakers("Headset"), std::nullopt);
  engine->start_speakers();
  auto mic = engine->open_microphone({.device = "Headset microphone"}, std::nullopt);
  ASSERT_TRUE(mic);
  engine->pause_microphone(mic->microphone);
  // Counts the streams opened so far. Exactly two more may follow the failures, one for each
  // direction, although the speakers fail twice.
  auto all = host->streams().size();
  // The headset is unplugged: both streams fail; the defaults take over.
  host->set_devices({
      {"mic1", "Desk microphone", StreamConfig{44100, 2, SampleFormat::F32}, std::nullopt},
      {"spk1", "Desk speakers", std::nullopt, StreamConfig{44100, 2, SampleFormat::F32}},
  });
  auto spk = host->last_stream(Direction::output);
  auto in = host->last_stream(Direction::input);
  zorv_platform::audio::DeviceError gone{zorv_platform::audio::DeviceError::Kind::stream_device_gone, {}};
  pa::fail(*spk, gone);
  pa::fail(*spk, gone);  // reported once
  pa::fail(*in, gone);
  ASSERT_TRUE(zorv_test::eventually([&] { return host->last_stream(Direction::output)->device_id == "spk1"; }));
  ASSERT_TRUE(zorv_test::eventually([&] { return host->last_stream(Direction::input)->device_id == "mic1"; }));
  EXPECT_FALSE(host->last_stream(Direction::input)->playing);  // paused stays paused
  EXPECT_EQ(host->streams().size(), all + 2);
  // Plugged in again: the watch moves back to the chosen devices.
  host->set_devices({
      {"mic1", "Desk microphone", StreamConfig{44100, 2, SampleFormat::F32}, std::nullopt},
      {"mic2", "Headset microphone", StreamConfig{48000, 1, SampleFormat::I16}, std::nullopt},
      {"spk1", "Desk speakers", std::nullopt, StreamConfig{44100, 2, SampleFormat::F32}},
      {"spk2", "Headset", std::nullopt, StreamConfig{96000, 2, SampleFormat::I16}},
  });
  ASSERT_TRUE(zorv_test::eventually([&] { return host->last_stream(Direction::output)->device_id == "spk2"; }));
  ASSERT_TRUE(zorv_test::eventually([&] { return host->last_stream(Direction::input)->device_id == "mic2"; }));
  // The handle from the first open still works on the third stream behind it.
  EXPECT_EQ(engine->resume_microphone(mic->microphone), std::nullopt);
  EXPECT_TRUE(host->last_stream(Direction::input)->playing);
}

TEST(AudioThread, ReleasedSpeakersAreNotWatched) {
  auto host = two_of_each();
  auto engine = engine_over(host);
  engine->start_speakers();
  engine->release_speakers();
  ASSERT_TRUE(zorv_test::eventually([&] { return host->open_streams(Direction::output) == 0; }));
  host->set_default(Direction::output, "spk2");
  // Four watch periods of 50 ms, so a watch still following the speakers would have opened the new
  // default by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host->open_streams(Direction::output), 0);
}

// With no output device the rate is 48000 and start_speakers opens nothing, but the wish for
// speakers is kept: once a default device appears, the watch opens it without another call.
TEST(AudioThread, NoSpeakersAtAllKeepsTheRateAndReopensWhenOneComes) {
  auto host = std::make_shared<pa>();
  auto engine = engine_over(host);
  EXPECT_EQ(engine->playout_rate(), 48000u);
  engine->start_speakers();
  EXPECT_EQ(engine->playout_rate(), 48000u);
  host->set_devices({{"spk1", "Desk speakers", std::nullopt, StreamConfig{44100, 2, SampleFormat::F32}}});
  host->set_default(Direction::output, "spk1");
  ASSERT_TRUE(zorv_test::eventually([&] { return host->open_streams(Direction::output) == 1; }));
}

}  // namespace
}  // namespace zorv_call

// The microphone pump: backlog rule, echo reference timing, gain and level, and its end.
#include <gtest/gtest.h>

#include <api/audio/audio_frame.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../audio/tone.h"
#include "zorv_test/eventually.h"
#include "session/microphone_pump.h"
#include "session/voice_tasks.h"
#include "zorv_platform/audio/sound_priority.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {
namespace {

using namespace std::chrono_literals;

// Tests the microphone pump from its parts to the whole: first the cutting of a backlog, then gain
// and level on single frames, then the processing step with its echo reference, and last the
// running pump from its channel to a native source. PumpShared ties these together, as it carries
// the processing module, the gain, the mute flag and the level that the tests set or read from
// outside while the pump runs. A frame is 480 mono samples unless a test says otherwise, which is
// 10 ms at 48 kHz. The running pump is watched through a sink on the source and through two
// atomics for its refusals and its end.
AudioChunk frame_of(int16_t value, size_t n = 480) { return AudioChunk(n, value); }

// Eight waiting is the most that is let through untouched. The return value counts dropped frames,
// and the frame already in hand stays the current one.
TEST(TrimBacklog, EightWaitingAreLeftAlone) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  for (int16_t i = 1; i <= 8; ++i) ASSERT_TRUE(tx.send(frame_of(i, 1)));
  AudioChunk current = frame_of(0, 1);
  EXPECT_EQ(trim_backlog(rx, current, "the microphone"), 0u);
  EXPECT_EQ(current[0], 0);
  EXPECT_EQ(rx.len(), 8u);
}

// With 0 in hand and 1 to 9 waiting, the frames 0 to 4 are dropped, which makes five. Frame 5
// becomes the current one and 6 to 9 stay queued in order, so the delay shrinks to four frames at
// once.
TEST(TrimBacklog, NineWaitingAreCutToTheFifthAndFourBehindIt) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  for (int16_t i = 1; i <= 9; ++i) ASSERT_TRUE(tx.send(frame_of(i, 1)));
  AudioChunk current = frame_of(0, 1);
  EXPECT_EQ(trim_backlog(rx, current, "the microphone"), 5u);
  EXPECT_EQ(current[0], 5);
  EXPECT_EQ(rx.len(), 4u);
  EXPECT_EQ(rx.try_recv().value()[0], 6);
}

// Twice 20000 is 40000, beyond int16_t, and must stop at 32767 instead of wrapping round to a
// negative sample. Half of -3 is -1.5 and becomes -1; rounding down would give -2.
TEST(GainAndLevel, GainClampsAndTruncatesTowardZero) {
  struct Case {
    float gain;
    int16_t in, out;
  } cases[] = {{1.0f, 12345, 12345}, {2.0f, 20000, 32767}, {2.0f, -20000, -32768}, {0.5f, 3, 1},
               {0.5f, -3, -1},       {0.0f, 20000, 0}};
  for (auto& c : cases) {
    AudioChunk f{c.in};
    apply_gain_and_level(f, c.gain);
    EXPECT_EQ(f[0], c.out) << c.gain << " " << c.in;
  }
}

// The level is taken after the gain and relative to 32767. Half of 16384 is 8192, so the level is
// about 0.25. An empty frame has no mean to take and must give 0, not a division by zero.
TEST(GainAndLevel, LevelIsTheRootMeanSquareOfWhatIsSent) {
  AudioChunk full(480, 32767), silent(480, 0), empty;
  EXPECT_FLOAT_EQ(apply_gain_and_level(full, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(apply_gain_and_level(silent, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(apply_gain_and_level(empty, 1.0f), 0.0f);
  AudioChunk half(480, 16384);
  EXPECT_NEAR(apply_gain_and_level(half, 0.5f), 8192 / 32767.0, 1e-4);
}

struct StepFixture : ::testing::Test {
  // The holder starts without a module. Tests that need processing put one in with with_module().
  PumpShared shared{std::make_shared<ProcessingHolder>(), std::make_shared<AudioLevels>(), 48000};
  void with_module() {
    shared.processing->record = ProcessingRecord{livekit_ffi::create_apm(true, false, true, false)};
  }
  std::vector<AudioChunk> played(size_t n) { return std::vector<AudioChunk>(n, frame_of(1000)); }
};

// Sound played long before a frame is no use as its echo reference, so it is dropped after a gap.
// The steps are 0, 250, 400 and 300 ms: the gap of 250 is too long, the one of 150 feeds two
// frames, and the step back feeds one more, giving three.
TEST_F(StepFixture, EchoIsFedOnlyWithinTwoHundredMillisecondsOfTheLastFrame) {
  with_module();
  MicrophoneFrameStep step(shared, 48000);
  auto t0 = zorv_rt::Instant{} + 10s;
  auto f = frame_of(100);
  step.run(f, played(3), t0);  // the first frame never uses what was played before it
  EXPECT_EQ(step.echo_frames_fed(), 0u);
  step.run(f, played(2), t0 + 250ms);
  EXPECT_EQ(step.echo_frames_fed(), 0u);
  // 400 ms is 150 ms after the previous frame but 400 after the first. Feeding here shows that a
  // frame whose echo was dropped still moves the time that the next gap is measured from.
  step.run(f, played(2), t0 + 400ms);
  EXPECT_EQ(step.echo_frames_fed(), 2u);
  step.run(f, played(1), t0 + 300ms);  // a clock that went back counts as within the limit
  EXPECT_EQ(step.echo_frames_fed(), 3u);
}

TEST_F(StepFixture, WithoutAModuleFramesPassUnprocessed) {
  MicrophoneFrameStep step(shared, 48000);
  auto f = testing::tone(440, 0.5, 48000, 480);
  auto before = f;
  step.run(f, played(2), zorv_rt::Instant{});
  EXPECT_EQ(f, before);
  with_module();
  // One sample short of 10 ms at 48 kHz. Even with a module in place such a frame has to come out
  // as it went in.
  auto odd = testing::tone(440, 0.5, 48000, 479);
  auto odd_before = odd;
  step.run(odd, {}, zorv_rt::Instant{} + 10ms);
  EXPECT_EQ(odd, odd_before);  // only whole 10 ms frames are processed
}

// Counts what a native source hands on to its track.
class CountingSink : public webrtc::AudioTrackSinkInterface {
 public:
  // Runs on the thread that hands the frame on, so the scheduling has to be read here; asked from
  // the test's thread it would describe the wrong one. On Linux, getpriority with a thread id
  // gives that thread's own nice value. Copying just `frames` samples fits the mono source these
  // tests attach the sink to.
  void OnData(const void* data, int, int, size_t, size_t frames) override {
    std::lock_guard lock(mu_);
    auto* s = static_cast<const int16_t*>(data);
    last_.assign(s, s + frames);
    ++count_;
    policy_ = sched_getscheduler(0);
    nice_ = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::vector<int16_t> last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The scheduling of the thread that handed the last frame on, and its nice value.
  std::pair<int, int> scheduling() {
    std::lock_guard lock(mu_);
    return {policy_, nice_};
  }

 private:
  std::mutex mu_;
  size_t count_ = 0;
  std::vector<int16_t> last_;
  int policy_ = -1;
  int nice_ = 0;
};

struct PumpFixture : StepFixture {
  zorv_rt::Runtime rt{{.worker_threads = 2}};
  PumpSource source{livekit_ffi::new_audio_track_source({}, 48000, 1, 0), 48000, 1, 0};
  CountingSink sink;
  std::pair<zorv_rt::mpsc::UnboundedSender<AudioChunk>, zorv_rt::mpsc::UnboundedReceiver<AudioChunk>> frames =
      zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  std::pair<zorv_rt::mpsc::Sender<AudioChunk>, zorv_rt::mpsc::Receiver<AudioChunk>> echo =
      zorv_rt::mpsc::channel<AudioChunk>(kEchoRingChunks);
  std::atomic<int> refused{0};
  std::atomic<bool> ended{false};

  PumpFixture() { source.source->rtc_source()->AddSink(&sink); }
  // The source keeps a plain pointer to the sink, and members are destroyed in reverse order, the
  // sink before the source. Removing it here keeps the source from holding a dangling pointer.
  ~PumpFixture() override { source.source->rtc_source()->RemoveSink(&sink); }

  // Moves both receivers into the pump, so a second start() needs new channels first. The task is
  // detached, and `ended` tells when it is over.
  void start() {
    // The fixture and the receivers go in as parameters, which live in the coroutine's frame.
    // Captures would die with the lambda at the end of this statement, while the coroutine runs
    // on.
    std::move(rt.spawn(
                  [](PumpFixture* f, zorv_rt::mpsc::UnboundedReceiver<AudioChunk> rx,
                     zorv_rt::mpsc::Receiver<AudioChunk> played) -> boost::asio::awaitable<void> {
                    co_await microphone_pump(f->shared, f->source, 48000, std::move(rx), std::move(played),
                                             [f](std::string) { ++f->refused; });
                    f->ended = true;
                  }(this, std::move(frames.second), std::move(echo.second))))
        .detach();
  }
};

TEST_F(PumpFixture, FramesReachTheSourceWithGainAndLevel) {
  shared.levels->gain = 0.5f;
  start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(frames.first.send(frame_of(20000)));
  ASSERT_TRUE(zorv_test::eventually([&] { return sink.count() == 5; }));
  EXPECT_EQ(sink.last(), AudioChunk(480, 10000));
  EXPECT_NEAR(shared.levels->level.load(), 10000 / 32767.0, 1e-4);
  // The sender is still open, so the pump must be waiting for more and not have ended.
  EXPECT_FALSE(ended);
}

// While muted the frames still go on to the track, which is why the sink counts three. Just the
// level is held at 0, so late frames cannot light up a meter that was already cleared.
TEST_F(PumpFixture, FramesStillOnTheirWayWhenTheMicrophoneWentOffShowNoLevel) {
  shared.levels->muted = true;
  start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frames.first.send(frame_of(20000)));
  ASSERT_TRUE(zorv_test::eventually([&] { return sink.count() == 3; }));
  EXPECT_EQ(shared.levels->level.load(), 0.0f);
  shared.levels->muted = false;
  ASSERT_TRUE(frames.first.send(frame_of(20000)));
  ASSERT_TRUE(zorv_test::eventually([&] { return sink.count() == 4; }));
  EXPECT_NEAR(shared.levels->level.load(), 20000 / 32767.0, 1e-4);
}

TEST_F(PumpFixture, ClosingTheChannelEndsThePumpAfterWhatWaits) {
  // Three waiting frames are below the nine at which a backlog is cut, so all three have to reach
  // the sink.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frames.first.send(frame_of(7)));
  { auto gone = std::move(frames.first); }
  start();
  ASSERT_TRUE(zorv_test::eventually([&] { return ended.load(); }));
  EXPECT_EQ(sink.count(), 3u);
  // The end of the channel is an ordinary end, and the refusal callback must stay silent.
  EXPECT_EQ(refused, 0);
}

TEST_F(PumpFixture, AFrameTheSourceRefusesEndsThePumpAndSaysSo) {
  // One sample too few and one too many, as the source takes exact 10 ms frames of 480 samples.
  for (size_t n : {479u, 481u}) {
    refused = 0;
    ended = false;
    frames = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
    echo = zorv_rt::mpsc::channel<AudioChunk>(kEchoRingChunks);
    // The sender left in `frames` keeps the channel open throughout the round, so the pump's end
    // can come from the refused frame alone.
    auto tx = frames.first;
    start();
    ASSERT_TRUE(tx.send(frame_of(5)));
    ASSERT_TRUE(tx.send(frame_of(5, n)));
    (void)tx.send(frame_of(5));  // the pump may already have ended and closed its end
    ASSERT_TRUE(zorv_test::eventually([&] { return ended.load(); })) << n;
    EXPECT_EQ(refused, 1) << n;
  }
  EXPECT_EQ(sink.count(), 2u);  // the good frame before each refused one
}

// A call's pump runs among the voice's tasks, ahead of ordinary work where the user may: one that
// waited behind a busy machine's other tasks sent nothing meanwhile, and every listener lost the
// voice at once.
TEST_F(PumpFixture, OnTheVoicesRuntimeFramesReachTheTrackAtTheSoundPriority) {
  zorv_platform::audio::SoundPriority allowed{};
  // Asks on a thread of its own which priority this user may have, so the test's thread keeps its
  // normal one. The join comes before `allowed` is read.
  std::thread([&] { allowed = zorv_platform::audio::raise_to_sound_priority(); }).join();
  spawn_microphone_pump(voice_tasks(), shared, source, 48000, std::move(frames.second), std::move(echo.second),
                        [this](std::string) { ++refused; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frames.first.send(frame_of(100)));
  ASSERT_TRUE(zorv_test::eventually([&] { return sink.count() == 3; }));
  const auto [policy, nice] = sink.scheduling();
  // What to expect depends on what the machine allows. For real time the kernel reports the
  // reset-on-fork flag together with the policy, so both are compared. Where nothing could be
  // raised, there is nothing to check but that the frames arrived.
  switch (allowed) {
    case zorv_platform::audio::SoundPriority::real_time:
      EXPECT_EQ(policy, SCHED_RR | SCHED_RESET_ON_FORK);
      break;
    case zorv_platform::audio::SoundPriority::raised:
      EXPECT_EQ(nice, -11);
      break;
    case zorv_platform::audio::SoundPriority::unchanged:
      break;
  }
  { auto gone = std::move(frames.first); }  // the pump ends with its channel
  EXPECT_EQ(refused, 0);
}

TEST_F(PumpFixture, AQueuedSourceTakesTheFrameInPieces) {
  PumpSource queued{livekit_ffi::new_audio_track_source({}, 48000, 2, 50), 48000, 2, 960};
  auto stereo = testing::tone(440, 0.3, 48000, 1920, 0, 2);
  auto ok = rt.block_on(capture_into(queued, stereo, 48000, 2));
  EXPECT_TRUE(ok);
  // The same samples declared as 44100 Hz are refused, as the source runs at 48000; nothing is
  // resampled on the way in.
  EXPECT_FALSE(rt.block_on(capture_into(queued, stereo, 44100, 2)));
}

}  // namespace
}  // namespace zorv_call::session

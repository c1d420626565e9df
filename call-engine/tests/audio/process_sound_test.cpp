// Program sound: chunking with bounded pending buffers, and capture against the test's own
// PulseAudio server — a child program's sound is heard, this program's own is not.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audio/audio_engine.h"
#include "audio/playout_path.h"
#include "audio/process_sound_capture.h"
#include "audio/process_sound_mixer.h"
#include "tone.h"
#include "zorv_test/eventually.h"
#include "zorv_platform/audio/pulse_host.h"
#include "zorv_platform/audio/testing/pulse_daemon.h"
#include "zorv_platform/loopback/process_sound.h"

namespace zorv_call {
namespace {

using namespace std::chrono_literals;
using zorv_platform::audio::testing::PulseDaemon;
using namespace testing;

// Checks program sound at two levels. The mixer tests push interleaved stereo packets and pull
// fixed chunks, with no sound server involved. The capture tests run real players against a
// private PulseAudio server, give each source its own frequency and measure which frequencies
// reach the channel. There an audio engine plays through the same server, so that this program's
// own sound is present and its absence from the capture means something. A capture runs on its own
// thread until its stop flag is set.
TEST(ProcessSoundMixer, PacketsOf441FramesMakeChunksOf960Values) {
  ProcessSoundMixer m;
  std::vector<int16_t> packet(882, 5);
  m.push(1, packet);
  EXPECT_FALSE(m.next_chunk());
  // 882 + 882 = 1764 values give one chunk and leave 804; the third packet makes 1686 and leaves
  // 726, too few for another.
  m.push(1, packet);
  auto c = m.next_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 960u);
  EXPECT_EQ(m.pending(1), 804u);
  m.push(1, packet);
  ASSERT_TRUE(m.next_chunk());
  EXPECT_EQ(m.pending(1), 726u);
  EXPECT_FALSE(m.next_chunk());
}

TEST(ProcessSoundMixer, StreamsAreMixedWithSaturation) {
  ProcessSoundMixer m;
  // 30000 + 10000 is held at 32767; plain 16-bit addition would wrap to -25536. The short third
  // stream neither holds the chunk back nor loses its 100 values.
  m.push(1, std::vector<int16_t>(960, 30000));
  m.push(2, std::vector<int16_t>(960, 10000));
  m.push(3, std::vector<int16_t>(100, 7));  // not a whole chunk yet: waits
  auto c = m.next_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0], 32767);
  EXPECT_EQ(m.pending(3), 100u);
}

TEST(ProcessSoundMixer, PendingIsBoundedAndDropsTheOldestWholeFrames) {
  ProcessSoundMixer m(1920);
  // 3001 is 1081 over the limit, but dropping an odd number would swap left and right from there
  // on. So 1082 go, 1919 stay, and the next value is 1082, a left one again.
  std::vector<int16_t> ramp(3001);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i);
  m.push(1, ramp);
  EXPECT_EQ(m.pending(1), 1919u);  // 1082 dropped: whole frames only
  EXPECT_EQ(m.dropped(), 1082u);
  // One more value brings the queue to exactly 1920, which is allowed, so nothing further is
  // dropped. After the chunk 960 values are left, and end() discards them.
  m.push(1, std::vector<int16_t>(1, 0));
  auto c = m.next_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0], 1082);
  m.end(1);
  EXPECT_EQ(m.pending(1), 0u);
}

// The first argument is the process asked about, the second the root of the tree. The relation
// runs one way: a child belongs to its parent's tree, not the parent to the child's.
TEST(ProcessTree, ThisProcessAndItsChildrenButNotItsParent) {
  EXPECT_TRUE(zorv_platform::loopback::in_process_tree(getpid(), getpid()));
  EXPECT_FALSE(zorv_platform::loopback::in_process_tree(getppid(), getpid()));
  pid_t child = PulseDaemon::spawn("sleep 5");
  EXPECT_TRUE(zorv_platform::loopback::in_process_tree(child, getpid()));
  EXPECT_FALSE(zorv_platform::loopback::in_process_tree(getpid(), child));
  PulseDaemon::end_child(child);
}

// The daemon is declared before the engine so that the server is there when SetUp() connects, and
// is destroyed after the engine member. A failed ASSERT in SetUp() keeps the test body from
// running.
struct ProcessSoundTest : ::testing::Test {
  PulseDaemon daemon;
  std::shared_ptr<AudioEngine> engine;
  uint64_t own_token = 0;

  void SetUp() override {
    auto host = zorv_platform::audio::connect_pulse({.limit = 2000ms});
    ASSERT_TRUE(host);
    AudioEngineOptions o;
    o.host = *host;
    o.use_devices = true;
    o.stats = false;
    engine = *AudioEngine::start(std::move(o));
    engine->start_speakers();
    // play_own_sound() feeds this same key and needs this token, or its frames would be refused.
    own_token = engine->add_player("room/remote/TR_1", "remote", false);
  }
  // Writes bare 16-bit stereo samples without a header. paplay() must therefore name the same
  // rate, channels and format, or the tone would play at another pitch.
  std::string tone_file(const std::string& name, double freq, double seconds) {
    auto path = (daemon.dir() / name).string();
    auto t = tone(freq, 0.4, 48000, static_cast<size_t>(48000 * seconds), 0, 2);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size() * 2));
    return path;
  }
  static std::string paplay(const std::string& file) {
    return "paplay --raw --rate=48000 --channels=2 --format=s16le " + file;
  }
  // This program plays 1000 Hz through its own speakers meanwhile.
  void play_own_sound(std::chrono::milliseconds length) {
    auto next = std::chrono::steady_clock::now();
    // 1500 ms make 150 frames of 480. The first four go in without a pause, which gives the queue
    // a lead against late wake-ups. After that the wait is for absolute times, so delays don't add
    // up, and i * 480 keeps the tone's phase continuous across frames.
    for (size_t i = 0; i < static_cast<size_t>(length.count() / 10); ++i) {
      feed_frame(*engine->shared(), "room/remote/TR_1", own_token, tone(1000, 0.4, 48000, 480, i * 480));
      if (i < 3) continue;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  // Empties the channel without waiting and keeps every second value, the left one of each frame.
  // Calling it and ignoring the result throws away what has been captured so far.
  static std::vector<int16_t> left_channel(zorv_rt::mpsc::UnboundedReceiver<AudioChunk>& rx) {
    std::vector<int16_t> left;
    while (auto c = rx.try_recv()) {
      EXPECT_EQ(c->size(), 960u);
      for (size_t i = 0; i < c->size(); i += 2) left.push_back((*c)[i]);
    }
    return left;
  }
};

// The player has a different process id from the chosen shell, so it is heard only if the capture
// follows children. The shell's first sleep gives the capture time to start, and its last one
// keeps it alive while its player is being captured.
TEST_F(ProcessSoundTest, AProgramAndWhatItStartedAreHeardOthersAndOursAreNot) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  // The chosen program: a shell that starts a player of 440 Hz.
  pid_t shell = PulseDaemon::spawn("sh -c 'sleep 0.3; " + paplay(tone_file("a.raw", 440, 1.2)) + "; sleep 5'");
  auto control = spawn_loopback_thread(static_cast<uint32_t>(shell), LoopbackOutput{tx});
  ASSERT_TRUE(control) << control.error().message;
  // Another program, not started by the chosen one, plays 660 Hz.
  PulseDaemon::run("(" + paplay(tone_file("b.raw", 660, 1.2)) + " &)");
  play_own_sound(1500ms);
  std::this_thread::sleep_for(200ms);
  (*control)->stop.store(true);
  auto got = left_channel(rx);
  auto part = loud_part(got, 4800, 24000);
  ASSERT_FALSE(part.empty()) << got.size();
  // 0.4 is the amplitude the tones are made with, so the chosen program must arrive at its full
  // level, while the other two may reach at most a fortieth of that.
  EXPECT_NEAR(amplitude_at(part, 440, 48000), 0.4, 0.04);
  EXPECT_LT(amplitude_near(part, 660, 48000), 0.01);
  EXPECT_LT(amplitude_near(part, 1000, 48000), 0.01);
  PulseDaemon::end_child(shell);
}

TEST_F(ProcessSoundTest, EverythingButThisProgramIsHeard) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  // Without a process id the capture takes everything except this program's own process tree. That
  // is why the player must not be a child of the test here.
  auto control = spawn_loopback_thread(std::nullopt, LoopbackOutput{tx});
  ASSERT_TRUE(control) << control.error().message;
  // A program that is not ours (its starter is gone, so it is nobody's child here).
  PulseDaemon::run("(sleep 0.2; " + paplay(tone_file("b.raw", 660, 1.2)) + ") >/dev/null 2>&1 &");
  play_own_sound(1500ms);
  std::this_thread::sleep_for(200ms);
  (*control)->stop.store(true);
  auto got = left_channel(rx);
  auto part = loud_part(got, 4800, 24000);
  ASSERT_FALSE(part.empty()) << got.size();
  EXPECT_NEAR(amplitude_at(part, 660, 48000), 0.4, 0.04);
  EXPECT_LT(amplitude_near(part, 1000, 48000), 0.01);
}

// The capture must follow the player's stream, not the device it started on. The 3 s tone has to
// outlast the search for the stream and the 1.6 s of waiting after it.
TEST_F(ProcessSoundTest, AProgramMovedToAnotherDeviceIsStillHeard) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  pid_t player = PulseDaemon::spawn(paplay(tone_file("a.raw", 440, 3.0)));
  auto control = spawn_loopback_thread(static_cast<uint32_t>(player), LoopbackOutput{tx});
  ASSERT_TRUE(control) << control.error().message;
  // The player's own stream (the sinks' keepers play too), moved while it plays.
  std::string input;
  // The stream appears only some time after the player starts, so the list is polled. awk
  // remembers the number from each "Sink Input #" heading and prints it when the process id below
  // it matches.
  ASSERT_TRUE(zorv_test::eventually([&] {
    input = PulseDaemon::output("pactl list sink-inputs | awk '/^Sink Input #/{n=substr($3,2)} "
                                "/application.process.id = \"" + std::to_string(player) + "\"/{print n}'");
    return !input.empty();
  }));
  // Drops the newline that awk prints after the number, which would otherwise split the next shell
  // command.
  input.pop_back();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(PulseDaemon::run("pactl move-sink-input " + input + " zorv_b"), 0);
  std::this_thread::sleep_for(300ms);
  left_channel(rx);  // what came before the move
  std::this_thread::sleep_for(800ms);
  auto got = left_channel(rx);
  auto part = loud_part(got, 0, 24000);
  ASSERT_FALSE(part.empty()) << got.size();
  EXPECT_NEAR(amplitude_near(part, 440, 48000), 0.4, 0.05);
  (*control)->stop.store(true);
  PulseDaemon::end_child(player);
}

TEST_F(ProcessSoundTest, StoppingEndsTheChunksAndAGoneConsumerDoesNotEndTheCapture) {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  // The sender is moved, not copied, so the test holds none itself. For the second capture this
  // matters: its channel reports disconnected only once the last sender is gone, which shows that
  // stopping released it.
  auto control = spawn_loopback_thread(std::nullopt, LoopbackOutput{std::move(tx)});
  ASSERT_TRUE(control);
  { auto gone = std::move(rx); }
  std::this_thread::sleep_for(300ms);
  // Chunks have had nowhere to go for 300 ms, yet the capture has not set its own stop flag.
  EXPECT_FALSE((*control)->stop.load());
  auto [tx2, rx2] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  auto second = spawn_loopback_thread(std::nullopt, LoopbackOutput{std::move(tx2)});
  ASSERT_TRUE(second);
  (*second)->stop.store(true);
  EXPECT_TRUE(zorv_test::eventually([&] { return rx2.try_recv().error() == zorv_rt::TryRecvError::disconnected; }));
  (*control)->stop.store(true);
}

TEST(ProcessSoundStart, NoSoundServerIsAFailureWithTheReason) {
  // The last argument replaces a PULSE_SERVER that is already set, so that no running server can
  // be found.
  setenv("PULSE_SERVER", "unix:/nonexistent/zorv/native", 1);
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  auto r = spawn_loopback_thread(std::nullopt, LoopbackOutput{std::move(tx)}, {.start_limit = 2000ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 0x80004005u);
  EXPECT_FALSE(r.error().message.empty());
  // A failed start must also let go of the sender, or a consumer would wait forever for chunks.
  EXPECT_TRUE(zorv_test::eventually([&] { return rx.try_recv().error() == zorv_rt::TryRecvError::disconnected; }));
}

}  // namespace
}  // namespace zorv_call

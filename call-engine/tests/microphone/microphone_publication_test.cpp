// The microphone in a call: publishing, muting, moving it to another room or device, and taking
// it down when it can send no more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "zorv_platform/audio/fake_host.h"

#include "session/microphone.h"
#include "session_fixture.h"

namespace zorv_call::session::test {
namespace {

// Drives one session's microphone through commands run to their end with rt_.block_on, and then
// compares three views of the outcome: the session's own record from microphone(), the events a
// page receives, and what the test server lists. The server's list is mostly polled with
// eventually, since it may follow the command's answer with a delay. Later fixtures replace the
// sound devices by a scripted host, first to unplug the microphone, then to hold the audio thread
// inside a stream's play() while other commands run. Events queue up between steps, so tests drain
// or read the earlier ones before judging what a later step tells.
class MicrophonePublication : public SessionFixture {
 protected:
  // Starts the session without joining a room. Each test joins what it needs, which lets the
  // unknown room case run with no room at all.
  void SetUp() override { start(); }
};

TEST(MicrophonePublishOptions, AreMonoWithDtxAndTheBitrateOnlyWhenGiven) {
  auto plain = microphone_publish_options(0, false);
  EXPECT_EQ(plain.source, TrackSource::Microphone);
  // A bitrate of 0 means none was given, so the encoding stays unset instead of carrying a limit
  // of 0. With 32000 below, the same field holds a max_bitrate of 32000.
  EXPECT_FALSE(plain.audio_encoding);
  EXPECT_TRUE(plain.dtx);
  EXPECT_FALSE(plain.red);
  EXPECT_FALSE(plain.stereo);
  EXPECT_FALSE(plain.preconnect_buffer);
  EXPECT_EQ(plain.stream, "");
  auto given = microphone_publish_options(32000, true);
  ASSERT_TRUE(given.audio_encoding);
  EXPECT_EQ(given.audio_encoding->max_bitrate, 32000u);
  EXPECT_TRUE(given.red);
}

// No room was joined, so the name finds nothing. The caller learns it from the error alone: no
// event goes out and the slot stays empty.
TEST_F(MicrophonePublication, AnUnknownRoomIsNotConnectedAndTellsNothing) {
  auto r = rt_.block_on(session_->set_microphone("page/none", true, default_microphone()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not connected");
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(microphone());
}

// Turning off mutes the publication and leaves it in place, so turning on again lifts the mute.
// The sid is the proof: a fresh publish would bring another one.
TEST_F(MicrophonePublication, OffKeepsTheSidAndOnAgainResumesIt) {
  join();
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  auto on = next_microphone_event("page/r");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  auto first = microphone();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->red) << "alone: without RED";
  // The server's view is polled before its first entry is read, because indexing an empty list
  // would be undefined.
  ASSERT_TRUE(eventually([&] { return server_microphones().size() == 1; }));
  EXPECT_TRUE(server_microphones()[0].disable_red);

  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  // The level must drop to zero with the mute, or a page showing it would still display the last
  // loudness measured while on.
  EXPECT_EQ(session_->microphone_level(), 0.0f);
  EXPECT_TRUE(microphone()->muted);
  EXPECT_TRUE(eventually([&] { return server_microphones().size() == 1 && server_microphones()[0].muted; }));

  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(next_microphone_event("page/r")->enabled);
  EXPECT_EQ(microphone()->sid, first->sid);
  EXPECT_FALSE(microphone()->muted);
  EXPECT_TRUE(eventually([&] { return server_microphones().size() == 1 && !server_microphones()[0].muted; }));
}

// Off succeeds even with nothing to mute, and the event still comes, so a page that waits for it
// to settle its button is answered. It must not create a muted publication on the way.
TEST_F(MicrophonePublication, OffWhereNothingIsPublishedStillTellsThePage) {
  join();
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(microphone());
}

// The last argument publishes the microphone already muted. The page is told enabled = false
// although a publication exists, so the event speaks of whether sound is sent and not of whether a
// track is there.
TEST_F(MicrophonePublication, PublishingMutedPausesAndTellsDisabled) {
  join();
  ASSERT_TRUE(rt_.block_on(session_->publish_microphone("page/r", default_microphone(), true)));
  EXPECT_FALSE(next_microphone_event("page/r")->enabled);
  EXPECT_TRUE(microphone()->muted);
  EXPECT_EQ(session_->microphone_level(), 0.0f);
  ASSERT_TRUE(eventually([&] { return server_microphones().size() == 1; }));
  EXPECT_TRUE(server_microphones()[0].muted);
}

// The session keeps a single microphone slot, so turning it on in page/b takes it from page/a.
// Both sides of the move are checked: the old page is told off, and the old room's server list
// empties.
TEST_F(MicrophonePublication, AMicrophoneOfAnotherRoomLeavesThatRoomAndItsPageHearsOfIt) {
  join("page/a", "ra");
  join("page/b", "rb");
  auto& bob = peer("bob", "ra");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/a", true, default_microphone())));
  ASSERT_TRUE(next_microphone_event("page/a")->enabled);
  // Waiting until bob hears alice makes sure the first publication really carries sound. The empty
  // list in ra further down then shows a removal and not a publish that had yet to arrive.
  ASSERT_TRUE(hears_alice(bob));

  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/b", true, default_microphone())));
  auto a = next_microphone_event("page/a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->enabled);
  EXPECT_EQ(microphone()->room, "page/b");
  EXPECT_TRUE(eventually([&] { return server_microphones("ra").empty(); })) << "still published in the old room";
  EXPECT_EQ(server_microphones("rb").size(), 1u);
}

// The microphone belongs to its room: forgetting another room keeps it while its own is there;
// once no room is left, forgetting any room drops it.
TEST_F(MicrophonePublication, ForgettingAnotherRoomKeepsTheMicrophoneUntilNoRoomIsLeft) {
  join("page/a", "ra");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/a", true, default_microphone())));
  // The record names page/a, and page/a is still in the table, so forgetting page/b must leave it
  // alone.
  session_->forget_microphone("page/b");
  EXPECT_TRUE(microphone());
  // The room leaves the table, as a leave takes it out first.
  auto taken = session_->room_named("page/a");
  // Removes the room from the table without closing it; the taken pointer keeps it alive, so that
  // it can be closed at the end of the test.
  ASSERT_TRUE(session_->take_out_room("page/a", taken));
  // The same call as before, with the same room name, now drops the microphone. What changed is
  // the table, which has no room left that the microphone could belong to.
  session_->forget_microphone("page/b");
  EXPECT_FALSE(microphone());
  (void)rt_.block_on(taken->close());
}

// Two kinds of switch are compared on a muted microphone. Other processing is taken over in place
// under the same sid, while another bitrate needs a new publication and so a new sid. The mute
// must survive both, or a device change would open the microphone unasked.
TEST_F(MicrophonePublication, SwitchingKeepsTheSidAndMutedStateUnlessTheBitrateChanges) {
  join();
  auto& bob = peer("bob");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(hears_alice(bob));
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
  // Throws away the on and off events of the setup, so that the loop after the first switch sees
  // just what the switch itself caused.
  drain();
  const auto before = microphone();
  ASSERT_TRUE(before);

  auto other = default_microphone();
  other.noise_suppression = false;
  ASSERT_TRUE(rt_.block_on(session_->switch_microphone("page/r", other)));
  EXPECT_EQ(microphone()->sid, before->sid);
  EXPECT_TRUE(microphone()->muted);
  for (auto& e : drain()) EXPECT_FALSE(std::holds_alternative<event::Microphone>(e)) << "a switch in place tells nothing";

  // The bitrate is part of the publish options, so it cannot change under the existing sid. The
  // new publication starts muted, and the page gets an event for it, with enabled false.
  other.bitrate = 32000;
  ASSERT_TRUE(rt_.block_on(session_->switch_microphone("page/r", other)));
  auto after = microphone();
  ASSERT_TRUE(after);
  EXPECT_NE(after->sid, before->sid);
  EXPECT_TRUE(after->muted);
  EXPECT_FALSE(next_microphone_event("page/r")->enabled);
  // Both the count and the sid are checked, since during the change the server might still list
  // the old publication or none.
  EXPECT_TRUE(eventually([&] { return server_microphones().size() == 1 && server_microphones()[0].sid == after->sid; }));
}

// A switch changes a microphone that exists; it does not turn one on. With an empty slot it
// answers success and leaves the slot and the page as they were.
TEST_F(MicrophonePublication, SwitchingWhereNothingIsPublishedChangesNothing) {
  join();
  ASSERT_TRUE(rt_.block_on(session_->switch_microphone("page/r", default_microphone())));
  EXPECT_FALSE(microphone());
  EXPECT_TRUE(drain().empty());
}

TEST_F(MicrophonePublication, AMicrophoneWhoseSoundIsRefusedIsTakenDownAndThePageTold) {
  join();
  auto& bob = peer("bob");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(next_microphone_event("page/r")->enabled);
  ASSERT_TRUE(hears_alice(bob));
  // Takes hold of the source the live publication sends into, so that a second pump can feed the
  // same one. It has to be fetched now, as the slot is empty once the microphone is taken down.
  auto source = microphone()->source;

  // A stream of 16 kHz frames pumped into the 48 kHz source: the source refuses the first one.
  // The stream stays open (its handle is kept here) until the test ends.
  auto other = rt_.block_on([](std::shared_ptr<CallSession> s, std::shared_ptr<livekit_ffi::AudioTrackSource> src)
                                -> boost::asio::awaitable<std::shared_ptr<OpenedMicrophone>> {
    // Opens the stream at 16000 Hz, while the pump below is told that the source runs at 48000 Hz.
    // In 10 ms that is 160 samples against 480.
    auto opened = co_await open_microphone_waiting(s->audio(), MicrophoneOptions{}, 16000);
    if (!opened) co_return nullptr;
    auto kept = std::make_shared<OpenedMicrophone>(std::move(*opened));
    start_microphone_pump(s, src, 48000, *kept);
    co_return kept;
  }(session_, source));
  ASSERT_TRUE(other);

  // No command was given here; the event comes from the pump's failure alone. Without it the page
  // would go on showing a microphone that sends nothing.
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(microphone());
  EXPECT_TRUE(eventually([&] { return server_microphones().empty(); }));
  EXPECT_EQ(session_->microphone_level(), 0.0f);
}

// A change of bitrate gives up the old publication before the new one stands. When the new publish
// fails there is nothing to fall back on, so the slot must be emptied and the page told off,
// besides the error in the answer.
TEST_F(MicrophonePublication, ARepublishAtAnotherBitrateThatFailsEmptiesTheSlotAndTellsThePage) {
  join();
  auto& bob = peer("bob");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(next_microphone_event("page/r")->enabled);
  ASSERT_TRUE(hears_alice(bob));
  // Refusing starts after the first publish has gone through, so it hits the publish that the new
  // bitrate calls for.
  server_.refuse_tracks(true);

  auto other = default_microphone();
  other.bitrate = 32000;
  // The publish times out after 10 s; the old publication is gone by then.
  auto r = rt_.block_on(session_->switch_microphone("page/r", other));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("track publication timed out"));
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(microphone()) << "the slot must not name an unpublished sid";
  EXPECT_TRUE(server_microphones().empty());
}

// Values outside 0 to 2 are pulled to the nearer end, so 5 is stored as 2 and -1 as 0. Exact
// comparison is fine here, since the stored values have exact float forms.
TEST_F(MicrophonePublication, InputVolumeIsClampedToZeroToTwo) {
  struct Case {
    float given, stored;
  } cases[] = {{5.0f, 2.0f}, {-1.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, 0.5f}};
  for (auto c : cases) {
    session_->set_input_volume(c.given);
    EXPECT_EQ(session_->own_microphone().levels()->gain.load(), c.stored) << c.given;
  }
}

// The microphone over a scripted device layer: one microphone and one pair of speakers, which
// the test can unplug.
class MicrophoneDevice : public SessionFixture {
 protected:
  // The devices and defaults are set before start(), so the session finds them from its first look
  // at the host. The microphone offers one I16 channel at 48 kHz and no output config; the
  // speakers are the reverse.
  void SetUp() override {
    host_->set_devices({
        {"mic", "Desk microphone", zorv_platform::audio::StreamConfig{48000, 1, zorv_platform::audio::SampleFormat::I16},
         std::nullopt},
        {"spk", "Desk speakers", std::nullopt,
         zorv_platform::audio::StreamConfig{48000, 2, zorv_platform::audio::SampleFormat::F32}},
    });
    host_->set_default(zorv_platform::audio::Direction::input, "mic");
    host_->set_default(zorv_platform::audio::Direction::output, "spk");
    auto o = session_options();
    o.audio.host = host_;
    o.audio.use_devices = true;
    start(std::move(o));
    join();
  }
  // Empties the list, speakers included, and clears the default input too, so that neither the
  // name nor the default leads to a microphone.
  void unplug_the_microphone() {
    host_->set_devices({});
    host_->set_default(zorv_platform::audio::Direction::input, std::nullopt);
  }
  // Counts the input streams open on the host, which shows whether a failed command left the
  // device in use.
  int open_microphones() const { return host_->open_streams(zorv_platform::audio::Direction::input); }

  std::shared_ptr<zorv_platform::audio::FakeHost> host_ = std::make_shared<zorv_platform::audio::FakeHost>();
};

TEST_F(MicrophoneDevice, ReopeningInPlaceOnAMissingDeviceUnpublishesAndTellsThePage) {
  auto desk = default_microphone();
  desk.device = "Desk microphone";
  auto& bob = peer("bob");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, desk)));
  ASSERT_TRUE(next_microphone_event("page/r")->enabled);
  ASSERT_TRUE(hears_alice(bob));
  EXPECT_EQ(open_microphones(), 1);

  unplug_the_microphone();
  // A changed processing option with the same bitrate would be applied in place, as the switching
  // test shows. Here that path has to open the named device again and cannot find it.
  desk.noise_suppression = false;
  auto r = rt_.block_on(session_->switch_microphone("page/r", desk));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NotFoundError");
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(microphone());
  EXPECT_TRUE(eventually([&] { return server_microphones().empty(); }));
  // Besides the publication, the stream opened before the unplugging must be closed. It is polled
  // because the closing may come after the answer.
  EXPECT_TRUE(eventually([&] { return open_microphones() == 0; }));
}

// The device is opened before the server is asked for the track, so a refused publish leaves an
// open stream to clean up. The test looks for that stream as well as for an entry in the slot.
TEST_F(MicrophoneDevice, AFirstPublishThatFailsClosesTheMicrophoneAndLeavesTheSlotEmpty) {
  server_.refuse_tracks(true);
  // The publish times out after 10 s.
  auto r = rt_.block_on(session_->set_microphone("page/r", true, default_microphone()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("track publication timed out"));
  EXPECT_FALSE(microphone());
  EXPECT_TRUE(eventually([&] { return open_microphones() == 0; }));
  EXPECT_TRUE(server_microphones().empty());
  for (auto& e : drain())
    EXPECT_FALSE(std::holds_alternative<event::Microphone>(e)) << "the page was never told it is on; the answer tells";

  // Nothing stays behind that would keep a later publish from working.
  server_.refuse_tracks(false);
  // The same session tries again once the server accepts tracks. A leftover record or an open
  // device from the failed attempt would show here.
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  EXPECT_TRUE(next_microphone_event("page/r")->enabled);
  EXPECT_TRUE(eventually([&] { return server_microphones().size() == 1; }));
}

// A device layer whose microphones can be held as they start again: while held, a stream's
// play() waits, as a device that is slow to come back would keep the audio thread.
class HeldMicrophones : public zorv_platform::audio::Host {
 public:
  using Direction = zorv_platform::audio::Direction;
  using DeviceError = zorv_platform::audio::DeviceError;
  using DeviceInfo = zorv_platform::audio::DeviceInfo;
  using StreamConfig = zorv_platform::audio::StreamConfig;

  explicit HeldMicrophones(std::shared_ptr<zorv_platform::audio::FakeHost> fake) : fake_(std::move(fake)) {}

  // Letting go wakes the waiting threads. held_ changes under mu_, so a thread between checking it
  // and going to sleep cannot miss the wake-up.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    if (!on) let_go_.notify_all();
  }
  // Whether the audio thread waits in a microphone's start now.
  bool holding() const {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }

  std::expected<std::vector<DeviceInfo>, DeviceError> devices(Direction d) override { return fake_->devices(d); }
  std::optional<DeviceInfo> default_device(Direction d) override { return fake_->default_device(d); }
  std::expected<StreamConfig, DeviceError> default_config(const DeviceInfo& dev, Direction d) override {
    return fake_->default_config(dev, d);
  }
  std::expected<std::unique_ptr<zorv_platform::audio::Stream>, DeviceError> build_input(
      const DeviceInfo& dev, const StreamConfig& cfg, zorv_platform::audio::InputCallback data,
      zorv_platform::audio::ErrorCallback error) override {
    auto built = fake_->build_input(dev, cfg, std::move(data), std::move(error));
    if (!built) return built;
    // Wraps inputs alone, so speakers start without waiting. The wrapper keeps a reference to this
    // host, which therefore has to outlive the streams it built.
    return std::make_unique<Held>(*this, std::move(*built));
  }
  std::expected<std::unique_ptr<zorv_platform::audio::Stream>, DeviceError> build_output(
      const DeviceInfo& dev, const StreamConfig& cfg, zorv_platform::audio::OutputCallback data,
      zorv_platform::audio::ErrorCallback error) override {
    return fake_->build_output(dev, cfg, std::move(data), std::move(error));
  }

 private:
  struct Held final : zorv_platform::audio::Stream {
    Held(HeldMicrophones& owner, std::unique_ptr<zorv_platform::audio::Stream> inner)
        : owner(owner), inner(std::move(inner)) {}
    // The wait comes before the real play(), so while held the inner stream has not started. It
    // blocks the calling thread itself, and pause() goes straight through, so muting is not held
    // up.
    std::expected<void, DeviceError> play() override {
      owner.pass();
      return inner->play();
    }
    std::expected<void, DeviceError> pause() override { return inner->pause(); }
    HeldMicrophones& owner;
    std::unique_ptr<zorv_platform::audio::Stream> inner;
  };
  // waiting_ is raised and lowered under mu_, which is released only inside a real wait. A start
  // that is not held passes through without holding() ever seeing it.
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    let_go_.wait(lock, [&] { return !held_; });
    --waiting_;
  }

  std::shared_ptr<zorv_platform::audio::FakeHost> fake_;
  mutable std::mutex mu_;
  std::condition_variable let_go_;
  bool held_ = false;  // guarded by mu_
  int waiting_ = 0;    // guarded by mu_
};

// A muted microphone of "page/r", over microphones that the test can hold as they start again.
class HeldMicrophone : public SessionFixture {
 protected:
  // Turning on and then off leaves a muted publication whose stream has to be started again.
  // Nothing is held yet, so both commands run through, and drain() clears their events.
  void SetUp() override {
    fake_->set_devices({{"mic", "Desk microphone",
                         zorv_platform::audio::StreamConfig{48000, 1, zorv_platform::audio::SampleFormat::I16},
                         std::nullopt}});
    fake_->set_default(zorv_platform::audio::Direction::input, "mic");
    auto o = session_options();
    o.audio.host = host_;
    o.audio.use_devices = true;
    start(std::move(o));
    join();
    ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
    ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
    drain();
  }
  // Lets go before the session is taken down, also when a failed ASSERT ended the test early. An
  // audio thread still stuck in play() could otherwise block the teardown.
  void TearDown() override {
    host_->hold(false);
    SessionFixture::TearDown();
  }
  // Turns the microphone on again and waits until the audio thread is held in its start.
  zorv_rt::JoinHandle<std::expected<void, std::string>> resume_held() {
    // Holding begins before the command is spawned, or the start could slip through. The command
    // is spawned because block_on would not return while the start is held.
    host_->hold(true);
    auto on = rt_.spawn(session_->set_microphone("page/r", true, default_microphone()), "microphone on");
    EXPECT_TRUE(eventually([&] { return host_->holding(); }));
    return on;
  }

  // Must stand before host_, which takes it in its initializer; members are initialized in the
  // order they are declared.
  std::shared_ptr<zorv_platform::audio::FakeHost> fake_ = std::make_shared<zorv_platform::audio::FakeHost>();
  std::shared_ptr<HeldMicrophones> host_ = std::make_shared<HeldMicrophones>(fake_);
};

TEST_F(HeldMicrophone, TheRecordIsFreeWhileTheAudioThreadStartsTheMicrophoneAgain) {
  auto on = resume_held();
  // The result is kept so that the record is read just when the lock is free. Reading it under a
  // held lock could hang the test instead of failing it.
  const bool free = session_->own_microphone().is_free_for_testing();
  EXPECT_TRUE(free) << "the slot's lock is held across the wait";
  // Others read the record meanwhile, as the statistics command does.
  if (free) EXPECT_TRUE(microphone()->muted);
  host_->hold(false);
  auto answer = on.join_blocking();
  // The outer value says that the task ended properly, the inner one that the command itself
  // succeeded.
  ASSERT_TRUE(answer && *answer);
  EXPECT_FALSE(microphone()->muted);
  auto told = next_microphone_event("page/r");
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->enabled);
}

// The leave empties the slot while the resume waits for the audio thread. On waking, the resume
// must look at the slot again and answer with an error; trusting what it knew before the wait
// would report an enabled microphone that no longer exists.
TEST_F(HeldMicrophone, ALeaveWhileTheMicrophoneStartsAgainIsWhatTheCommandAnswers) {
  auto on = resume_held();
  auto leaving = rt_.spawn(session_->leave("page/r"), "leave");
  // The leave needs the microphone's record; it does not wait for the audio thread.
  (void)eventually([&] { return leaving.is_finished(); }, 5s);
  // Lets go whether or not the leave finished within the 5 seconds, so that both tasks can end and
  // be joined.
  host_->hold(false);
  auto answer = on.join_blocking();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer) << "nothing is published any more";
  EXPECT_EQ(answer->error(), "the call was left");
  ASSERT_TRUE(leaving.join_blocking());
  EXPECT_FALSE(microphone());
  // An event that says off is allowed, as the leave may send one. One that says on would leave the
  // page wrong for good.
  for (auto& e : drain())
    if (auto* m = std::get_if<event::Microphone>(&e)) EXPECT_FALSE(m->enabled) << "told on with nothing published";
}

}  // namespace
}  // namespace zorv_call::session::test

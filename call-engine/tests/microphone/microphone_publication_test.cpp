// The microphone in a call: publishing, muting, moving it to another room or device, and taking
// it down when it can send no more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorv_platform/audio/fake_host.h"

#include "session/microphone.h"
#include "session_fixture.h"

namespace zorv_call::session::test {
namespace {

class MicrophonePublication : public SessionFixture {
 protected:
  void SetUp() override { start(); }
};

TEST(MicrophonePublishOptions, AreMonoWithDtxAndTheBitrateOnlyWhenGiven) {
  auto plain = microphone_publish_options(0, false);
  EXPECT_EQ(plain.source, TrackSource::Microphone);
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

TEST_F(MicrophonePublication, AnUnknownRoomIsNotConnectedAndTellsNothing) {
  auto r = rt_.block_on(session_->set_microphone("page/none", true, default_microphone()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not connected");
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(microphone());
}

TEST_F(MicrophonePublication, OffKeepsTheSidAndOnAgainResumesIt) {
  join();
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  auto on = next_microphone_event("page/r");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  auto first = microphone();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->red) << "alone: without RED";
  ASSERT_TRUE(eventually([&] { return server_microphones().size() == 1; }));
  EXPECT_TRUE(server_microphones()[0].disable_red);

  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(session_->microphone_level(), 0.0f);
  EXPECT_TRUE(microphone()->muted);
  EXPECT_TRUE(eventually([&] { return server_microphones().size() == 1 && server_microphones()[0].muted; }));

  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(next_microphone_event("page/r")->enabled);
  EXPECT_EQ(microphone()->sid, first->sid);
  EXPECT_FALSE(microphone()->muted);
  EXPECT_TRUE(eventually([&] { return server_microphones().size() == 1 && !server_microphones()[0].muted; }));
}

TEST_F(MicrophonePublication, OffWhereNothingIsPublishedStillTellsThePage) {
  join();
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(microphone());
}

TEST_F(MicrophonePublication, PublishingMutedPausesAndTellsDisabled) {
  join();
  ASSERT_TRUE(rt_.block_on(session_->publish_microphone("page/r", default_microphone(), true)));
  EXPECT_FALSE(next_microphone_event("page/r")->enabled);
  EXPECT_TRUE(microphone()->muted);
  EXPECT_EQ(session_->microphone_level(), 0.0f);
  ASSERT_TRUE(eventually([&] { return server_microphones().size() == 1; }));
  EXPECT_TRUE(server_microphones()[0].muted);
}

TEST_F(MicrophonePublication, AMicrophoneOfAnotherRoomLeavesThatRoomAndItsPageHearsOfIt) {
  join("page/a", "ra");
  join("page/b", "rb");
  auto& bob = peer("bob", "ra");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/a", true, default_microphone())));
  ASSERT_TRUE(next_microphone_event("page/a")->enabled);
  ASSERT_TRUE(hears_alice(bob));

  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/b", true, default_microphone())));
  auto a = next_microphone_event("page/a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->enabled);
  EXPECT_EQ(microphone()->room, "page/b");
  EXPECT_TRUE(eventually([&] { return server_microphones("ra").empty(); })) << "still published in the old room";
  EXPECT_EQ(server_microphones("rb").size(), 1u);
}

TEST_F(MicrophonePublication, SwitchingKeepsTheSidAndMutedStateUnlessTheBitrateChanges) {
  join();
  auto& bob = peer("bob");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(hears_alice(bob));
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
  drain();
  const auto before = microphone();
  ASSERT_TRUE(before);

  auto other = default_microphone();
  other.noise_suppression = false;
  ASSERT_TRUE(rt_.block_on(session_->switch_microphone("page/r", other)));
  EXPECT_EQ(microphone()->sid, before->sid);
  EXPECT_TRUE(microphone()->muted);
  for (auto& e : drain()) EXPECT_FALSE(std::holds_alternative<event::Microphone>(e)) << "a switch in place tells nothing";

  other.bitrate = 32000;
  ASSERT_TRUE(rt_.block_on(session_->switch_microphone("page/r", other)));
  auto after = microphone();
  ASSERT_TRUE(after);
  EXPECT_NE(after->sid, before->sid);
  EXPECT_TRUE(after->muted);
  EXPECT_FALSE(next_microphone_event("page/r")->enabled);
  EXPECT_TRUE(eventually([&] { return server_microphones().size() == 1 && server_microphones()[0].sid == after->sid; }));
}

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
  auto source = session_->microphone.with([](const auto& slot) { return slot->source; });

  // A stream of 16 kHz frames pumped into the 48 kHz source: the source refuses the first one.
  // The stream stays open (its handle is kept here) until the test ends.
  auto other = rt_.block_on([](std::shared_ptr<CallSession> s, std::shared_ptr<livekit_ffi::AudioTrackSource> src)
                                -> boost::asio::awaitable<std::shared_ptr<OpenedMicrophone>> {
    auto opened = co_await open_microphone_waiting(s->audio, MicrophoneOptions{}, 16000);
    if (!opened) co_return nullptr;
    auto kept = std::make_shared<OpenedMicrophone>(std::move(*opened));
    start_microphone_pump(s, src, 48000, *kept);
    co_return kept;
  }(session_, source));
  ASSERT_TRUE(other);

  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(microphone());
  EXPECT_TRUE(eventually([&] { return server_microphones().empty(); }));
  EXPECT_EQ(session_->microphone_level(), 0.0f);
}

TEST_F(MicrophonePublication, ARepublishAtAnotherBitrateThatFailsEmptiesTheSlotAndTellsThePage) {
  join();
  auto& bob = peer("bob");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(next_microphone_event("page/r")->enabled);
  ASSERT_TRUE(hears_alice(bob));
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

TEST_F(MicrophonePublication, InputVolumeIsClampedToZeroToTwo) {
  struct Case {
    float given, stored;
  } cases[] = {{5.0f, 2.0f}, {-1.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, 0.5f}};
  for (auto c : cases) {
    session_->set_input_volume(c.given);
    EXPECT_EQ(session_->microphone_levels->gain.load(), c.stored) << c.given;
  }
}

// The microphone over a scripted device layer: one microphone and one pair of speakers, which
// the test can unplug.
class MicrophoneDevice : public SessionFixture {
 protected:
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
  void unplug_the_microphone() {
    host_->set_devices({});
    host_->set_default(zorv_platform::audio::Direction::input, std::nullopt);
  }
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
  desk.noise_suppression = false;
  auto r = rt_.block_on(session_->switch_microphone("page/r", desk));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NotFoundError");
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(microphone());
  EXPECT_TRUE(eventually([&] { return server_microphones().empty(); }));
  EXPECT_TRUE(eventually([&] { return open_microphones() == 0; }));
}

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
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  EXPECT_TRUE(next_microphone_event("page/r")->enabled);
  EXPECT_TRUE(eventually([&] { return server_microphones().size() == 1; }));
}

}  // namespace
}  // namespace zorv_call::session::test

// The microphone in a call: publishing, muting, moving it to another room or device, and taking
// it down when it can send no more.
#include <gtest/gtest.h>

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

  // What the pump does when the source refuses a frame.
  rt_.block_on([](std::shared_ptr<CallSession> s, std::shared_ptr<livekit_ffi::AudioTrackSource> src)
                   -> boost::asio::awaitable<void> {
    s->end_silent_microphone(src);
    co_return;
  }(session_, source));
  auto off = next_microphone_event("page/r");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(microphone());
  EXPECT_TRUE(eventually([&] { return server_microphones().empty(); }));
  EXPECT_EQ(session_->microphone_level(), 0.0f);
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

}  // namespace
}  // namespace zorv_call::session::test

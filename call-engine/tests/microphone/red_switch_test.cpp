// The microphone's RED switch following what the others say about the codecs they read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>

#include "zorv_rt/log.h"
#include "zorv_test/log_lines.h"

#include "session_fixture.h"

namespace zorv_call::session::test {
namespace {

// Runs `action` once, at the moment the session logs a line containing `text`, on the thread
// that logs it: so a test can act while the operation that logged is in the middle of its work.
class WhenLogged {
 public:
  WhenLogged(std::string text, std::function<void()> action) { lines_.on_first(std::move(text), std::move(action)); }
  bool happened() const { return lines_.acted(); }

 private:
  zorv_test::LogLines lines_{{"zorv_call::session"}};
};

class RedSwitch : public SessionFixture {
 protected:
  void SetUp() override {
    start();
    join();
  }
  bool server_red_is(bool red) {
    auto mics = server_microphones();
    return mics.size() == 1 && mics[0].disable_red == !red;
  }
  // Bob is in the call and has said that he takes RED; the microphone goes with it.
  livekit::room::Room::Connected& bob_takes_red() {
    auto& bob = peer("bob");
    say_codecs(*bob.room, true);
    EXPECT_TRUE(eventually([&] { return microphone() && microphone()->red; }));
    EXPECT_TRUE(eventually([&] { return server_red_is(true); }));
    return bob;
  }
};

TEST_F(RedSwitch, BobSayingHeTakesRedRepublishesWithRedKeepingItMuted) {
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
  const auto before = microphone();
  ASSERT_FALSE(before->red);
  drain();
  bob_takes_red();
  auto after = microphone();
  EXPECT_NE(after->sid, before->sid);
  EXPECT_TRUE(after->muted);
  EXPECT_TRUE(server_microphones()[0].muted);
  for (auto& e : drain()) EXPECT_FALSE(std::holds_alternative<event::Microphone>(e)) << "a republish tells nothing";
}

TEST_F(RedSwitch, BobSayingHeDoesNotTakeRedSwitchesAtOnce) {
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  auto& bob = bob_takes_red();
  say_codecs(*bob.room, false);
  EXPECT_TRUE(eventually([&] { return microphone() && !microphone()->red; }, 3s));
  EXPECT_TRUE(eventually([&] { return server_red_is(false); }));
}

TEST_F(RedSwitch, PublishingAmongThoseWhoTakeRedPublishesWithIt) {
  auto& bob = peer("bob");
  say_codecs(*bob.room, true);
  ASSERT_TRUE(eventually([&] {
    return session_->codec_answers().said(Codec::red, "page/r").contains("bob");
  }));
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  EXPECT_TRUE(microphone()->red);
  EXPECT_TRUE(eventually([&] { return server_red_is(true); }));
}

TEST_F(RedSwitch, ASilentNewcomerTurnsRedOffTenSecondsAfterItCame) {
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  bob_takes_red();
  const auto came = std::chrono::steady_clock::now();
  peer("carol");
  ASSERT_TRUE(eventually([&] { return microphone() && !microphone()->red; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - came, 9s) << "a newcomer holds RED for up to 10 s";
  EXPECT_TRUE(eventually([&] { return server_red_is(false); }));
}

TEST_F(RedSwitch, TheLastOtherLeavingTurnsRedOff) {
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  auto& bob = bob_takes_red();
  (void)rt_.block_on(bob.room->close());
  EXPECT_TRUE(eventually([&] { return microphone() && !microphone()->red; }));
  EXPECT_TRUE(eventually([&] { return server_red_is(false); }));
}

TEST_F(RedSwitch, AFailedRepublishKeepsTheMicrophoneGoingAsItWas) {
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  const auto before = microphone();
  drain();
  server_.refuse_tracks(true);
  WhenLogged failed("the microphone could not be published anew", [] {});
  auto& bob = peer("bob");
  say_codecs(*bob.room, true);
  // The publish times out after 10 s; the old publication still goes out meanwhile and after.
  ASSERT_TRUE(eventually([&] { return failed.happened(); }, 25s));
  auto after = microphone();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sid, before->sid);
  EXPECT_FALSE(after->red);
  auto mics = server_microphones();
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].sid, before->sid);
  for (auto& e : drain()) EXPECT_FALSE(std::holds_alternative<event::Microphone>(e)) << "nothing changed for the page";
}

// Bob never goes without alice's microphone: the new publication reaches him before the old
// one is taken away, and it is silent until then.
TEST_F(RedSwitch, TheNewPublicationReachesTheOthersBeforeTheOldOneGoes) {
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  const auto before = microphone();
  auto& bob = peer("bob");
  ASSERT_TRUE(hears_alice(bob));
  say_codecs(*bob.room, true);
  std::vector<std::string> seen;  // "+sid" subscribed, "-sid" unsubscribed, alice's only
  const bool old_gone = eventually([&] {
    using E = livekit::room::RoomEvent;
    while (auto e = bob.events.try_recv()) {
      if (auto* s = std::get_if<E::TrackSubscribed>(&e->event); s && s->participant.identity().value == "alice")
        seen.push_back("+" + s->publication.sid().value);
      if (auto* u = std::get_if<E::TrackUnsubscribed>(&e->event); u && u->participant.identity().value == "alice")
        seen.push_back("-" + u->publication.sid().value);
    }
    return std::find(seen.begin(), seen.end(), "-" + before->sid) != seen.end();
  });
  ASSERT_TRUE(old_gone) << ::testing::PrintToString(seen);
  auto after = microphone();
  ASSERT_TRUE(after && after->red);
  const auto added = std::find(seen.begin(), seen.end(), "+" + after->sid);
  const auto removed = std::find(seen.begin(), seen.end(), "-" + before->sid);
  EXPECT_LT(added - seen.begin(), removed - seen.begin()) << ::testing::PrintToString(seen);
}

// At the hand-over alice sounds on both publications for a moment before the old one falls
// silent: the new one's first sound reaches bob later than the old one's would, and a listener
// whose old path went quiet at once lost what was said in between. Never is neither sounding.
TEST_F(RedSwitch, TheOldPublicationSoundsOnBesideTheNewOneBeforeItFallsSilent) {
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  const auto before = microphone();
  auto& bob = peer("bob");
  ASSERT_TRUE(hears_alice(bob));
  say_codecs(*bob.room, true);
  int both = 0, none = 0;
  const bool old_gone = eventually(
      [&] {
        auto handle = session_->room_named("page/r");
        if (!handle) return false;
        int sounding = 0;
        bool old_there = false;
        for (const auto& [sid, publication] : handle->local_participant().track_publications()) {
          if (publication.source() != livekit::room::track::TrackSource::Microphone) continue;
          old_there = old_there || sid.value == before->sid;
          auto track = publication.track();
          if (track && track->rtc_track() && track->rtc_track()->enabled()) ++sounding;
        }
        both += sounding >= 2;
        none += sounding == 0;
        return !old_there;
      },
      20s, 5ms);
  ASSERT_TRUE(old_gone);
  EXPECT_GT(both, 0) << "the old publication fell silent as the new one began";
  EXPECT_EQ(none, 0);
  ASSERT_TRUE(microphone() && microphone()->red);
}

// A microphone command waiting for its publication holds nothing of the room up: an answer
// that turns RED off at once is dealt with beside the room's events, and a data message and a
// join that come after it reach the page while the command still waits.
TEST_F(RedSwitch, TheRoomsEventsGoOnWhileAMicrophoneCommandWaitsForItsPublication) {
  auto& bob = peer("bob");
  ASSERT_TRUE(eventually([&] { return session_->room_named("page/r")->remote_participants().size() == 1; }));
  server_.refuse_tracks(true);  // the publication is answered by its time-out, after 10 s
  auto command = rt_.spawn(session_->set_microphone("page/r", true, default_microphone()), "microphone on");
  ASSERT_TRUE(eventually([&] { return session_->own_microphone().command_running_for_testing(); }));
  drain();

  say_codecs(*bob.room, false);
  livekit::room::DataPublish chat;
  chat.payload = {'h', 'i'};
  chat.topic = "chat";
  chat.reliable = true;
  ASSERT_TRUE(rt_.block_on(bob.room->publish_data(std::move(chat))));
  peer("carol");

  std::vector<CallEvent> seen;
  auto arrived = [&] {
    for (auto& e : drain()) seen.push_back(std::move(e));
    bool data = false, joined = false;
    for (auto& e : seen) {
      if (auto* d = std::get_if<event::Data>(&e)) data = data || d->payload == "hi";
      if (auto* j = std::get_if<event::ParticipantJoined>(&e)) joined = joined || j->identity == "carol";
    }
    return data && joined;
  };
  ASSERT_TRUE(eventually(arrived, 30s));
  EXPECT_FALSE(command.is_finished()) << "the events waited for the microphone command";
  auto answer = command.join_blocking();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer) << "the publication timed out";
}

TEST_F(RedSwitch, UnmutedWhileTheRepublishRunsItEndsUnmuted) {
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", true, default_microphone())));
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("page/r", false, default_microphone())));
  drain();
  std::optional<zorv_rt::JoinHandle<std::expected<void, std::string>>> unmute;
  // The switch logs this with the microphone lock held, before it takes the old track down.
  WhenLogged during("the microphone goes on with RED", [&] {
    unmute.emplace(rt_.spawn(session_->set_microphone("page/r", true, default_microphone()), "unmute"));
  });
  auto& bob = peer("bob");
  say_codecs(*bob.room, true);
  ASSERT_TRUE(eventually([&] { return during.happened(); }));
  auto unmuted = unmute->join_blocking();
  ASSERT_TRUE(unmuted && *unmuted);
  // The unmute may come while the new publication waits to take over: it ends unmuted either way.
  ASSERT_TRUE(eventually([&] { return microphone() && microphone()->red; }));
  auto after = microphone();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->muted);
  EXPECT_TRUE(eventually([&] { return server_red_is(true) && !server_microphones()[0].muted; }));
  auto on = next_microphone_event("page/r");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
}

}  // namespace
}  // namespace zorv_call::session::test

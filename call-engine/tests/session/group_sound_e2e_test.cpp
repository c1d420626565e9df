// Three in a call: the session and two plain rooms that talk. Whoever comes last, the session
// plays both voices: when it joins a call in which both talk already (two tracks subscribed in
// one join), and when the two start talking at once after it joined (the second track reaching
// the server while the session's subscription to the first is still being negotiated).
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "zorv_test/eventually.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;

class GroupSound : public CallFixture {
 protected:
  // A peer in room "a" with a microphone that plays a 440 Hz tone, not published yet.
  Room::Connected& talker(const std::string& identity) {
    auto& peer = join_peer(identity);
    media_.push_back(std::make_unique<Media>(factory_, 64, 64));
    return peer;
  }

  // Whether the session's player of `identity` holds sound now: a sample above a tenth of full scale.
  bool sounding(const std::string& identity) {
    auto& shared = session_->audio()->shared();
    std::lock_guard lock(shared->mu);
    for (auto& [key, player] : shared->state.players)
      if (key.starts_with("a/" + identity + "/") &&
          std::ranges::any_of(player.samples, [](float s) { return std::fabs(s) > 0.1f; }))
        return true;
    return false;
  }

  std::vector<std::unique_ptr<Media>> media_;
};

TEST_F(GroupSound, TheSessionJoiningLastPlaysBothWhoTalkAlready) {
  auto& p = talker("p");
  publish(*p.room, LocalTrack(media_[0]->mic), TrackSource::Microphone);
  auto& q = talker("q");
  publish(*q.room, LocalTrack(media_[1]->mic), TrackSource::Microphone);
  start_session();
  connect();
  EXPECT_TRUE(zorv_test::eventually([&] { return sounding("p") && sounding("q"); }))
      << "p " << sounding("p") << ", q " << sounding("q");
}

TEST_F(GroupSound, TwoWhoStartTalkingAtOnceAfterTheSessionJoinedAreBothPlayed) {
  start_session();
  connect();
  auto& p = talker("p");
  auto& q = talker("q");
  // Both publications under way together: the server has the second track while it still
  // negotiates the first one's subscription with the session.
  livekit::room::TrackPublishOptions o;
  o.source = TrackSource::Microphone;
  auto first = rt_.spawn(p.room->local_participant().publish_track(LocalTrack(media_[0]->mic), o), "publish p");
  auto second = rt_.spawn(q.room->local_participant().publish_track(LocalTrack(media_[1]->mic), o), "publish q");
  (void)rt_.block_on(first.join());
  (void)rt_.block_on(second.join());
  EXPECT_TRUE(zorv_test::eventually([&] { return sounding("p") && sounding("q"); }))
      << "p " << sounding("p") << ", q " << sounding("q");
}

}  // namespace
}  // namespace zorv_call::session::test

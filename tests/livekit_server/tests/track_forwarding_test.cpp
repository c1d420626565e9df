// A video track published by one participant reaches the others through the media server,
// with decoded frames flowing, whether they joined before or after it was published; one
// connection or two; simulcast layers and what subscribers want of them; permissions.
#include "forwarding_fixture.h"

namespace media_server_test {
namespace {

using namespace std::chrono_literals;

class TrackForwardingTest : public ForwardingFixture {};

TEST_F(TrackForwardingTest, PublishedVideoReachesThoseAlreadyThereAndLaterArrivals) {
  auto a = joined("alice");
  auto b = joined("bob");
  publish(*a);
  Watcher at_b;
  ASSERT_TRUE(at_b.attach(*b));
  EXPECT_TRUE(at_b.frames_flow()) << at_b.counter.frames;
  auto alice = server_.participant("r", "alice");
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->tracks.size(), 1u);
  ASSERT_EQ(at_b.stream_ids.size(), 1u);
  EXPECT_EQ(at_b.stream_ids[0], alice->sid + "|" + alice->tracks[0].sid);

  auto c = joined("carol");
  Watcher at_c;
  ASSERT_TRUE(at_c.attach(*c));
  EXPECT_TRUE(at_c.frames_flow()) << at_c.counter.frames;
}

// One connection each: the server fills the receive-only sections the participant offers and
// names in its answer which section carries which track.
TEST_F(TrackForwardingTest, SingleConnectionParticipantsReceivePublishedVideo) {
  auto a = joined("alice", true);
  auto b = joined("bob", true);
  publish(*a);
  Watcher at_b;
  ASSERT_TRUE(at_b.attach(*b));
  EXPECT_TRUE(at_b.frames_flow()) << at_b.counter.frames;
  const std::string track_sid = track_sid_of("alice");
  ASSERT_FALSE(track_sid.empty());
  ASSERT_EQ(at_b.stream_ids.size(), 1u);
  EXPECT_EQ(at_b.stream_ids[0], server_.participant("r", "alice")->sid + "|" + track_sid);
  auto named = b->wait_message<lp::SignalResponse::Answer>([&](const lp::SignalResponse::Answer& answer) {
    for (auto& [mid, id] : answer.value.mid_to_track_id)
      if (id == track_sid) return true;
    return false;
  });
  EXPECT_TRUE(named) << "the answer names the section of the forwarded track";

  // A later arrival whose first offer already has free sections.
  auto c = joined("carol", true);
  Watcher at_c;
  ASSERT_TRUE(at_c.attach(*c));
  EXPECT_TRUE(at_c.frames_flow()) << at_c.counter.frames;
}

TEST_F(TrackForwardingTest, MuteSizeAndUnpublishReachTheOthers) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto transceiver = publish(*a);
  ASSERT_TRUE(transceiver);
  Watcher at_b;
  ASSERT_TRUE(at_b.attach(*b));
  const std::string track_sid = track_sid_of("alice");
  ASSERT_FALSE(track_sid.empty());
  auto alice_track = [&](auto pred) {
    return b->wait_message<lp::SignalResponse::Update>([&](const lp::SignalResponse::Update& u) {
      for (auto& p : u.value.participants)
        if (p.identity == "alice") return pred(p);
      return false;
    });
  };

  lp::SignalRequest request;
  request.message = lp::SignalRequest::Mute{lp::MuteTrackRequest{track_sid, true}};
  a->send(request);
  EXPECT_TRUE(alice_track([](const lp::ParticipantInfo& p) { return p.tracks.size() == 1 && p.tracks[0].muted; }));

  request.message = lp::SignalRequest::UpdateVideoTrack{lp::UpdateLocalVideoTrack{track_sid, 320, 180}};
  a->send(request);
  EXPECT_TRUE(alice_track([](const lp::ParticipantInfo& p) {
    return p.tracks.size() == 1 && p.tracks[0].width == 320 && p.tracks[0].height == 180;
  }));

  ASSERT_TRUE(a->publisher.pc->remove_track(transceiver->sender()));
  ASSERT_TRUE(a->renegotiate());
  auto unpublished = a->wait_message<lp::SignalResponse::TrackUnpublished>();
  ASSERT_TRUE(unpublished);
  EXPECT_EQ(unpublished->value.track_sid, track_sid);
  EXPECT_TRUE(alice_track([](const lp::ParticipantInfo& p) { return p.tracks.empty(); }));
  EXPECT_TRUE(server_.participant("r", "alice")->tracks.empty());
}

// The publisher's three layers are all taken; a subscriber that wants less makes the server
// tell the publisher which layers nobody receives, and pausing a track gives its stream state.
TEST_F(TrackForwardingTest, SimulcastLayersAreTakenAndSubscribersWishesReachThePublisher) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto transceiver = publish(*a, true);
  ASSERT_TRUE(transceiver);
  Watcher at_b;
  ASSERT_TRUE(at_b.attach(*b));
  EXPECT_TRUE(at_b.frames_flow()) << at_b.counter.frames;
  auto answer = a->wait_message<lp::SignalResponse::Answer>(
      [](const lp::SignalResponse::Answer& m) { return m.value.sdp.find("a=simulcast:recv q;h;f") != std::string::npos; });
  EXPECT_TRUE(answer);
  auto sender = transceiver->sender();
  EXPECT_EQ(sender->get_parameters().encodings.size(), 3u) << "every layer stays";
  const std::string track_sid = track_sid_of("alice");
  ASSERT_FALSE(track_sid.empty());

  lp::SignalRequest request;
  lp::UpdateTrackSettings settings;
  settings.track_sids = {track_sid};
  settings.quality = lp::VideoQuality::Low;
  request.message = lp::SignalRequest::TrackSetting{settings};
  b->send(request);
  using Q = lp::SubscribedQuality;
  const std::vector<Q> low_only = {{lp::VideoQuality::Low, true}, {lp::VideoQuality::Medium, false}, {lp::VideoQuality::High, false}};
  auto update = a->wait_message<lp::SignalResponse::SubscribedQualityUpdate>();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->value.track_sid, track_sid);
  EXPECT_EQ(update->value.subscribed_qualities, low_only);
  // The publisher does what its dynacast would: only the low layer stays on.
  auto parameters = sender->get_parameters();
  for (auto& e : parameters.encodings) e.active = e.rid == "q";
  ASSERT_TRUE(sender->set_parameters(parameters));
  for (int i = 0; i < 1000 && at_b.counter.width != int(kWidth / 4); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(at_b.counter.width, int(kWidth / 4)) << "bob gets the layer he asked for";

  // A size means the smallest layer at least that large.
  settings.quality = lp::VideoQuality::Low;
  settings.width = kWidth / 2;
  settings.height = kHeight / 2;
  request.message = lp::SignalRequest::TrackSetting{settings};
  b->send(request);
  const std::vector<Q> up_to_medium = {{lp::VideoQuality::Low, true}, {lp::VideoQuality::Medium, true}, {lp::VideoQuality::High, false}};
  EXPECT_TRUE(a->wait_message<lp::SignalResponse::SubscribedQualityUpdate>(
      [&](const lp::SignalResponse::SubscribedQualityUpdate& u) { return u.value.subscribed_qualities == up_to_medium; }));

  settings.disabled = true;
  request.message = lp::SignalRequest::TrackSetting{settings};
  b->send(request);
  auto paused = b->wait_message<lp::SignalResponse::StreamStateUpdate>();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->value.stream_states[0],
            (lp::StreamStateInfo{server_.participant("r", "alice")->sid, track_sid, lp::StreamState::Paused}));
  const std::vector<Q> none = {{lp::VideoQuality::Low, false}, {lp::VideoQuality::Medium, false}, {lp::VideoQuality::High, false}};
  EXPECT_TRUE(a->wait_message<lp::SignalResponse::SubscribedQualityUpdate>(
      [&](const lp::SignalResponse::SubscribedQualityUpdate& u) { return u.value.subscribed_qualities == none; }));

  // A newcomer wants everything until it says otherwise.
  auto c = joined("carol");
  const std::vector<Q> all = {{lp::VideoQuality::Low, true}, {lp::VideoQuality::Medium, true}, {lp::VideoQuality::High, true}};
  EXPECT_TRUE(a->wait_message<lp::SignalResponse::SubscribedQualityUpdate>(
      [&](const lp::SignalResponse::SubscribedQualityUpdate& u) { return u.value.subscribed_qualities == all; }));
}

// A publisher that allows its track to one subscriber only: the other hears it is not allowed
// and the track stops reaching it; allowed again, it comes back.
TEST_F(TrackForwardingTest, SubscriptionPermissionsReachSubscribersAndGateTheMedia) {
  auto a = joined("alice");
  auto b = joined("bob");
  auto c = joined("carol");
  publish(*a);
  const std::string track_sid = track_sid_of("alice");
  ASSERT_FALSE(track_sid.empty());
  Watcher at_c;
  ASSERT_TRUE(at_c.attach(*c));
  const std::string alice = server_.participant("r", "alice")->sid;
  lp::SubscriptionPermission permission;
  permission.all_participants = false;
  lp::TrackPermission only_bob;
  only_bob.participant_identity = "bob";
  only_bob.all_tracks = true;
  permission.track_permissions = {only_bob};
  lp::SignalRequest request;
  request.message = lp::SignalRequest::SubscriptionPermission{permission};
  a->send(request);
  using U = lp::SignalResponse::SubscriptionPermissionUpdate;
  auto refused = c->wait_message<U>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, (lp::SubscriptionPermissionUpdate{alice, track_sid, false}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b->count<U>(), 0u) << "bob was allowed all along";
  auto& events = *c->subscriber->events;
  EXPECT_TRUE(events.rec.wait([&] { return events.tracks.size() == 1; }));
  // The server takes the track off carol's connection: her transceiver stops receiving.
  auto transceiver = events.rec.read([&] { return events.tracks.front(); });
  bool stopped = false;
  for (int i = 0; i < 400 && !stopped; ++i) {
    auto direction = transceiver->current_direction();
    stopped = direction && *direction == 3;  // inactive
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stopped);

  permission.all_participants = true;
  request.message = lp::SignalRequest::SubscriptionPermission{permission};
  a->send(request);
  EXPECT_TRUE(c->wait_message<U>([](const U& u) { return u.value.allowed; }));
  EXPECT_TRUE(events.rec.wait([&] { return events.tracks.size() == 2; })) << "the track comes back";
}

// A publisher hears that its track reached someone only once that subscriber has taken the
// offer that carries it: before, nothing of the track gets to the subscriber yet.
TEST_F(TrackForwardingTest, TheFirstSubscriberIsToldOnceItHasAnsweredForTheTrack) {
  auto a = joined("alice");
  auto b = joined("bob");
  b->hold_answers();
  const size_t offers = b->count<lp::SignalResponse::Offer>();
  Tone tone;
  ASSERT_TRUE(publish_audio(*a, tone.source));
  ASSERT_TRUE(a->renegotiate());
  ASSERT_TRUE(b->wait_message<lp::SignalResponse::Offer>([&](const auto&) {
    return b->count<lp::SignalResponse::Offer>() > offers;
  })) << "bob is offered alice's track";
  // Whatever the server sent alice before it answers this request has reached her by then.
  lp::SignalRequest probe;
  probe.message = lp::SignalRequest::UpdateMetadata{lp::UpdateParticipantMetadata{"probe", {}, {}, 1}};
  a->send(probe);
  ASSERT_TRUE(a->wait_message<lp::SignalResponse::Update>([](const lp::SignalResponse::Update& u) {
    for (auto& p : u.value.participants)
      if (p.identity == "alice" && p.metadata == "probe") return true;
    return false;
  }));
  EXPECT_EQ(a->count<lp::SignalResponse::TrackSubscribed>(), 0u) << "bob has not answered yet";

  b->release_answers();
  auto subscribed = a->wait_message<lp::SignalResponse::TrackSubscribed>();
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->value.track_sid, track_sid_of("alice"));
}

}  // namespace
}  // namespace media_server_test

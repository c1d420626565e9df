// A room through resumes and restarts of its connection, the server's mute requests and
// dynacast: its state and participants stay true, every local track goes out again after a
// restart, and the engine's reconnection steps are acknowledged.
#include "livekit_ffi/video_track_source.h"
#include "room/participant/engine_requests.h"
#include "room_fixture.h"

namespace livekit::room::test {
namespace {

using E = rtc_engine::EngineEvent;

class RoomReconnect : public RoomFixture {};

TEST_F(RoomReconnect, RestartPublishesEveryLocalTrackAgain) {
  auto alice = join("alice");
  auto bob = join("bob");
  ASSERT_TRUE(wait_for<RoomEvent::ParticipantConnected>(alice.events));
  auto mic = publish_microphone(*alice.room);
  auto other = publish_microphone(*alice.room, "system sound", track::TrackSource::ScreenShareAudio);
  ASSERT_TRUE(mic && other);
  const std::set<std::string> before{mic->sid().value, other->sid().value};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(wait_for<RoomEvent::TrackSubscribed>(bob.events));

  server_.refuse_resumes(true);
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  std::vector<RoomEvent> seen;
  ASSERT_TRUE(wait_for<RoomEvent::Reconnected>(alice.events, &seen));
  EXPECT_EQ(count<RoomEvent::Reconnecting>(seen), 1u);
  EXPECT_EQ(count<RoomEvent::RoomFailed>(seen), 0u);
  std::set<std::string> previous, now;
  for (const auto& e : seen)
    if (auto* r = std::get_if<RoomEvent::LocalTrackRepublished>(&e.event)) {
      previous.insert(r->previous_sid.value);
      now.insert(r->publication.sid().value);
      EXPECT_TRUE(r->track.rtc_track());
      EXPECT_EQ(r->participant.identity().value, "alice");
    }
  EXPECT_EQ(previous, before);
  EXPECT_EQ(now.size(), 2u);
  // Connected again only after the republishing: the state change comes right before.
  ASSERT_GE(seen.size(), 2u);
  auto* state = std::get_if<RoomEvent::ConnectionStateChanged>(&seen[seen.size() - 2].event);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, ConnectionState::Connected);
  EXPECT_EQ(alice.room->local_participant().track_publications().size(), 2u);

  // The others receive the tracks of the new session.
  std::set<std::string> subscribed;
  EXPECT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    if (auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event))
      if (now.contains(s->publication.sid().value)) subscribed.insert(s->publication.sid().value);
    return subscribed == now;
  }));
  close(*alice.room);
  close(*bob.room);
}

// Whether `work` ends within `limit`; it is left running when it does not.
template <class T>
bool ends_within(zorv_rt::Runtime& rt, asio::awaitable<T> work, zorv_rt::Duration limit) {
  return rt.block_on([](asio::awaitable<T> w, zorv_rt::Duration l) -> asio::awaitable<bool> {
    auto running = zorv_rt::spawn(std::move(w), "work under a limit");
    auto timer = zorv_rt::sleep_branch(l);
    auto first = co_await zorv_rt::select(running, timer);
    co_return first.index() == 0;  // a handle dropped unfinished lets its task run on
  }(std::move(work), limit));
}

// While the server refuses every resume and restart, the reconnection goes on for minutes;
// requests to the server and leaving the room must not wait for it.
TEST_F(RoomReconnect, LeavingDuringAReconnectionThatCannotSucceedDoesNotWaitForIt) {
  auto alice = join("alice");
  auto mic = publish_microphone(*alice.room);
  ASSERT_TRUE(mic);
  server_.refuse_resumes(true);
  server_.signaling().set_upgrade("/rtc", livekit_test::Upgrade::refuse(503, "down"));
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  ASSERT_TRUE(wait_for<RoomEvent::Reconnecting>(alice.events));
  ASSERT_TRUE(alice.room->engine()->reconnecting());

  // A subscription change is handed to the signal client, which keeps it for the reconnection.
  lp::SignalRequest request;
  request.message = lp::SignalRequest::Subscription{lp::UpdateSubscription{}};
  EXPECT_TRUE(ends_within(rt_, participant::send_signal_request(alice.room->engine(), request), 2s));

  // The close unpublishes the microphone and ends the engine's reconnection.
  auto room = alice.room;
  EXPECT_TRUE(ends_within(rt_, room->close(), 5s));
  EXPECT_TRUE(room->local_participant().track_publications().empty());
  EXPECT_FALSE(mic->track());
  EXPECT_EQ(room->connection_state(), ConnectionState::Disconnected);
}

// A restart attempt ends the old session before it joins anew. A track taken off meanwhile is
// sent by nobody any more: it comes off at once, although the old connection refuses the removal.
TEST_F(RoomReconnect, UnpublishingOnceARestartEndedTheOldSessionTakesTheTrackOff) {
  auto alice = join("alice");
  auto mic = publish_microphone(*alice.room);
  ASSERT_TRUE(mic);
  auto old = alice.room->engine()->current_session();
  ASSERT_TRUE(old);
  server_.refuse_resumes(true);
  server_.signaling().set_upgrade("/rtc", livekit_test::Upgrade::refuse(503, "down"));
  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  ASSERT_TRUE(eventually([&] { return old->closed(); }));

  const bool stop_track = false;
  auto removed = rt_.block_on(alice.room->local_participant().unpublish_track(mic->sid(), stop_track));
  EXPECT_TRUE(removed) << removed.error().to_string();
  EXPECT_TRUE(alice.room->local_participant().track_publications().empty());
  auto room = alice.room;
  EXPECT_TRUE(ends_within(rt_, room->close(), 5s));
}

TEST_F(RoomReconnect, ResumeKeepsTheRoomItsTracksAndTellsTheServerItsState) {
  auto alice = join("alice");
  auto bob = join("bob");
  std::optional<LocalTrackPublication> mic;
  ASSERT_NO_FATAL_FAILURE(microphone_reaches_bob(alice, bob, mic));

  ASSERT_TRUE(server_.drop_signal("r", "alice"));
  std::vector<RoomEvent> seen;
  ASSERT_TRUE(wait_for<RoomEvent::Reconnected>(alice.events, &seen));
  EXPECT_EQ(count<RoomEvent::Reconnecting>(seen), 1u);
  EXPECT_EQ(count<RoomEvent::ParticipantDisconnected>(seen), 0u);
  EXPECT_EQ(count<RoomEvent::LocalTrackRepublished>(seen), 0u);
  EXPECT_EQ(count<RoomEvent::RoomFailed>(seen), 0u);
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Connected);
  EXPECT_TRUE(alice.room->participant_by_identity("bob"));
  EXPECT_EQ(alice.room->local_participant().get_track_publication(mic->sid())->sid(), mic->sid());

  // What the server was told: the descriptions, the published track, the channels.
  std::optional<lp::SyncState> sync;
  ASSERT_TRUE(eventually([&] { return (sync = server_.last_sync_state("r", "alice")).has_value(); }));
  ASSERT_TRUE(sync->offer);
  EXPECT_FALSE(sync->offer->sdp.empty());
  ASSERT_EQ(sync->publish_tracks.size(), 1u);
  EXPECT_EQ(sync->publish_tracks[0].track->sid, mic->sid().value);
  EXPECT_FALSE(sync->publish_tracks[0].cid.empty());
  ASSERT_TRUE(sync->subscription);
  EXPECT_FALSE(sync->subscription->subscribe);  // auto-subscribe: the list names unwanted tracks
  EXPECT_TRUE(sync->subscription->track_sids.empty());
  std::set<std::string> labels;
  for (const auto& c : sync->data_channels) labels.insert(c.label);
  EXPECT_TRUE(labels.contains("_reliable"));
  EXPECT_TRUE(eventually([&] { return alice.room->running_work() == 0; }));
  close(*alice.room);
  close(*bob.room);
}

TEST_F(RoomReconnect, StageEventsAreAcknowledgedAndAnnouncedOnce) {
  auto alice = join("alice");
  auto ack = [] { return zorv_rt::oneshot::channel<std::monostate>(); };
  auto [tx1, rx1] = ack();
  auto [tx2, rx2] = ack();
  auto [tx3, rx3] = ack();
  inject(*alice.room, E{E::Resuming{std::move(tx1)}});
  inject(*alice.room, E{E::Resuming{std::move(tx2)}});
  inject(*alice.room, E{E::Resumed{std::move(tx3)}});
  for (auto* rx : {&rx1, &rx2, &rx3}) EXPECT_TRUE(rt_.block_on(rx->recv()));
  std::vector<RoomEvent> seen;
  ASSERT_TRUE(wait_for<RoomEvent::Reconnected>(alice.events, &seen));
  EXPECT_EQ(count<RoomEvent::Reconnecting>(seen), 1u);

  // The state synchronisation acknowledges once it has handed the request on.
  auto [tx4, rx4] = ack();
  inject(*alice.room, E{E::SignalResumed{{}, std::move(tx4)}});
  EXPECT_TRUE(rt_.block_on(rx4.recv()));

  // A room that was closed stays closed: late stage events change nothing but are acknowledged.
  close(*alice.room);
  auto [tx5, rx5] = ack();
  inject(*alice.room, E{E::Resumed{std::move(tx5)}});
  EXPECT_TRUE(rt_.block_on(rx5.recv()));
  EXPECT_EQ(alice.room->connection_state(), ConnectionState::Disconnected);
}

TEST_F(RoomReconnect, ServerMuteRequestMutesTheLocalTrackForEveryone) {
  auto alice = join("alice");
  auto bob = join("bob");
  std::optional<LocalTrackPublication> mic;
  ASSERT_NO_FATAL_FAILURE(microphone_reaches_bob(alice, bob, mic));
  const auto sid = mic->sid().value;

  // Requests naming no track of ours are dropped.
  for (const auto* bad : {"not-a-sid", "TR_unknown"}) inject(*alice.room, E{E::TrackMuted{bad, true}});
  inject(*alice.room, E{E::TrackMuted{sid, true}});
  EXPECT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* m = std::get_if<RoomEvent::TrackMuted>(&e.event);
    return m && m->participant.is_local() && m->publication.sid().value == sid;
  }));
  EXPECT_TRUE(mic->track()->is_muted());
  EXPECT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* m = std::get_if<RoomEvent::TrackMuted>(&e.event);
    return m && m->participant.identity().value == "alice" && m->publication.sid().value == sid;
  }));
  inject(*alice.room, E{E::TrackMuted{sid, false}});
  EXPECT_TRUE(wait_for<RoomEvent::TrackUnmuted>(bob.events));
  EXPECT_FALSE(mic->track()->is_muted());
  close(*alice.room);
  close(*bob.room);
}

TEST_F(RoomReconnect, DynacastRemembersTheQualitiesTheServerAskedFor) {
  auto alice = join("alice");
  auto source = livekit_ffi::new_video_track_source({1280, 720}, false);
  auto camera = track::LocalVideoTrack::create_video_track("camera", source, factory_);
  ASSERT_TRUE(camera);
  TrackPublishOptions o;
  o.source = track::TrackSource::Camera;
  o.video_codec = VideoCodec::H264;
  auto published = rt_.block_on(alice.room->local_participant().publish_track(track::LocalTrack(*camera), o));
  ASSERT_TRUE(published) << published.error().to_string();
  auto mic = publish_microphone(*alice.room);
  ASSERT_TRUE(mic);

  auto quality = [](lp::VideoQuality q, bool on) {
    lp::SubscribedQuality s;
    s.quality = q;
    s.enabled = on;
    return s;
  };
  auto update = [&](std::string sid, std::vector<lp::SubscribedCodec> codecs) {
    lp::SubscribedQualityUpdate u;
    u.track_sid = std::move(sid);
    u.subscribed_codecs = std::move(codecs);
    inject(*alice.room, E{E::SubscribedQualityUpdate{std::move(u)}});
  };
  const auto sid = published->sid().value;
  // Nothing is remembered before the first update; a refresh changes nothing.
  inject(*alice.room, E{E::RefreshPublishingLayers{}});
  EXPECT_FALSE(camera->subscribed_qualities());
  // The publication's own codec is chosen, whatever the case of its name.
  update(sid, {lp::SubscribedCodec{"VP8", {quality(lp::VideoQuality::High, true)}},
               lp::SubscribedCodec{"H264", {quality(lp::VideoQuality::Low, true), quality(lp::VideoQuality::High, false)}}});
  update(sid, {lp::SubscribedCodec{"h264", {quality(lp::VideoQuality::High, true)}}});
  // Updates for an audio track, an unknown track or no track sid at all change nothing.
  update(mic->sid().value, {lp::SubscribedCodec{"opus", {quality(lp::VideoQuality::High, false)}}});
  update("TR_unknown", {});
  update("nonsense", {});
  inject(*alice.room, E{E::RefreshPublishingLayers{}});
  auto remembered = camera->subscribed_qualities();
  ASSERT_TRUE(remembered);
  ASSERT_EQ(remembered->size(), 2u);
  EXPECT_EQ((*remembered)[0].quality, lp::VideoQuality::Low);
  EXPECT_TRUE((*remembered)[0].enabled);
  EXPECT_EQ((*remembered)[1].quality, lp::VideoQuality::High);
  EXPECT_TRUE((*remembered)[1].enabled);

  // With dynacast off the room leaves the layers alone.
  auto off = options();
  off.dynacast = false;
  auto bob = join_with("bob", off);
  auto bob_source = livekit_ffi::new_video_track_source({640, 360}, false);
  auto bob_camera = track::LocalVideoTrack::create_video_track("camera", bob_source, factory_);
  auto bob_published = rt_.block_on(bob.room->local_participant().publish_track(track::LocalTrack(*bob_camera), o));
  ASSERT_TRUE(bob_published);
  lp::SubscribedQualityUpdate u;
  u.track_sid = bob_published->sid().value;
  u.subscribed_qualities = {quality(lp::VideoQuality::Low, true)};
  inject(*bob.room, E{E::SubscribedQualityUpdate{u}});
  EXPECT_FALSE(bob_camera->subscribed_qualities());
  close(*alice.room);
  close(*bob.room);
}

// A room whose peer connections cannot come up (this factory leaves loopback out, and the
// namespace has nothing else): each attempt waits for them in vain, and the connect fails with
// the last attempt's error, leaving nothing behind at the server.
TEST_F(RoomReconnect, ConnectFailsWhenThePeerConnectionsNeverComeUp) {
  auto o = options();
  o.engine.session.factory = livekit_ffi::create_peer_connection_factory(false, false);
  o.engine.connection_wait = 500ms;
  o.connect_retries = 1;
  auto c = rt_.block_on(Room::connect(server_.url(), MediaServer::token("r", "alice"), std::move(o)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "engine: connection error: wait_pc_connection timed out");
  for (int i = 0; i < 500 && server_.participant("r", "alice"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(server_.participant("r", "alice"));
}

}  // namespace
}  // namespace livekit::room::test

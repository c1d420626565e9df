// Participants of a room as the application meets them: real participant, publication and
// track handles in the events, remote media attached to its publication, tracks that overtake
// their participant, speakers and connection quality.
#include "bridge_peer.h"
#include "room_fixture.h"
#include "rtc_engine/lk_runtime.h"

namespace livekit::room::test {
namespace {

using E = rtc_engine::EngineEvent;

// Checks what an application meets in a room: participants, publications, tracks, speakers and
// quality. Some tests go through the server with real joins and publishing; others build records
// by hand and pass them to the room with inject(), which returns once the room has handled the
// event. The results are then read from the event channel and from the room's lookups, which must
// agree. Waiting consumes events, so successive waits on one channel also fix their order. Tracks
// for injected events come from a separate peer, side_.
class RoomParticipants : public RoomFixture {
 public:
  // A real remote audio track with its transceiver, as the engine hands one over.
  std::pair<std::shared_ptr<livekit_ffi::MediaStreamTrack>, std::shared_ptr<livekit_ffi::RtpTransceiver>> remote_audio() {
    // Adding a transceiver is enough to get a receiver with a real track; no negotiation takes
    // place. On failure the pair is empty, and the tests that assert on it stop there.
    auto t = side_.pc->add_transceiver_for_media(livekit_ffi::MediaType::Audio, {});
    if (!t) {
      ADD_FAILURE() << t.error();
      return {};
    }
    return {(*t)->receiver()->track(), *t};
  }

  static lp::ParticipantInfo record(const std::string& sid, const std::string& identity,
                                    std::vector<lp::TrackInfo> tracks = {}) {
    lp::ParticipantInfo p;
    p.sid = sid;
    p.identity = identity;
    // Active by default, as for someone present. A test that needs a departure changes the state
    // afterwards.
    p.state = lp::ParticipantInfo::State::Active;
    p.tracks = std::move(tracks);
    return p;
  }
  // Only the announcement of a track. No media belongs to it until a MediaTrack event names the
  // same sid.
  static lp::TrackInfo audio_track(const std::string& sid) {
    lp::TrackInfo t;
    t.sid = sid;
    t.name = "microphone";
    t.type = lp::TrackType::Audio;
    t.source = lp::TrackSource::Microphone;
    return t;
  }

  // Uses the fixture's factory, the same one options() gives the rooms. As a member it outlives
  // the rooms, which are locals of the test bodies.
  bridge_test::Peer side_{factory_};
};

// Follows one microphone through its life: seen by its publisher, by two rooms already there and
// by one that joins later, then taken away as its publisher leaves.
TEST_F(RoomParticipants, ThreeRoomsFollowJoinsPublishedTracksAndLeaves) {
  auto alice = join("alice");
  auto bob = join("bob");
  auto carol = join("carol");
  // Carol joins last, so once both have heard of her all three are present before anything is
  // published.
  for (auto* c : {&alice, &bob})
    ASSERT_TRUE(wait_for(c->events, [](const RoomEvent& e) {
      auto* j = std::get_if<RoomEvent::ParticipantConnected>(&e.event);
      return j && j->participant.identity().value == "carol";
    }));

  auto mic = publish_microphone(*alice.room);
  ASSERT_TRUE(mic);
  // A copy of the sid, because it is still compared after the publication has gone.
  const auto sid = mic->sid();
  std::vector<RoomEvent> local;
  EXPECT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* p = std::get_if<RoomEvent::LocalTrackPublished>(&e.event);
    return p && p->publication.sid() == sid && p->participant.identity().value == "alice";
  }));
  // Every other room sees the publication, then receives its media on it.
  for (auto* c : {&bob, &carol}) {
    // This wait would swallow a TrackSubscribed that came too early, and the next wait would then
    // fail. So the two waits together require the publication before its media.
    EXPECT_TRUE(wait_for(c->events, [&](const RoomEvent& e) {
      auto* p = std::get_if<RoomEvent::TrackPublished>(&e.event);
      return p && p->publication.sid() == sid && p->participant.identity().value == "alice";
    }));
    EXPECT_TRUE(wait_for(c->events, [&](const RoomEvent& e) {
      auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
      return s && s->publication.sid() == sid && s->track.sid() == sid && s->participant.identity().value == "alice";
    }));
    auto alice_there = c->room->participant_by_identity("alice");
    ASSERT_TRUE(alice_there);
    auto pub = alice_there->get_track_publication(sid);
    ASSERT_TRUE(pub);
    // The media must also hang on the publication found through the room, not only on the one
    // carried by the event.
    EXPECT_TRUE(pub->track());
    EXPECT_EQ(c->room->participant_by_sid(alice_there->sid().value)->identity().value, "alice");
  }

  // A participant joining now finds alice and her track in its first event.
  auto dave = join("dave");
  auto first = rt_.block_on(dave.events.recv());
  ASSERT_TRUE(first);
  auto* connected = std::get_if<RoomEvent::Connected>(&first->event);
  ASSERT_TRUE(connected);
  // Alice, bob and carol; dave himself is not counted. The loop below expects one publication for
  // alice and none for the other two.
  EXPECT_EQ(connected->participants_with_tracks.size(), 3u);
  for (const auto& [p, publications] : connected->participants_with_tracks)
    EXPECT_EQ(publications.size(), p.identity().value == "alice" ? 1u : 0u) << p.identity().value;
  close(*dave.room);

  close(*carol.room);
  for (auto* c : {&alice, &bob})
    EXPECT_TRUE(wait_for(c->events, [](const RoomEvent& e) {
      auto* d = std::get_if<RoomEvent::ParticipantDisconnected>(&e.event);
      return d && d->participant.identity().value == "carol";
    }));
  EXPECT_FALSE(bob.room->participant_by_identity("carol"));
  // Dave and carol have left by now, so alice is the only one bob still sees.
  EXPECT_EQ(bob.room->remote_participants().size(), 1u);

  // A participant leaving takes its track away, then its publication, then itself.
  close(*alice.room);
  // Collects what bob receives up to and including alice's departure, which is therefore the last
  // element.
  std::vector<RoomEvent> seen;
  ASSERT_TRUE(wait_for(bob.events, [](const RoomEvent& e) {
    auto* d = std::get_if<RoomEvent::ParticipantDisconnected>(&e.event);
    return d && d->participant.identity().value == "alice";
  }, &seen));
  // Gives the index of the first match, or seen.size() when there is none.
  auto at = [&](auto pred) { return std::find_if(seen.begin(), seen.end(), pred) - seen.begin(); };
  auto unsubscribed = at([&](const RoomEvent& e) {
    auto* u = std::get_if<RoomEvent::TrackUnsubscribed>(&e.event);
    return u && u->publication.sid() == sid;
  });
  auto unpublished = at([&](const RoomEvent& e) {
    auto* u = std::get_if<RoomEvent::TrackUnpublished>(&e.event);
    return u && u->publication.sid() == sid;
  });
  // With n events collected, the departure sits at n - 1 and an event not found counts as n. So
  // these two comparisons fail for an absent event as well as for a wrong order.
  EXPECT_LT(unsubscribed, unpublished);
  EXPECT_LT(unpublished, static_cast<long>(seen.size()) - 1);
  EXPECT_TRUE(bob.room->remote_participants().empty());
  close(*bob.room);
}

// A track unpublished while its participant stays goes away at every other room: its media
// first, then its publication.
TEST_F(RoomParticipants, AnUnpublishedTrackLeavesTheOtherRooms) {
  auto alice = join("alice");
  auto bob = join("bob");
  auto mic = publish_microphone(*alice.room);
  ASSERT_TRUE(mic);
  const auto sid = mic->sid();
  ASSERT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
    return s && s->publication.sid() == sid;
  }));
  auto gone = rt_.block_on(alice.room->local_participant().unpublish_track(sid));
  ASSERT_TRUE(gone) << gone.error().to_string();
  std::vector<RoomEvent> seen;
  ASSERT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* u = std::get_if<RoomEvent::TrackUnpublished>(&e.event);
    return u && u->publication.sid() == sid && u->participant.identity().value == "alice";
  }, &seen));
  // Being in seen is enough to prove the order, since the wait stopped at TrackUnpublished and
  // what was collected came before it.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const RoomEvent& e) {
    auto* u = std::get_if<RoomEvent::TrackUnsubscribed>(&e.event);
    return u && u->publication.sid() == sid;
  }));
  auto alice_there = bob.room->participant_by_identity("alice");
  ASSERT_TRUE(alice_there);
  // Alice is still there, but her entry no longer holds the publication.
  EXPECT_FALSE(alice_there->get_track_publication(sid));
  close(*alice.room);
  close(*bob.room);
}

// Repeats the basic publish and subscribe with single_peer_connection switched on in both rooms.
// The received track must still find the publication with the same sid.
TEST_F(RoomParticipants, OneConnectionModeAttachesMediaToItsPublication) {
  auto single = options();
  single.engine.session.signal_options.single_peer_connection = true;
  auto alice = join_with("alice", single);
  auto bob = join_with("bob", single);
  ASSERT_TRUE(wait_for<RoomEvent::ParticipantConnected>(alice.events));
  auto mic = publish_microphone(*alice.room);
  ASSERT_TRUE(mic);
  EXPECT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
    return s && s->publication.sid() == mic->sid() && s->participant.identity().value == "alice";
  }));
  close(*alice.room);
  close(*bob.room);
}

// As the program joins: no factory of its own, so the rooms share the process's runtime, and an
// encrypted room gives its published and received tracks their cryptors from that runtime.
TEST_F(RoomParticipants, EncryptedRoomsWithoutAFactoryOfTheirOwnShareTheRuntime) {
  // The microphone below is built from this runtime's factory, because the rooms here use it too.
  // publish_microphone() would not do, as it takes the fixture's factory_.
  auto runtime = rtc_engine::LkRuntime::instance();
  // Unlike options(), this leaves the session's factory unset. Each call makes a new key provider
  // from the same bytes, so the two rooms share the key but not the object.
  auto own = [&] {
    RoomOptions o;
    o.encryption = alice_key();
    return o;
  };
  auto alice = join_with("alice", own());
  auto bob = join_with("bob", own());
  ASSERT_TRUE(wait_for<RoomEvent::ParticipantConnected>(alice.events));
  auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto mic = track::LocalAudioTrack::create_audio_track("microphone", source, runtime->pc_factory());
  ASSERT_TRUE(mic);
  TrackPublishOptions o;
  o.source = track::TrackSource::Microphone;
  auto published = rt_.block_on(alice.room->local_participant().publish_track(track::LocalTrack(*mic), o));
  ASSERT_TRUE(published) << published.error().to_string();
  // A subscription at bob's end shows that the track got through the encrypted setup and was
  // attached. The sound itself is not examined.
  EXPECT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
    return s && s->publication.sid() == published->sid() && s->participant.identity().value == "alice";
  }));
  close(*alice.room);
  close(*bob.room);
}

// Alice is alone, so everything read here comes from her own room. The events are read only after
// closing, which also shows that they stay readable then.
TEST_F(RoomParticipants, ClosingUnpublishesTheLocalTracksAndEndsTheEventStream) {
  auto alice = join("alice");
  auto mic = publish_microphone(*alice.room);
  ASSERT_TRUE(mic);
  close(*alice.room);
  // recv() gives nothing once the channel has ended, so the loop below finishes only if closing
  // ended the stream. It has no time limit of its own.
  std::vector<RoomEvent> seen;
  while (auto e = rt_.block_on(alice.events.recv())) seen.push_back(std::move(*e));
  // Unpublished first, then the state and the reason, then the end of the channel.
  auto at = [&](auto pred) { return std::find_if(seen.begin(), seen.end(), pred) - seen.begin(); };
  auto unpublished = at([](const RoomEvent& e) { return is<RoomEvent::LocalTrackUnpublished>(e); });
  auto state = at([](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::ConnectionStateChanged>(&e.event);
    return s && s->state == ConnectionState::Disconnected;
  });
  auto disconnected = at([](const RoomEvent& e) { return is<RoomEvent::Disconnected>(e); });
  // Must stop the test on failure, because the index is used on seen below. Being in range here
  // also catches the other two when absent: each must be smaller than the next.
  ASSERT_LT(disconnected, static_cast<long>(seen.size()));
  EXPECT_LT(unpublished, state);
  EXPECT_LT(state, disconnected);
  EXPECT_EQ(std::get<RoomEvent::Disconnected>(seen[disconnected].event).reason,
            rtc_engine::DisconnectReason::ClientInitiated);
  // The local participant can still be asked after the close, and its publications are gone.
  EXPECT_TRUE(alice.room->local_participant().track_publications().empty());
}

// Media is injected before the participant it belongs to is known. If the announcement comes
// within early_track_wait, the track is attached; if it comes later, the publication appears
// without media.
TEST_F(RoomParticipants, TrackThatOvertakesItsParticipantIsKeptForAWhile) {
  auto o = options();
  // Short enough to run out within the test, yet long enough for the first case, where the
  // announcement follows the track at once.
  o.early_track_wait = 300ms;
  auto bob = join_with("bob", o);
  struct Case {
    std::string who;
    bool announce_in_time;
  };
  // Each case has its own identity and sids, so what is left of the first cannot meet the second.
  for (const auto& c : {Case{"late", true}, Case{"too_late", false}}) {
    const auto psid = "PA_" + c.who;
    const auto tsid = "TR_" + c.who;
    auto [track, transceiver] = remote_audio();
    ASSERT_TRUE(track && transceiver);
    // The stream id joins the participant's and the track's sid with a bar, as in
    // "PA_late|TR_late". It is all the room has to match the track with the later record.
    inject(*bob.room, E{E::MediaTrack{track, {psid + "|" + tsid}, transceiver}});
    // 600 ms is twice the 300 ms wait set above, so the track has been given up before the record
    // arrives.
    if (!c.announce_in_time) std::this_thread::sleep_for(600ms);  // the room gave the track up
    inject(*bob.room, E{E::ParticipantUpdate{{record(psid, c.who, {audio_track(tsid)})}}});
    std::vector<RoomEvent> seen;
    // TrackPublished comes in both cases: a publication depends on the record alone, not on media.
    ASSERT_TRUE(wait_for(bob.events, [&](const RoomEvent& e) {
      auto* p = std::get_if<RoomEvent::TrackPublished>(&e.event);
      return p && p->participant.identity().value == c.who;
    }, &seen)) << c.who;
    auto subscribed = [&](const RoomEvent& e) {
      auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
      return s && s->publication.sid().value == tsid;
    };
    if (c.announce_in_time) {
      // Searched only among the events after TrackPublished, so the late attachment keeps the
      // usual order too.
      EXPECT_TRUE(wait_for(bob.events, subscribed)) << c.who;
      EXPECT_TRUE(bob.room->participant_by_identity(c.who)->get_track_publication(TrackSid{tsid})->track());
    } else {
      // With no work left running, nothing can still attach the track. Without this wait, the
      // check below might pass merely because it came too early.
      EXPECT_TRUE(eventually([&] { return bob.room->running_work() == 0; }));
      EXPECT_FALSE(bob.room->participant_by_identity(c.who)->get_track_publication(TrackSid{tsid})->track());
    }
  }
  close(*bob.room);
}

TEST_F(RoomParticipants, MalformedTrackAnnouncementsAreDroppedAndTheRoomGoesOn) {
  auto o = options();
  // Kept short so that the wait for PA_nobody is soon over and running_work() can return to zero.
  o.early_track_wait = 200ms;  // one of them names a participant that never comes
  auto bob = join_with("bob", o);
  // Announces TR_x without media. Its publication is the one that a misread stream id could
  // wrongly fill.
  inject(*bob.room, E{E::ParticipantUpdate{{record("PA_x", "xavier", {audio_track("TR_x")})}}});
  // Stream ids the server would never send: none of them attaches anything or stops the room.
  for (const std::vector<std::string>& ids : std::vector<std::vector<std::string>>{
           {}, {"PA_xTR_x"}, {"PA_x|TR_x|more"}, {"xavier|TR_x"}, {"PA_x|TRX"}, {"PA_x|"}, {"PA_nobody|TR_x"}}) {
    // In order, the ids have: no entry, no bar, three parts, an identity in place of the sid, a
    // track sid without "TR_", an empty track sid, and a well-formed id for an unknown
    // participant.
    auto [track, transceiver] = remote_audio();
    inject(*bob.room, E{E::MediaTrack{track, ids, transceiver}});
  }
  // Here the id is good and matches the announced track; only the track and transceiver are null.
  inject(*bob.room, E{E::MediaTrack{nullptr, {"PA_x|TR_x"}, nullptr}});
  // A subscription report for a track this room never published, or no track sid at all.
  for (const auto* sid : {"TR_unknown", "not-a-sid", ""})
    inject(*bob.room, E{E::LocalTrackSubscribed{sid}});
  // Waits out the track held for PA_nobody, so the check that TR_x has no media is made when
  // nothing is pending.
  EXPECT_TRUE(eventually([&] { return bob.room->running_work() == 0; }));
  EXPECT_FALSE(bob.room->participant_by_identity("xavier")->get_track_publication(TrackSid{"TR_x"})->track());

  // The well-formed one still works afterwards.
  auto [track, transceiver] = remote_audio();
  // Names the same publication as before, which shows that the bad attempts neither used it up nor
  // blocked it.
  inject(*bob.room, E{E::MediaTrack{track, {"PA_x|TR_x"}, transceiver}});
  EXPECT_TRUE(wait_for(bob.events, [](const RoomEvent& e) { return is<RoomEvent::TrackSubscribed>(e); }));
  close(*bob.room);
}

// The server's reports carry only sids. The room has to turn each into a participant handle, its
// own local one included, and leave out sids it cannot place.
TEST_F(RoomParticipants, SpeakersAndConnectionQualityNameTheirParticipants) {
  auto alice = join("alice");
  auto bob = join("bob");
  ASSERT_TRUE(wait_for<RoomEvent::ParticipantConnected>(alice.events));
  // Both sids are taken from alice's room, because injected records match only the sids it already
  // holds.
  const auto bob_sid = alice.room->participant_by_identity("bob")->sid().value;
  const auto self_sid = alice.room->local_participant().sid().value;

  auto speaker = [](std::string sid, float level, bool active) {
    lp::SpeakerInfo s;
    s.sid = std::move(sid);
    s.level = level;
    s.active = active;
    return s;
  };
  inject(*alice.room, E{E::SpeakersChanged{
      {speaker(bob_sid, 0.7f, true), speaker("PA_ghost", 0.9f, true), speaker("bogus", 0.5f, true),
       speaker(self_sid, 0.2f, true)}}});
  // Filled inside the predicate, since wait_for() discards the event once it has been looked at.
  RoomEvent::ActiveSpeakersChanged speakers;
  ASSERT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::ActiveSpeakersChanged>(&e.event);
    if (s) speakers = *s;
    return s != nullptr && !s->speakers.empty();
  }));
  // Quietest first; unknown and malformed sids are left out.
  ASSERT_EQ(speakers.speakers.size(), 2u);
  // Alice at 0.2 comes before bob at 0.7. Of the four reported, "PA_ghost" at 0.9 and "bogus" at
  // 0.5 belong to nobody in the room.
  EXPECT_TRUE(speakers.speakers[0].is_local());
  EXPECT_EQ(speakers.speakers[1].identity().value, "bob");
  EXPECT_FLOAT_EQ(speakers.speakers[1].record().audio_level, 0.7f);
  EXPECT_EQ(alice.room->active_speakers().size(), 2u);

  // Bob stops; alice, not named again, goes on.
  inject(*alice.room, E{E::SpeakersChanged{{speaker(bob_sid, 0.1f, false)}}});
  // The update named only bob, so finding alice alone in the list shows that it is a change
  // applied to the earlier list, not a replacement for it.
  ASSERT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<RoomEvent::ActiveSpeakersChanged>(&e.event);
    return s && s->speakers.size() == 1 && s->speakers[0].is_local();
  }));
  // The speaking flag in bob's own record must be cleared along with his place in the list.
  EXPECT_FALSE(Participant(*alice.room->participant_by_identity("bob")).record().speaking);

  auto quality = [](std::string sid, lp::ConnectionQuality q) {
    lp::ConnectionQualityInfo i;
    i.participant_sid = std::move(sid);
    i.quality = q;
    return i;
  };
  inject(*alice.room, E{E::ConnectionQuality{
      {quality(bob_sid, lp::ConnectionQuality::Excellent), quality("PA_ghost", lp::ConnectionQuality::Good),
       quality(self_sid, static_cast<lp::ConnectionQuality>(7))}}});
  // Gathers across events: each report arrives as an event of its own, and the wait ends at the
  // second. Of the three entries injected, "PA_ghost" yields none, and the other two keep their
  // order.
  std::vector<RoomEvent::ConnectionQualityChanged> changes;
  ASSERT_TRUE(wait_for(alice.events, [&](const RoomEvent& e) {
    if (auto* q = std::get_if<RoomEvent::ConnectionQualityChanged>(&e.event)) changes.push_back(*q);
    return changes.size() == 2;
  }));
  EXPECT_EQ(changes[0].participant.identity().value, "bob");
  EXPECT_EQ(changes[0].quality, ConnectionQuality::Excellent);
  EXPECT_TRUE(changes[1].participant.is_local());
  EXPECT_EQ(changes[1].quality, ConnectionQuality::Poor);  // an unknown quality reads as poor

  // The server's list of who is still there: bob is not on it.
  inject(*alice.room, E{E::ParticipantReconcile{{"carol"}}});
  // The list holds only carol, who is not in this room. Bob is dropped for not being on it, and
  // carol is not added, so the room ends up empty.
  EXPECT_TRUE(wait_for(alice.events, [](const RoomEvent& e) {
    auto* d = std::get_if<RoomEvent::ParticipantDisconnected>(&e.event);
    return d && d->participant.identity().value == "bob";
  }));
  EXPECT_TRUE(alice.room->remote_participants().empty());
  close(*alice.room);
  close(*bob.room);
}

// Each speaker update names only those whose state changed: the room's list is everyone
// speaking once it is applied, quietest first, and one who leaves drops out of it.
TEST_F(RoomParticipants, SpeakerUpdatesChangeTheListOfWhoSpeaks) {
  auto alice = join("alice");
  auto bob = join("bob");
  auto carol = join("carol");
  // Polls the room instead of waiting for events, so the arrivals stay in the channel.
  // first_event() skips over them later.
  ASSERT_TRUE(eventually([&] { return alice.room->remote_participants().size() == 2; }));
  // The sids are gathered before the steps start, because the last step still needs carol's after
  // she has left and can no longer be looked up.
  std::map<std::string, std::string> sid_of{{"alice", alice.room->local_participant().sid().value}};
  for (const auto& who : {"bob", "carol"}) sid_of[who] = alice.room->participant_by_identity(who)->sid().value;

  struct Entry {
    const char* who;
    float level;
    bool active;
  };
  struct Step {
    const char* name;
    std::vector<Entry> update;
    // When set, the step closes carol's room and ignores update; when null, the update is
    // injected.
    const char* leaves;  // instead of an update
    std::vector<std::string> speaking;
  };
  // The steps depend on their order. After the fifth, alice has 0.6, bob 0.8 and carol 0.9. The
  // sixth puts carol and bob both at 0.8, and carol comes first because the update names her
  // first.
  const Step steps[] = {
      {"bob starts", {{"bob", 0.5f, true}}, nullptr, {"bob"}},
      {"carol starts while bob goes on", {{"carol", 0.3f, true}}, nullptr, {"carol", "bob"}},
      {"alice herself starts", {{"alice", 0.6f, true}}, nullptr, {"carol", "bob", "alice"}},
      {"bob stops, the others stay", {{"bob", 0.1f, false}}, nullptr, {"carol", "alice"}},
      {"bob comes back, carol grows louder", {{"bob", 0.8f, true}, {"carol", 0.9f, true}}, nullptr,
       {"alice", "bob", "carol"}},
      {"equal levels keep the update's order", {{"carol", 0.8f, true}, {"bob", 0.8f, true}}, nullptr,
       {"alice", "carol", "bob"}},
      {"an empty update changes nobody", {}, nullptr, {"alice", "carol", "bob"}},
      {"carol leaves", {}, "carol", {"alice", "bob"}},
      {"a stop for one who left is passed over", {{"carol", 0.0f, false}}, nullptr, {"alice", "bob"}},
  };
  auto names = [](const std::vector<Participant>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.identity().value);
    return out;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.leaves) {
      // This departure travels through the server instead of being injected, so the new list
      // arrives a little later and first_event() waits for it. Carol's room is therefore not
      // closed again at the end.
      close(*carol.room);
    } else {
      std::vector<lp::SpeakerInfo> update;
      for (const auto& e : step.update) update.push_back(lp::SpeakerInfo{sid_of.at(e.who), e.level, e.active});
      inject(*alice.room, E{E::SpeakersChanged{std::move(update)}});
    }
    // Takes the next announcement, so every step has to produce one, even the empty update and the
    // stop for someone who has left.
    auto announced = first_event(alice.events, [](const RoomEvent& e) { return is<RoomEvent::ActiveSpeakersChanged>(e); });
    ASSERT_TRUE(announced);
    EXPECT_EQ(names(std::get<RoomEvent::ActiveSpeakersChanged>(announced->event).speakers), step.speaking);
    // The list in the event and the one the room gives on request must be the same.
    EXPECT_EQ(names(alice.room->active_speakers()), step.speaking);
  }
  EXPECT_TRUE(Participant(*alice.room->participant_by_identity("bob")).record().speaking);
  close(*alice.room);
  close(*bob.room);
}

// Records name participants by sid: the room finds each by its sid, follows an identity that
// comes back under a new sid, and forgets the sids of those that left.
TEST_F(RoomParticipants, ParticipantsAreFoundBySidThroughArrivalsReturnsAndDepartures) {
  auto alice = join("alice");
  std::vector<lp::ParticipantInfo> many;
  for (int i = 0; i < 1'000; ++i) many.push_back(record("PA_many" + std::to_string(i), "guest" + std::to_string(i)));
  inject(*alice.room, E{E::ParticipantUpdate{many}});
  // First, middle and last of the batch. inject() has already returned, so no waiting is needed
  // before the lookups.
  for (int i : {0, 499, 999}) {
    auto found = alice.room->participant_by_sid("PA_many" + std::to_string(i));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->identity().value, "guest" + std::to_string(i));
  }
  // guest0 returns under a new sid; guest1 leaves.
  auto gone = record("PA_many1", "guest1");
  // record() sets Active; this turns the same record into a departure.
  gone.state = lp::ParticipantInfo::State::Disconnected;
  // The return and the departure share one update, so handling the first must not disturb the
  // second.
  inject(*alice.room, E{E::ParticipantUpdate{{record("PA_back0", "guest0"), gone}}});
  // The old sid must stop leading to guest0, while the new one finds him under the same identity.
  EXPECT_FALSE(alice.room->participant_by_sid("PA_many0"));
  ASSERT_TRUE(alice.room->participant_by_sid("PA_back0"));
  EXPECT_EQ(alice.room->participant_by_sid("PA_back0")->identity().value, "guest0");
  EXPECT_FALSE(alice.room->participant_by_sid("PA_many1"));
  EXPECT_FALSE(alice.room->participant_by_identity("guest1"));
  // A record that would give a known sid another identity is not believed.
  inject(*alice.room, E{E::ParticipantUpdate{{record("PA_many2", "impostor")}}});
  // Checked from both sides: the sid still leads to guest2, and the identity "impostor" leads
  // nowhere.
  EXPECT_EQ(alice.room->participant_by_sid("PA_many2")->identity().value, "guest2");
  EXPECT_FALSE(alice.room->participant_by_identity("impostor"));
  close(*alice.room);
}

// A move names the room moved into and this participant's record there. Without either it is
// no move: nobody is dropped, the room stays, no token is announced.
TEST_F(RoomParticipants, AMoveWithoutTheNewRoomOrThisParticipantsRecordIsRefused) {
  // Created before the rooms, so it is registered during the joins as well and is removed only
  // after the rooms are destroyed. Its constructor clears the shared list, so tokens from an
  // earlier test do not count.
  TokenPlugin plugin;
  auto alice = join("alice");
  auto bob = join("bob");
  ASSERT_TRUE(wait_for<RoomEvent::ParticipantConnected>(alice.events));
  lp::Room elsewhere;
  elsewhere.name = "elsewhere";
  // Carries alice's real sid, so the case without a room record lacks only the room.
  const auto own = record(alice.room->local_participant().sid().value, "alice");
  struct Case {
    const char* name;
    std::optional<lp::Room> room;
    std::optional<lp::ParticipantInfo> participant;
  };
  const Case cases[] = {
      {"a token and nothing else", std::nullopt, std::nullopt},
      {"no room record", std::nullopt, own},
      {"no record of this participant", elsewhere, std::nullopt},
  };
  for (const auto& c : cases) {
    lp::RoomMovedResponse moved;
    // Each refused move does carry a token, so the checks below show that it is held back together
    // with the move.
    moved.token = "moved-token";
    moved.room = c.room;
    moved.participant = c.participant;
    inject(*alice.room, E{E::RoomMoved{moved}});
    EXPECT_TRUE(alice.room->participant_by_identity("bob")) << c.name;
    EXPECT_EQ(alice.room->info().name, "r") << c.name;
    // The loop below takes only what is queued and does not wait. inject() has returned by then,
    // so events sent while the move was handled are already in the channel.
    std::vector<RoomEvent> seen;
    while (auto e = alice.events.try_recv()) seen.push_back(std::move(*e));
    EXPECT_EQ(count<RoomEvent::ParticipantDisconnected>(seen), 0u) << c.name;
    EXPECT_EQ(count<RoomEvent::Moved>(seen), 0u) << c.name;
    EXPECT_EQ(count<RoomEvent::TokenRefreshed>(seen), 0u) << c.name;
  }
  EXPECT_TRUE(plugin.tokens().empty());

  // A whole move without a token moves, and tells nobody that the token is "".
  lp::RoomMovedResponse moved;
  // A fresh response with its token left unset, unlike those in the loop. It has both the room and
  // alice's own record, which is what makes it a move.
  moved.room = elsewhere;
  moved.participant = own;
  // Lists bob under the sid alice already knows, so he counts as present in the new room and must
  // still be found after the move.
  moved.other_participants = {record(alice.room->participant_by_identity("bob")->sid().value, "bob")};
  inject(*alice.room, E{E::RoomMoved{moved}});
  EXPECT_EQ(alice.room->info().name, "elsewhere");
  EXPECT_TRUE(alice.room->participant_by_identity("bob"));
  std::vector<RoomEvent> seen;
  while (auto e = alice.events.try_recv()) seen.push_back(std::move(*e));
  EXPECT_EQ(count<RoomEvent::Moved>(seen), 1u);
  // The move itself is announced once, but an empty token leads to neither an event nor a call to
  // the plugin.
  EXPECT_EQ(count<RoomEvent::TokenRefreshed>(seen), 0u);
  EXPECT_TRUE(plugin.tokens().empty());
  close(*alice.room);
  close(*bob.room);
}

}  // namespace
}  // namespace livekit::room::test

// The call session against the test media server, with a plain room "p" beside it: the call
// events of what p does, the codec announcements both ways, leaving and being removed, and a
// room replaced under its name.
#include <atomic>
#include <set>

#include "call_fixture.h"
#include "session/codec_answers.h"
#include "session/room_event_loop.h"

namespace zorv_call::session::test {
namespace {

// What p said of the codec in room "a"; none when it said nothing.
std::optional<bool> said_of_p(const CallSession& session, Codec codec) {
  const auto said = session.codec_answers().said(codec, "a");
  auto it = said.find("p");
  return it == said.end() ? std::nullopt : std::optional(it->second);
}

using livekit::room::track::LocalTrack;
using livekit::room::track::TrackSource;
namespace lp = livekit_protocol;

class CallEvents : public CallFixture {};

template <class T>
ptrdiff_t first_index(const std::vector<CallEvent>& events, std::function<bool(const T&)> pick) {
  for (size_t i = 0; i < events.size(); ++i)
    if (auto* t = std::get_if<T>(&events[i]); t && pick(*t)) return static_cast<ptrdiff_t>(i);
  return -1;
}

// A share of the test pictures (ZORV_SHARE=test) at 360 lines, 10 a second.
ShareSettings test_share() {
  ShareSettings settings;
  settings.bitrate = 1'000'000;
  settings.frame_rate = 10;
  settings.height = 360;
  return settings;
}

TEST_F(CallEvents, TellWhatAPeerDoesInTheOrderItHappened) {
  start_session();
  EXPECT_EQ(connect(), "me");
  auto& p = join_peer("p");
  ASSERT_TRUE(next_event<event::ParticipantJoined>([](auto& e) { return e.identity == "p"; }));

  Media media(factory_, 320, 240);
  auto mic = publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  auto track = next_event<event::Track>([](auto& e) { return e.subscribed; });
  ASSERT_TRUE(track);
  EXPECT_EQ(track->room, "a");
  EXPECT_EQ(track->identity, "p");
  EXPECT_EQ(track->source, "microphone");
  EXPECT_EQ(track->sid, mic.sid().value);
  EXPECT_FALSE(track->muted);

  mic.mute();
  auto muted = next_event<event::Muted>();
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->identity, "p");
  EXPECT_EQ(muted->source, "microphone");
  EXPECT_TRUE(muted->muted);

  ASSERT_TRUE(server_.send_speakers("a", {{"p", 0.8f, true}}));
  auto speaking = next_event<event::Speaking>([](auto& e) { return !e.identities.empty(); });
  ASSERT_TRUE(speaking);
  EXPECT_EQ(speaking->identities, std::vector<std::string>{"p"});

  // What p says about its codecs is taken in, never forwarded as data.
  send_data(*p.room, "zorv.codecs", R"({"hevc":true,"red":false})");
  send_data(*p.room, "chat", "hello");
  auto data = next_event<event::Data>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->identity, "p");
  EXPECT_EQ(data->topic, "chat");
  EXPECT_EQ(data->payload, "hello");
  EXPECT_EQ(said_of_p(*session_, Codec::hevc), true);
  EXPECT_EQ(said_of_p(*session_, Codec::red), false);
  EXPECT_TRUE(session_->everyone_reads_hevc("a"));

  ASSERT_TRUE(rt_.block_on(p.room->close()));
  ASSERT_TRUE(next_event<event::ParticipantLeft>([](auto& e) { return e.identity == "p"; }));
  // A participant that left leaves nothing in the answer tables.
  EXPECT_FALSE(said_of_p(*session_, Codec::hevc).has_value());
  EXPECT_FALSE(session_->codec_answers().arrivals("a").contains("p"));

  const auto& all = seen_;
  const ptrdiff_t order[] = {
      first_index<event::ParticipantJoined>(all, [](auto& e) { return e.identity == "p"; }),
      first_index<event::Track>(all, [](auto& e) { return e.subscribed; }),
      first_index<event::Muted>(all, [](auto&) { return true; }),
      first_index<event::Speaking>(all, [](auto& e) { return !e.identities.empty(); }),
      first_index<event::Data>(all, [](auto&) { return true; }),
      first_index<event::ParticipantLeft>(all, [](auto&) { return true; }),
  };
  for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
  EXPECT_EQ(first_index<event::Data>(all, [](auto& e) { return e.topic == "zorv.codecs"; }), -1);
}

TEST_F(CallEvents, AParticipantThatComesAgainStartsWithoutItsOldAnswers) {
  start_session();
  connect();
  {
    auto& p = join_peer("p");
    ASSERT_TRUE(next_event<event::ParticipantJoined>());
    send_data(*p.room, "zorv.codecs", R"({"hevc":true,"red":true})");
    ASSERT_TRUE(eventually([&] { return said_of_p(*session_, Codec::hevc).has_value(); }));
    ASSERT_TRUE(rt_.block_on(p.room->close()));
    ASSERT_TRUE(next_event<event::ParticipantLeft>());
  }
  join_peer("p");
  ASSERT_TRUE(next_event<event::ParticipantJoined>());
  EXPECT_FALSE(said_of_p(*session_, Codec::hevc).has_value());
  EXPECT_FALSE(said_of_p(*session_, Codec::red).has_value());
  EXPECT_FALSE(session_->everyone_reads_hevc("a"));
  EXPECT_EQ(session_->hevc_held_by("a"), std::vector<std::string>{"p"});
}

// One that is there already when the call is joined again keeps what it said in the call
// before: the end of a room leaves the answers, and only a participant's departure clears its own.
TEST_F(CallEvents, AParticipantFoundAtAJoinKeepsWhatItSaidUntilItLeaves) {
  start_session();
  auto& p = join_peer("p");
  connect();
  send_data(*p.room, "zorv.codecs", R"({"hevc":true,"red":true})");
  ASSERT_TRUE(eventually([&] { return said_of_p(*session_, Codec::hevc).has_value(); }));
  rt_.block_on(session_->leave("a"));
  connect();
  EXPECT_TRUE(said_of_p(*session_, Codec::hevc) == true);
  EXPECT_TRUE(said_of_p(*session_, Codec::red) == true);
  EXPECT_TRUE(session_->everyone_reads_hevc("a"));
  EXPECT_TRUE(session_->hevc_held_by("a").empty());
  ASSERT_TRUE(rt_.block_on(p.room->close()));
  ASSERT_TRUE(next_event<event::ParticipantLeft>([](auto& e) { return e.identity == "p"; }));
  EXPECT_FALSE(said_of_p(*session_, Codec::hevc).has_value());
  EXPECT_FALSE(said_of_p(*session_, Codec::red).has_value());
}

// A participant's answer travels on the data channel, its arrival on the signal connection, so
// the answer may be the first the room hears of it: the arrival keeps the answer. (The room's
// events here are fed to a loop of the test's own, in that order.)
TEST_F(CallEvents, AnAnswerThatCameBeforeItsSendersArrivalIsKept) {
  start_session();
  connect();
  join_peer("p");
  ASSERT_TRUE(next_event<event::ParticipantJoined>([](auto& e) { return e.identity == "p"; }));
  auto room = session_->room_named("a");
  auto p = room->participant_by_identity("p");
  ASSERT_TRUE(p);
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<RoomEvent>();
  const std::string said = R"({"hevc":true,"red":true})";
  RoomEvent answer{RoomEvent::DataReceived{std::vector<uint8_t>(said.begin(), said.end()), std::string(kCodecsTopic),
                                           {}, std::string("p")}};
  RoomEvent arrival{RoomEvent::ParticipantConnected{*p}};
  ASSERT_TRUE(tx.send(std::move(answer)));
  ASSERT_TRUE(tx.send(std::move(arrival)));
  auto loop = rt_.spawn(room_event_loop(session_, "a", room, std::move(rx)), "test room events");
  ASSERT_TRUE(next_event<event::ParticipantJoined>([](auto& e) { return e.identity == "p"; }));
  EXPECT_TRUE(said_of_p(*session_, Codec::hevc) == true);
  EXPECT_TRUE(said_of_p(*session_, Codec::red) == true);
  EXPECT_TRUE(session_->everyone_reads_hevc("a"));
  { auto closed = std::move(tx); }
  EXPECT_TRUE(loop.join_blocking());
}

// A connect that finds its call left after its last look leaves nothing behind: the page hears
// of no participant of a room that never went in, and no video of it stays to be watched.
TEST_F(CallEvents, AConnectGivenUpAfterItsLastLookLeavesNothingBehind) {
  start_session();
  auto& p = join_peer("p");
  Media media(factory_, 160, 120);
  publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  publish(*p.room, LocalTrack(media.camera), TrackSource::Camera);
  bool had_tracks = false;
  // Once the joined room holds p's two tracks (within 20 s), the call is left.
  session_->set_connect_checked_for_testing([&](std::string room, std::shared_ptr<Room> joined) -> asio::awaitable<void> {
    auto both_there = [&] {
      auto there = joined->participant_by_identity("p");
      if (!there) return false;
      size_t tracks = 0;
      for (auto& [sid, publication] : there->track_publications()) tracks += publication.track().has_value();
      return tracks == 2;
    };
    for (int i = 0; i < 2000 && !both_there(); ++i) co_await zorv_rt::sleep(10ms);
    had_tracks = both_there();
    co_await session_->leave(std::move(room));
  });
  auto joined = rt_.block_on(session_->connect("a", server_.url(), MediaServer::token("a", "me"), false));
  session_->set_connect_checked_for_testing({});
  ASSERT_TRUE(had_tracks);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "the call was left");
  EXPECT_FALSE(session_->room_named("a"));
  EXPECT_TRUE(session_->remote_media().video_sids_for_testing().empty());
  EXPECT_FALSE(session_->watch_video("a", "p", "camera"));
  EXPECT_EQ(players("a/"), 0u);
  while (auto e = events_->try_recv())
    EXPECT_FALSE(std::holds_alternative<event::ParticipantJoined>(*e)) << "told of a participant of no room";
}

// Identities may hold "/": a participant that leaves takes its own players and videos with it,
// never those of another whose identity begins with its own.
TEST_F(CallEvents, AParticipantLeavingTakesOnlyItsOwnMediaWhateverTheIdentitiesHold) {
  start_session();
  connect();
  auto& p = join_peer("p");
  auto& px = join_peer("p/x");
  Media ps(factory_, 160, 120);
  Media pxs(factory_, 160, 120);
  publish(*p.room, LocalTrack(ps.mic), TrackSource::Microphone);
  publish(*p.room, LocalTrack(ps.camera), TrackSource::Camera);
  publish(*px.room, LocalTrack(pxs.mic), TrackSource::Microphone);
  const auto px_camera = publish(*px.room, LocalTrack(pxs.camera), TrackSource::Camera).sid().value;
  auto players_of = [&](const std::string& identity) {
    auto& shared = session_->audio()->shared();
    std::lock_guard lock(shared->mu);
    size_t n = 0;
    for (auto& [key, player] : shared->state.players) n += player.identity == identity;
    return n;
  };
  auto videos = [&] { return session_->remote_media().video_sids_for_testing().size(); };
  auto px_video_kept = [&] {
    return std::ranges::any_of(session_->remote_media().video_sids_for_testing(),
                               [&](const auto& kv) { return kv.second == px_camera; });
  };
  ASSERT_TRUE(eventually([&] { return players_of("p") == 1 && players_of("p/x") == 1 && videos() == 2; }));

  ASSERT_TRUE(rt_.block_on(p.room->close()));
  ASSERT_TRUE(next_event<event::ParticipantLeft>([](auto& e) { return e.identity == "p"; }));
  EXPECT_EQ(players_of("p"), 0u);
  EXPECT_EQ(players_of("p/x"), 1u);
  EXPECT_EQ(videos(), 1u);
  EXPECT_TRUE(px_video_kept());
  EXPECT_TRUE(session_->watch_video("a", "p/x", "camera"));
  EXPECT_FALSE(session_->watch_video("a", "p", "camera"));
}

// The session's clock: it stands still until the test moves it, and keeps the deadline of the
// timer set on it last.
class SessionClock final : public zorv_rt::Clock {
 public:
  zorv_rt::Instant now() const override { return manual_.now(); }
  uint64_t wake_at(zorv_rt::Instant deadline, zorv_rt::detail::WakerPtr waker) override {
    last_deadline_.store(deadline.time_since_epoch().count());
    return manual_.wake_at(deadline, std::move(waker));
  }
  void cancel_wake(uint64_t id) override { manual_.cancel_wake(id); }

  // Waits (real time) until a timer is set, and moves the time on to its deadline.
  bool advance_to_next() {
    if (!manual_.wait_for_pending(1)) return false;
    manual_.advance(zorv_rt::Instant(zorv_rt::Duration(last_deadline_.load())) - now());
    return true;
  }
  void advance(zorv_rt::Duration by) { manual_.advance(by); }
  bool wait_for_timer(std::chrono::milliseconds real_limit = 10s) const { return manual_.wait_for_pending(1, real_limit); }

 private:
  zorv_rt::ManualClock manual_;
  std::atomic<zorv_rt::Duration::rep> last_deadline_{0};
};

// The payload of the next codec announcement p hears, waiting up to `limit` of real time.
std::optional<std::string> next_announcement(CallFixture& f, Room::Connected& p, zorv_rt::Duration limit = 20s) {
  return f.rt_.block_on([](Room::Connected& p, zorv_rt::Duration limit) -> asio::awaitable<std::optional<std::string>> {
    auto deadline = zorv_rt::sleep_branch(limit);
    for (;;) {
      auto ready = co_await zorv_rt::select(p.events, deadline);
      if (ready.index() == 1) co_return std::nullopt;
      auto& e = std::get<0>(ready);
      if (!e) co_return std::nullopt;
      auto* d = std::get_if<RoomEvent::DataReceived>(&e->event);
      if (d && d->topic == "zorv.codecs") co_return std::string(d->payload.begin(), d->payload.end());
    }
  }(p, limit));
}

TEST_F(CallEvents, AJoinIsAnnouncedSixTimesInFifteenSeconds) {
  auto clock = std::make_shared<SessionClock>();
  start_session(quiet_audio(), clock);
  auto& p = join_peer("p");
  connect();
  const auto joined = clock->now();
  // Each announcement p hears, at the session's time when it was sent: time moves only to
  // the deadline of the wait the announcements set.
  std::vector<int64_t> sent_ms;
  for (;;) {
    auto payload = next_announcement(*this, p);
    ASSERT_TRUE(payload) << "announcement " << sent_ms.size() + 1;
    EXPECT_EQ(*payload, codecs_payload(can_read_hevc(), can_read_red()));
    sent_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - joined).count());
    if (sent_ms.size() == 6) break;
    ASSERT_TRUE(clock->advance_to_next()) << "no wait after announcement " << sent_ms.size();
  }
  EXPECT_EQ(sent_ms, (std::vector<int64_t>{0, 1000, 2000, 4000, 8000, 15000}));
  // The sixth was the last: nothing more waits.
  EXPECT_FALSE(clock->wait_for_timer(500ms));
}

// A task the session starts holds the session: one that only gets a worker after everyone else
// let go of the session still has it. Here the announcement that a key of our own sends into
// a room of ours, with the room entered without its room tasks so that nothing else holds it.
TEST_F(CallEvents, AnAnnouncementThatGetsAWorkerOnlyAfterTheSessionWasLetGoStillHasIt) {
  start_session();
  auto& p = join_peer("p");
  RoomOptions o;
  o.engine.session.factory = factory_;
  auto me = rt_.block_on(Room::connect(server_.url(), MediaServer::token("a", "me"), std::move(o)));
  ASSERT_TRUE(me) << me.error().to_string();
  session_->set_runtime(rt_.handle());
  ASSERT_TRUE(session_->enter_room("a", me->room).first);

  std::weak_ptr<CallSession> weak = session_;
  {
    HeldWorkers held(rt_, livekit::server_test::runtime_options().worker_threads);
    session_->set_key("me", 0, std::vector<uint8_t>(32, 7));
    session_.reset();
    EXPECT_FALSE(weak.expired()) << "the announcement waiting for a worker lets its session go";
  }
  auto payload = next_announcement(*this, p);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, codecs_payload(can_read_hevc(), can_read_red()));
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the session outlived its announcement";
  (void)rt_.block_on(me->room->close());
}

// A leave while the server holds the connect back is seen at the connect's next look, 100 ms
// after the one before, and answered then.
TEST_F(CallEvents, ALeaveDuringAConnectIsAnsweredAtTheConnectsNextLook) {
  auto clock = std::make_shared<SessionClock>();
  start_session(quiet_audio(), clock);
  EXPECT_EQ(session_->options().left_check, 100ms);
  for (const char* path : {"/rtc", "/rtc/v1"}) server_.signaling().set_upgrade(path, livekit_test::Upgrade::hang());
  auto connecting = rt_.spawn(session_->connect("a", server_.url(), MediaServer::token("a", "me"), false));
  ASSERT_TRUE(eventually([&] { return server_.signaling().count("/rtc") + server_.signaling().count("/rtc/v1") > 0; }));
  ASSERT_TRUE(clock->wait_for_timer());  // the connect's next look
  rt_.block_on(session_->leave("a"));
  clock->advance(99ms);
  EXPECT_FALSE(connecting.is_finished());
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return connecting.is_finished(); }));
  auto ended = connecting.join_blocking();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error(), "the call was left");
  EXPECT_TRUE(session_->room_names().empty());
  EXPECT_TRUE(session_->no_connect_pending_for_testing());
}

TEST_F(CallEvents, LeavingEmptiesTheTablesStopsTheAnnouncementsAndLetsTheSpeakersGoOnce) {
  auto clock = std::make_shared<SessionClock>();
  start_session(quiet_audio(), clock);
  auto& p = join_peer("p");
  Media media(factory_, 320, 240);
  auto mic = publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  auto cam = publish(*p.room, LocalTrack(media.camera), TrackSource::Camera);
  connect();
  ASSERT_TRUE(eventually([&] { return players("a/p/") == 1; }));
  ASSERT_TRUE(eventually([&] { return session_->remote_media().video_sids_for_testing().contains("a/p/camera"); }));
  // Two announcements (at 0 and 1 s), then the leave: none of the later ones comes.
  ASSERT_TRUE(next_announcement(*this, p));
  ASSERT_TRUE(clock->advance_to_next());
  ASSERT_TRUE(next_announcement(*this, p));
  ASSERT_TRUE(clock->wait_for_timer());
  rt_.block_on(session_->leave("a"));

  EXPECT_TRUE(session_->room_names().empty());
  EXPECT_TRUE(session_->remote_media().video_sids_for_testing().empty());
  EXPECT_EQ(players("a/"), 0u);
  EXPECT_EQ(session_->speakers_released_for_testing(), 1u);
  session_->release_audio_when_idle();
  EXPECT_EQ(session_->speakers_released_for_testing(), 1u);
  ASSERT_TRUE(clock->advance_to_next());
  EXPECT_FALSE(next_announcement(*this, p, 3s));
  EXPECT_FALSE(clock->wait_for_timer(500ms));
  // A room the user left says nothing more.
  for (auto& e : events_for(300ms)) EXPECT_FALSE(std::holds_alternative<event::Disconnected>(e));
  EXPECT_EQ(rt_.block_on(session_->publish_data("a", "chat", {1})).error(), "not connected");
}

TEST_F(CallEvents, ARemovalByTheServerEndsWithDisconnectedAndItsReason) {
  start_session();
  connect();
  ASSERT_TRUE(server_.send_leave("a", "me", lp::LeaveRequest::Action::Disconnect,
                                 lp::DisconnectReason::ParticipantRemoved));
  auto gone = next_event<event::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->room, "a");
  EXPECT_EQ(gone->reason, "ParticipantRemoved");
  EXPECT_TRUE(session_->room_names().empty());
  EXPECT_EQ(session_->speakers_released_for_testing(), 1u);
}

TEST_F(CallEvents, ARoomReplacedUnderItsNameSurvivesTheOldRoomsLastEvents) {
  start_session();
  auto& p = join_peer("p");
  Media media(factory_, 320, 240);
  publish(*p.room, LocalTrack(media.mic), TrackSource::Microphone);
  connect("a", "me");
  auto old_room = session_->room_named("a");
  ASSERT_TRUE(old_room);
  // The same call joined again (another device name): the new room takes the name, the old
  // one is closed and sends its last events.
  connect("a", "me-again");
  auto new_room = session_->room_named("a");
  ASSERT_NE(new_room, old_room);
  // The call's microphone and share in "a", put in before the old room has closed.
  Media ours(factory_, 160, 120);
  session_->own_microphone().set_for_testing(MicrophonePublication{"a", ours.mic});
  session_->own_screen().set_for_testing(ScreenShareRecord{"a", "TR_ours", std::nullopt, std::nullopt, nullptr});
  ASSERT_TRUE(eventually([&] { return old_room->running_tasks() == 0; }));
  ASSERT_TRUE(eventually([&] { return players("a/p/") == 1; }));
  auto later = events_for(1s);
  for (auto& e : later) EXPECT_FALSE(std::holds_alternative<event::Disconnected>(e)) << kind_name(e);
  EXPECT_EQ(session_->room_named("a"), new_room);
  EXPECT_EQ(players("a/p/"), 1u);
  const auto microphone = session_->own_microphone().seen_for_testing();
  EXPECT_TRUE(microphone && microphone->room == "a");
  EXPECT_EQ(session_->own_screen().sid_for_testing(), "TR_ours");
  EXPECT_EQ(session_->speakers_released_for_testing(), 0u);
  // The new room still speaks for the name.
  send_data(*p.room, "chat", "still here");
  auto data = next_event<event::Data>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "still here");
  session_->own_screen().set_for_testing(std::nullopt);
  session_->own_microphone().set_for_testing(std::nullopt);
}

// A room replaced under its name takes the own microphone, share and camera that were
// published in it along: their records go and the page is told they are off, so the commands
// that follow publish them into the new room instead of acting on the closed one's tracks.
TEST_F(CallEvents, ARoomReplacedUnderItsNameTakesItsMicrophoneShareAndCameraAlong) {
  setenv("ZORV_SHARE", "test", 1);
  setenv("ZORV_CAMERA", "test", 1);
  start_session();
  connect("a", "me");
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("a", true, MicrophoneOptions{})));
  auto shared = rt_.block_on(session_->set_screen_share("a", true, test_share()));
  ASSERT_TRUE(shared) << shared.error();
  auto camera = rt_.block_on(session_->set_camera("a", true, 15, 360, 500'000, livekit::room::VideoCodec::VP8, std::nullopt));
  ASSERT_TRUE(camera) << camera.error();
  while (events_->try_recv()) {
  }

  connect("a", "me-again");
  EXPECT_FALSE(session_->own_microphone().seen_for_testing());
  EXPECT_FALSE(session_->own_screen().record_for_testing().has_value());
  EXPECT_FALSE(session_->own_camera().record_for_testing().has_value());
  EXPECT_TRUE(session_->own_camera().video_keys_for_testing().empty());
  std::set<std::string> off;
  while (auto e = events_->try_recv()) {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, event::Microphone> || std::is_same_v<T, event::ScreenShare> ||
                        std::is_same_v<T, event::Camera>) {
            EXPECT_EQ(x.room, "a");
            if (!x.enabled) off.insert(std::string(kind_name(CallEvent(x))));
          }
        },
        *e);
  }
  EXPECT_EQ(off, (std::set<std::string>{"microphone", "screen_share", "camera"}));

  // The page turns the microphone on again: it goes into the new room.
  ASSERT_TRUE(rt_.block_on(session_->set_microphone("a", true, MicrophoneOptions{})));
  EXPECT_TRUE(eventually([&] {
    auto me = server_.participant("a", "me-again");
    return me && std::ranges::any_of(me->tracks, [](auto& t) { return t.source == lp::TrackSource::Microphone; });
  }));
  rt_.block_on(session_->stop_camera());
  rt_.block_on(session_->stop_screen_share());
  unsetenv("ZORV_CAMERA");
  unsetenv("ZORV_SHARE");
}

// The server refuses to resume the connection, so it is made anew: the page hears reconnecting
// and reconnected, our share goes on under the sid of its new track, and whether anyone takes
// it is followed there (it counts as not taken while p switches it off).
TEST_F(CallEvents, AConnectionMadeAnewFollowsTheShareUnderItsNewTrack) {
  setenv("ZORV_SHARE", "test", 1);
  start_session();
  connect();
  auto& p = join_peer("p");
  auto shared = rt_.block_on(session_->set_screen_share("a", true, test_share()));
  ASSERT_TRUE(shared) << shared.error();
  auto share_sid = [&] { return session_->own_screen().sid_for_testing(); };
  auto taken = [&] {
    const auto share = session_->own_screen().record_for_testing();
    return share && share->parts.taken && share->parts.taken->load();
  };
  // p switches our screen of that sid off, then on again.
  auto followed_for_p = [&](const std::string& sid) {
    std::optional<RemoteTrackPublication> at_p;
    ASSERT_TRUE(eventually([&] {
      auto me = p.room->participant_by_identity("me");
      if (!me) return false;
      for (auto& [s, publication] : me->track_publications())
        if (s.value == sid && publication.is_subscribed()) at_p = publication;
      return at_p.has_value();
    }));
    at_p->set_enabled(false);
    EXPECT_TRUE(eventually([&] { return !taken(); }));
    at_p->set_enabled(true);
    EXPECT_TRUE(eventually([&] { return taken(); }));
  };
  const auto before = share_sid();
  followed_for_p(before);

  server_.refuse_resumes(true);
  ASSERT_TRUE(server_.drop_signal("a", "me"));
  ASSERT_TRUE(next_event<event::Reconnecting>());
  ASSERT_TRUE(next_event<event::Reconnected>({}, 40s));
  const auto after = share_sid();
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  followed_for_p(after);
  rt_.block_on(session_->stop_screen_share());
  unsetenv("ZORV_SHARE");
}

}  // namespace
}  // namespace zorv_call::session::test

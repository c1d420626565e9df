// Calls through the program's page bridge: the program joins the test media server, which runs
// in this test process together with a peer "bob" (a Room of the room client), all in the
// program's network namespace. The program's sound devices are stand-ins.
#include "session/call_key_provider.h"
#include <signal.h>

// The room client's headers before the harness's X11 ones, whose macros take their names.
#include "livekit_ffi/audio_track_source.h"
#include "call_program_fixture.h"

namespace {

namespace lp = livekit_protocol;

// Each step waits until the page has seen its event before the next step starts, so the test
// itself fixes the order that the list at the end is compared with. Leaving out one of these waits
// would let two causes overlap and make that order depend on timing.
TEST_F(CallProgram, ConnectAnswersOurIdentityAndTheEventsOfBobComeInOrderWithTheirKeysInOrder) {
  ASSERT_EQ(connect("w1/call"), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  ASSERT_TRUE(page_saw(R"("event":"participant_joined")"));

  auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto mic = room::track::LocalAudioTrack::create_audio_track("microphone", source, factory_);
  ASSERT_TRUE(mic);
  room::TrackPublishOptions publish;
  publish.source = room::track::TrackSource::Microphone;
  auto published = rt_.block_on(bob.room->local_participant().publish_track(room::track::LocalTrack(*mic), publish));
  ASSERT_TRUE(published) << published.error().to_string();
  // The sid exists only once the track is published, so the expected track lines are formatted
  // with it. It is copied into a string here and stays usable after bob's room is closed and
  // dropped.
  const std::string sid = published->sid().value;
  ASSERT_TRUE(page_saw(R"("event":"track")"));
  published->mute();
  ASSERT_TRUE(page_saw(R"("event":"muted")"));
  // No samples are fed into bob's source, so he would never count as speaking by himself. The test
  // server is told to announce him as a speaker instead.
  ASSERT_TRUE(server_.send_speakers(kRoom, {{.identity = "bob", .level = 0.6f, .active = true}}));
  ASSERT_TRUE(page_saw(R"("event":"speaking")"));
  lp::UserPacket user;
  // The umlauts go beyond ASCII and the quotes have to be escaped in JSON. The event line expected
  // below therefore shows the payload with a backslash before each quote and the umlauts as they
  // are.
  const std::string said = "grüße \"bob\"";
  user.payload.assign(said.begin(), said.end());
  user.topic = "chat";
  lp::DataPacket packet;
  packet.value = lp::DataPacket::User{std::move(user)};
  // The packet goes straight through the engine of bob's room, ready-made with its topic and
  // payload, over the reliable channel.
  ASSERT_TRUE(rt_.block_on(bob.room->engine()->publish_data(std::move(packet), livekit::rtc_engine::DataPacketKind::Reliable)));
  ASSERT_TRUE(page_saw(R"("event":"data")"));
  (void)rt_.block_on(bob.room->close());
  // Closing the room comes first, on the runtime, and then the closed room is dropped. `bob` was
  // obtained from join_peer as a reference, so nothing may use it after this line.
  peers_.clear();
  ASSERT_TRUE(page_saw(R"("event":"participant_left")"));
  // This leave message is addressed to alice, the program's own identity. Its reason comes back to
  // the page as the text "ParticipantRemoved" in the last expected event.
  ASSERT_TRUE(server_.send_leave(kRoom, "alice", lp::LeaveRequest::Action::Disconnect,
                                 lp::DisconnectReason::ParticipantRemoved));
  ASSERT_TRUE(page_saw(R"("event":"disconnected")"));

  // Bob's departure alone accounts for three lines: his track ends, he leaves, and the list of
  // speakers becomes empty. The ending track is reported with "muted":true, because it carries the
  // state that the earlier mute left behind.
  std::vector<std::string> expected = {
      R"({"event":"participant_joined","room":"w1/call","identity":"bob"})",
      fmt::format(R"({{"event":"track","room":"w1/call","identity":"bob","source":"microphone","sid":"{}","subscribed":true,"muted":false}})", sid),
      fmt::format(R"({{"event":"muted","room":"w1/call","identity":"bob","source":"microphone","sid":"{}","muted":true}})", sid),
      R"({"event":"speaking","room":"w1/call","identities":["bob"]})",
      R"({"event":"data","room":"w1/call","identity":"bob","topic":"chat","payload":"grüße \"bob\""})",
      fmt::format(R"({{"event":"track","room":"w1/call","identity":"bob","source":"microphone","sid":"{}","subscribed":false,"muted":true}})", sid),
      R"({"event":"participant_left","room":"w1/call","identity":"bob"})",
      // Bob left while speaking: nobody speaks now.
      R"({"event":"speaking","room":"w1/call","identities":[]})",
      R"({"event":"disconnected","room":"w1/call","reason":"ParticipantRemoved"})",
  };
  // The whole list is compared, so an extra event, a repeated one or a swapped pair fails the test
  // as surely as a missing one.
  EXPECT_EQ(call_events(), expected);
}

// The leave has to arrive while the connect is still open. The connect is therefore started
// without being awaited, and the test goes on only when its request has reached the server.
TEST_F(CallProgram, LeavingDuringADelayedConnectAnswersTheCallWasLeftAtOnce) {
  // The server takes the upgrade and never answers the join: the connect waits.
  for (const char* path : {"/rtc", "/rtc/v1"}) server_.signaling().set_upgrade(path, livekit_test::Upgrade::hang());
  // The promise is parked on the window and the expression ends in `true`, so that evaluate
  // returns at once. Had the promise itself been the result, this line would wait for a connect
  // that the server never answers.
  ASSERT_EQ(page_->evaluate(fmt::format("window.__connect = {}; true",
                                        invoke_expression("call_connect", {{"room", "w1/slow"},
                                                                           {"url", server_.url()},
                                                                           {"token", MediaServer::token(kRoom, "alice")},
                                                                           {"encrypted", false}}))),
            true);
  // Without this wait the disconnect could overtake the connect, and the test would then cover a
  // leave before the connect instead of one in the middle of it.
  ASSERT_TRUE(server_.signaling().wait_for_requests("/rtc", 1));
  // The connect answers at its next look whether the call is still wanted (the session's tests
  // pin that look on their clock), long before it would give up by itself.
  auto left = page_->evaluate(
      "(async () => {"
      " const left = await window.__ZORV__.invoke('call_disconnect', {room: 'w1/slow'});"
      " const connect = await window.__connect;"
      " return {left, connect}; })()");
  // The disconnect resolves to null, which an empty Json stands for, while the connect it
  // interrupted is the one that gets the error. Both are awaited in one script, the disconnect
  // first.
  EXPECT_EQ(left["left"], Json());
  EXPECT_EQ(left["connect"], (Json{{"error", "the call was left"}}));
  EXPECT_TRUE(logged("w1/slow was left while it connected: given up"));
  // Nothing of the call stayed.
  EXPECT_EQ(invoke("call_publish_data", {{"room", "w1/slow"}, {"topic", "t"}, {"payload", "x"}}),
            (Json{{"error", "not connected"}}));
}

// The owner given to call_forget is the part of the room name before the slash. Forgetting "w1"
// leaves "w1/a" and also refuses "w1/b" later on, whereas "w2/a" can still connect.
TEST_F(CallProgram, AfterForgetNothingMoreReachesTheServer) {
  ASSERT_EQ(connect("w1/a"), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  // Alice has to be seen on the server first, otherwise her absence further down would also hold
  // if she had never arrived.
  ASSERT_TRUE(server_has("alice"));
  EXPECT_EQ(invoke("call_forget", {{"owner", "w1"}}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(logged("w1/a is of a call that is gone: left"));
  // Bob's view is waited for before the server is asked. Once he has been told that alice left,
  // the check that follows doesn't race with her departure.
  EXPECT_TRUE(peer_sees(bob, [](const room::RoomEvent& e) {
    auto* gone = std::get_if<room::RoomEvent::ParticipantDisconnected>(&e.event);
    return gone && gone->participant.identity().value == "alice";
  }, 5s));
  EXPECT_FALSE(server_has("alice"));
  // A join may be asked for at either of the two paths, so both counts are added. The number is
  // taken after alice has left and before the refused connect, which makes any further request
  // visible as a difference.
  auto joins = server_.signaling().count("/rtc") + server_.signaling().count("/rtc/v1");
  EXPECT_EQ(connect("w1/b"), (Json{{"error", "the call was left"}}));
  // That something doesn't happen can't be waited for, so a late request gets 300 ms to show up
  // before the counts are compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.signaling().count("/rtc") + server_.signaling().count("/rtc/v1"), joins);
  EXPECT_FALSE(server_has("alice"));
  // Another page's calls are not affected.
  EXPECT_EQ(connect("w2/a", "carol"), (Json{{"ok", "carol"}}));
}

// Two things are measured apart: how soon the server loses alice after the signal, and whether the
// process then ends in good order. Leaving the call has the tighter limit, 2 s against 10 s for
// the exit.
TEST_F(CallProgram, EndingTheProgramLeavesItsCallsAtOnce) {
  ASSERT_EQ(connect("w1/a"), (Json{{"ok", "alice"}}));
  ASSERT_TRUE(server_has("alice"));
  // The clock starts before the signal is sent, so the measured time includes its delivery. The
  // loop below gives up after 5 s, beyond the 2 s limit, so that a slow departure is reported with
  // its real duration.
  auto asked = std::chrono::steady_clock::now();
  ::kill(first_, SIGTERM);
  while (server_has("alice") && std::chrono::steady_clock::now() - asked < 5s) std::this_thread::sleep_for(20ms);
  // The loop looks every 20 ms, so the time can come out a little too long, which is small against
  // the limit of 2 s.
  auto dropped_after = std::chrono::steady_clock::now() - asked;
  EXPECT_FALSE(server_has("alice"));
  EXPECT_LT(dropped_after, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(dropped_after).count() << " ms";
  auto status = wait_first(10s);
  ASSERT_TRUE(status) << "the program did not end";
  // WIFEXITED is false for a process that died of the signal. Status 0 together with it shows that
  // the program handled SIGTERM and ended by itself.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The order of the parts matters: the refused commands come first, while no audio thread exists,
// and the thread is counted before the two valid commands start it.
TEST_F(CallProgram, ConcurrentFirstCommandsStartOneAudioThreadAndArgumentErrorsNone) {
  auto missing = invoke("call_connect", {{"room", "w1/a"}, {"url", server_.url()}, {"encrypted", false}});
  EXPECT_EQ(missing, (Json{{"error", "invalid args `token` for command `call_connect`: command call_connect missing "
                                     "required key token"}}));
  // Two ways for a key to be wrong: "0g" has a character that is no hex digit, and "abc" has three
  // digits, which don't make whole bytes.
  EXPECT_EQ(invoke("call_set_key", {{"identity", "alice"}, {"index", 0}, {"key", "0g"}}),
            (Json{{"error", "not a key"}}));
  EXPECT_EQ(invoke("call_set_key", {{"identity", "alice"}, {"index", 0}, {"key", "abc"}}),
            (Json{{"error", "not a key"}}));
  EXPECT_EQ(program_threads_named("zorv-audio"), 0);
  // Promise.all sends both commands before either has answered, so both find the audio thread not
  // yet started. The count of 1 shows that they share one thread instead of starting one each.
  auto both = page_->evaluate(
      "Promise.all([window.__ZORV__.invoke('call_disconnect', {}), window.__ZORV__.invoke('call_forget', {owner: 'x'})])");
  EXPECT_EQ(both, Json::array({nullptr, nullptr}));
  EXPECT_EQ(program_threads_named("zorv-audio"), 1);
}

// The text mixes two-byte letters, a character outside the basic plane, quotes and a backslash. It
// passes through JSON on its way from the page and is compared at bob's end byte by byte.
TEST_F(CallProgram, DataWithAnEmptyTopicAndTextBeyondAsciiArrivesIntact) {
  ASSERT_EQ(connect("w1/a"), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  ASSERT_TRUE(page_saw(R"("event":"participant_joined")"));
  const std::string text = "grüße 🎧 \"zitat\" \\ ✓";
  EXPECT_EQ(invoke("call_publish_data", {{"room", "w1/a"}, {"topic", ""}, {"payload", text}}), (Json{{"ok", nullptr}}));
  // Payload, topic and sender are checked on the same event, so a match can't be put together from
  // different packets. The empty topic has to arrive as an empty string.
  EXPECT_TRUE(peer_sees(bob, [&](const room::RoomEvent& e) {
    auto* data = std::get_if<room::RoomEvent::DataReceived>(&e.event);
    return data && std::string(data->payload.begin(), data->payload.end()) == text && data->topic == std::string() &&
           data->participant_identity == std::string("alice");
  }));
  EXPECT_EQ(invoke("call_publish_data", {{"room", "w1/none"}, {"topic", "t"}, {"payload", "x"}}),
            (Json{{"error", "not connected"}}));
}

// The own camera and shared screen through the page bridge, with the test camera and test
// pictures in place of devices.
class VideoCallProgram : public CallProgram {
 protected:
  // The variables are set before the base's SetUp, since a process takes its environment when it
  // starts and a later change wouldn't reach the program.
  void SetUp() override {
    setenv("ZORV_CAMERA", "test", 1);
    setenv("ZORV_SHARE", "test", 1);
    CallProgram::SetUp();
  }
  // The reverse order of SetUp: the program goes first, then the variables. They belong to the
  // test process itself and would otherwise carry over into tests that run after this one.
  void TearDown() override {
    CallProgram::TearDown();
    unsetenv("ZORV_CAMERA");
    unsetenv("ZORV_SHARE");
  }
  // Identity and source both have to match, so a subscription to another track of alice's doesn't
  // count. What is waited for is bob's subscription, which comes after the server has learned of
  // the track.
  bool bob_gets(room::Room::Connected& bob, room::track::TrackSource source) {
    return peer_sees(bob, [&](const room::RoomEvent& e) {
      auto* s = std::get_if<room::RoomEvent::TrackSubscribed>(&e.event);
      return s && s->participant.identity().value == "alice" && s->publication.source() == source;
    });
  }
  // Each comparison adds 1 or 0. The text is searched for anywhere in the event line, so `part`
  // has to be long enough to tell the wanted events from others.
  size_t events_with(const std::string& part) {
    size_t n = 0;
    for (const auto& e : call_events()) n += e.find(part) != std::string::npos;
    return n;
  }
};

// The camera is followed at three places: the page gets the event, bob gets the subscription, and
// the server's record of alice shows one track with its layers.
TEST_F(VideoCallProgram, TheTestCameraReachesBobInLayersAndGoesWhenTurnedOff) {
  ASSERT_EQ(connect("w1/call"), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  const Json camera = {{"room", "w1/call"}, {"enabled", true}, {"framerate", 15}, {"height", 720},
                       {"bitrate", 1'500'000}, {"codec", "vp8"}, {"device", nullptr}};
  EXPECT_EQ(invoke("call_set_camera", camera), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(page_saw(R"({"event":"camera","room":"w1/call","enabled":true})"));
  EXPECT_TRUE(bob_gets(bob, room::track::TrackSource::Camera));
  auto alice = server_.participant(kRoom, "alice");
  ASSERT_TRUE(alice && alice->tracks.size() == 1);
  // At least two layers show that simulcast is on by default for a camera of 720 lines. The exact
  // number is left open.
  EXPECT_GE(alice->tracks[0].layers.size(), 2u);

  auto off = camera;
  off["enabled"] = false;
  EXPECT_EQ(invoke("call_set_camera", off), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(page_saw(R"({"event":"camera","room":"w1/call","enabled":false})"));
  // "device" is left out here, where the calls above pass null. The answer is about the connection
  // and not about a missing argument, so the device may be absent.
  EXPECT_EQ(invoke("call_set_camera", {{"room", "w1/none"}, {"enabled", true}, {"framerate", 15}, {"height", 360},
                                       {"bitrate", 500'000}, {"codec", "vp8"}}),
            (Json{{"error", "not connected"}}));
}

// The share is stopped twice in a row. Both stops answer ok, but the event that it ended must come
// once, so the second stop has to notice that nothing runs.
TEST_F(VideoCallProgram, AScreenShareReachesBobAndItsStopIsToldOnce) {
  ASSERT_EQ(connect("w1/call"), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  Json share = {{"room", "w1/call"}, {"enabled", true}, {"framerate", 10}, {"height", 360}, {"bitrate", 1'000'000},
                {"codec", "vp8"}, {"sourceKind", "screen"}, {"sourceId", ""}, {"audio", false}, {"tradeOff", "auto"}};
  EXPECT_EQ(invoke("call_set_screen_share", share), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(page_saw(R"({"event":"screen_share","room":"w1/call","enabled":true})"));
  EXPECT_TRUE(bob_gets(bob, room::track::TrackSource::ScreenShare));

  share["enabled"] = false;
  EXPECT_EQ(invoke("call_set_screen_share", share), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("call_set_screen_share", share), (Json{{"ok", nullptr}}));  // nothing runs: nothing to tell
  ASSERT_TRUE(page_saw(R"({"event":"screen_share","room":"w1/call","enabled":false})"));
  // The wait above is satisfied by the first stop event. These 300 ms give a second one time to
  // arrive, so that the count of 1 means something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_with(R"("event":"screen_share","room":"w1/call","enabled":false)"), 1u);
  // A required argument is required also when the share is turned off.
  share.erase("codec");
  // The share is still set to disabled and nothing runs, yet the missing codec is refused. The
  // arguments are checked as a whole before it matters what the command would do.
  EXPECT_EQ(invoke("call_set_screen_share", share),
            (Json{{"error", "invalid args `codec` for command `call_set_screen_share`: command call_set_screen_share "
                            "missing required key codec"}}));
}

TEST_F(VideoCallProgram, ShareSourcesAndThumbnailsAnswerTheirErrors) {
  auto sources = invoke("call_share_sources", Json::object());
  ASSERT_TRUE(sources["ok"].is_array()) << sources.dump();
  bool has_screen = false;
  for (const auto& s : sources["ok"]) has_screen = has_screen || s["kind"] == "screen";
  EXPECT_TRUE(has_screen) << sources.dump();
  // Three refusals with three causes: the kind is matched with its case, so "Screen" isn't
  // "screen"; "-1" isn't accepted as a source; and "1" is well formed but names no window that can
  // be captured.
  EXPECT_EQ(invoke("call_share_thumbnail", {{"kind", "Screen"}, {"id", "0"}}), (Json{{"error", "no such kind"}}));
  EXPECT_EQ(invoke("call_share_thumbnail", {{"kind", "window"}, {"id", "-1"}}), (Json{{"error", "no such source"}}));
  EXPECT_EQ(invoke("call_share_thumbnail", {{"kind", "window"}, {"id", "1"}}),
            (Json{{"error", "it cannot be looked at"}}));
  // The list stays empty although the program runs with the test camera, so a page can't learn of
  // that camera from here.
  EXPECT_EQ(invoke("call_cameras", Json::object()), (Json{{"ok", Json::array()}}));
}

// A window of the test, listed while it is open, cannot be looked at once it has closed.
TEST_F(VideoCallProgram, AClosedWindowsThumbnailCannotBeLookedAt) {
  // The window belongs to the test's own connection to the X server, apart from the program's. The
  // program therefore meets it as it would a window of any other application.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 240, 0, 0, 0x40a040);
  XStoreName(display, window, "zorv window that closes");
  std::string id;
  Json sources;
  // Asked to map again while it is not listed: the window manager, started with the display,
  // may still have been taking over the screen.
  for (int i = 0; i < 100 && id.empty(); ++i) {
    // On tries 0, 10, 20 and so on the window is mapped again, which is at least half a second
    // apart with 50 ms between tries. XSync makes the server handle the request before the program
    // is asked for its list.
    if (i % 10 == 0) {
      XMapRaised(display, window);
      XSync(display, False);
    }
    sources = invoke("call_share_sources", Json::object());
    for (const auto& s : sources["ok"])
      if (s["kind"] == "window" && s["title"] == "zorv window that closes") id = s["id"].get<std::string>();
    if (id.empty()) std::this_thread::sleep_for(50ms);
  }
  // The id of a window source is the X window's number written in decimal. This also fails, and
  // prints the last list, when the window never appeared.
  ASSERT_EQ(id, std::to_string(window)) << sources.dump();
  // The window is looked at once while it is open. Without this, the error at the end could come
  // from a window that was never capturable.
  auto open = invoke("call_share_thumbnail", {{"kind", "window"}, {"id", id}});
  EXPECT_FALSE(open.contains("error")) << open.dump();
  // XSync returns after the server has processed the destruction, so the next command can't still
  // find the window. The id from the earlier list is then used although it is stale.
  XDestroyWindow(display, window);
  XSync(display, False);
  XCloseDisplay(display);
  EXPECT_EQ(invoke("call_share_thumbnail", {{"kind", "window"}, {"id", id}}),
            (Json{{"error", "it cannot be looked at"}}));
}

// The program started without simulcast for the camera.
class OneLayerCameraProgram : public VideoCallProgram {
 protected:
  // more_env_ has to be filled before the base's SetUp, which starts the program with it.
  void SetUp() override {
    more_env_ = {"ZORV_CAMERA_SIMULCAST=off"};
    VideoCallProgram::SetUp();
  }
};

// Without simulcast the camera goes as one layer; turned on in another call it leaves the first,
// and the page is told in that order.
TEST_F(OneLayerCameraProgram, TheCameraGoesAsOneLayerAndMovesToAnotherCallWithItsEventsInOrder) {
  // The program is in two calls at once, in two rooms of the media server, with the same identity
  // in both. Bob joins the room of the first call, so he sees the camera before it moves.
  ASSERT_EQ(connect("w1/a"), (Json{{"ok", "alice"}}));
  ASSERT_EQ(invoke("call_connect", {{"room", "w1/b"},
                                    {"url", server_.url()},
                                    {"token", MediaServer::token("r2", "alice")},
                                    {"encrypted", false}}),
            (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  Json camera = {{"room", "w1/a"}, {"enabled", true}, {"framerate", 15}, {"height", 720},
                 {"bitrate", 1'500'000}, {"codec", "vp8"}, {"device", nullptr}};
  EXPECT_EQ(invoke("call_set_camera", camera), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(page_saw(R"({"event":"camera","room":"w1/a","enabled":true})"));
  EXPECT_TRUE(bob_gets(bob, room::track::TrackSource::Camera));
  auto alice = server_.participant(kRoom, "alice");
  ASSERT_TRUE(alice && alice->tracks.size() == 1);
  // A track without simulcast may be listed with one layer or with none, so the check is an upper
  // bound.
  EXPECT_LE(alice->tracks[0].layers.size(), 1u);

  // Just the room is changed and the first call isn't told to stop. That its camera goes off
  // follows from turning it on in the second call.
  camera["room"] = "w1/b";
  EXPECT_EQ(invoke("call_set_camera", camera), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(page_saw(R"({"event":"camera","room":"w1/b","enabled":true})"));
  std::vector<std::string> cameras;
  for (const auto& e : call_events())
    if (e.find(R"("event":"camera")") != std::string::npos) cameras.push_back(e);
  // The middle line is the one nobody asked for: the first call's camera is reported off before
  // the second call's is reported on, so a page following the events never sees two cameras on.
  EXPECT_EQ(cameras, (std::vector<std::string>{R"({"event":"camera","room":"w1/a","enabled":true})",
                                               R"({"event":"camera","room":"w1/a","enabled":false})",
                                               R"({"event":"camera","room":"w1/b","enabled":true})"}));
  // The server's lists are polled for at least 10 s (200 times 50 ms), since the page's events
  // don't prove that the server has caught up. Both rooms have to be right in the same pass.
  bool moved = false;
  for (int i = 0; i < 200 && !moved; ++i) {
    auto a = server_.participant(kRoom, "alice");
    auto b = server_.participant("r2", "alice");
    moved = a && a->tracks.empty() && b && b->tracks.size() == 1;
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(moved);
}

// Pictures of bob's camera through the page: the page reads the binary answer itself. A raw answer
// gives its header, its length, the colour of the lower middle (away from the moving bar) and a
// checksum that tells frames apart; a JPEG answer gives its size once the page decoded it.
class PictureProgram : public VideoCallProgram {
 protected:
  // `args` is a copy, so the caller's object stays as it was. The patch contains no null and
  // therefore removes nothing, and a "raw" that is null in `args` goes to the program as null.
  Json picture(Json args) {
    args.merge_patch({{"room", "w1/call"}, {"identity", "bob"}, {"source", "camera"}});
    // Raw answers start with "I420", then width and height as little-endian 32-bit numbers, then
    // the Y, U and V planes. At 320 x 180 the sample is row 135, column 160: Y at 12 + 135 * 320 +
    // 160 = 43372, U at 57612 + 67 * 160 + 80. The column is halved without rounding, so the width
    // has to be divisible by four. `>>> 0` keeps the checksum within 32 bits. Double braces are
    // fmt's way to write single ones.
    return page_->evaluate(fmt::format(R"js((async () => {{
      let b;
      try {{ b = await window.__ZORV__.invoke('call_picture', {}); }} catch (e) {{ return {{error: String(e)}}; }}
      const bytes = new Uint8Array(b);
      let sum = 0;
      for (const x of bytes) sum = (sum * 31 + x) >>> 0;
      const out = {{len: bytes.length, sum}};
      if (bytes.length >= 12 && String.fromCharCode(...bytes.subarray(0, 4)) === 'I420') {{
        const d = new DataView(b), w = d.getUint32(4, true), h = d.getUint32(8, true);
        const y = 12, u = y + w * h, v = u + (w / 2) * (h / 2);
        const row = Math.floor(h * 3 / 4), col = Math.floor(w / 2);
        Object.assign(out, {{tag: 'I420', w, h, y: bytes[y + row * w + col],
          u: bytes[u + Math.floor(row / 2) * (w / 2) + col / 2], v: bytes[v + Math.floor(row / 2) * (w / 2) + col / 2]}});
      }} else if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xd8) {{
        const picture = await createImageBitmap(new Blob([b], {{type: 'image/jpeg'}}));
        Object.assign(out, {{tag: 'JPEG', w: picture.width, h: picture.height}});
      }}
      return out;
    }})())js", args.dump()));
  }
  // Counts the lines the program wrote to its stderr about sending the shown size of bob's camera.
  // The search resumes one character after each hit, so every occurrence counts once.
  size_t shown_lines() {
    const auto log = read_file(stderr_file_);
    size_t n = 0;
    for (auto at = log.find("w1/call/bob/camera: shown at"); at != std::string::npos;
         at = log.find("w1/call/bob/camera: shown at", at + 1))
      ++n;
    return n;
  }
};

TEST_F(PictureProgram, PicturesOfBobsCameraComeRawOrAsJpegAtTheShownSize) {
  ASSERT_EQ(connect("w1/call"), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  // The frames are 1280 x 720, and the sizes expected below follow from that. Simulcast is off and
  // the resolution is to be kept, so that a smaller layer or a scaled-down frame doesn't stand in
  // the way.
  livekit::room::participant::test::Media media(factory_, 1280, 720);
  room::TrackPublishOptions publish;
  publish.source = room::track::TrackSource::Camera;
  publish.simulcast = false;
  publish.degradation_preference = room::DegradationPreference::MaintainResolution;
  auto published = rt_.block_on(bob.room->local_participant().publish_track(room::track::LocalTrack(media.camera), publish));
  ASSERT_TRUE(published) << published.error().to_string();
  ASSERT_TRUE(page_saw(R"("source":"camera")"));

  // The first call of a key takes the frame there is, or waits for one. A picture is never larger
  // than its frame, and the first frames may be small while the senders' rates ramp up.
  Json raw = Json::object();
  // Up to 100 tries, with 100 ms between them, until the width is 320. An answer with an error has
  // no "w" and counts as 0, so it is tried again. `raw` starts as an object because value() throws
  // on a null.
  for (int i = 0; i < 100 && raw.value("w", 0) != 320; ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    raw = picture({{"width", 320}, {"height", 320}, {"fresh", true}, {"raw", true}});
  }
  ASSERT_EQ(raw.value("tag", ""), "I420") << raw.dump();
  EXPECT_EQ(raw["w"], 320);
  // The picture is fitted into the asked box with its shape kept: 320 / 1280 is a quarter, and a
  // quarter of 720 is 180.
  EXPECT_EQ(raw["h"], 180);
  // 12 bytes of header, 57600 of Y and twice 14400 of colour at half the width and height make
  // 86412 bytes.
  EXPECT_EQ(raw["len"], 12 + 320 * 180 + 2 * 160 * 90);
  // The colours are compared within 8 steps, because the frame has been through a lossy codec and
  // was scaled.
  EXPECT_NEAR(raw["y"].get<int>(), 120, 8) << raw.dump();
  EXPECT_NEAR(raw["u"].get<int>(), 90, 8) << raw.dump();
  EXPECT_NEAR(raw["v"].get<int>(), 200, 8) << raw.dump();

  // Without "fresh" the next picture is of a newer frame.
  auto newer = picture({{"width", 320}, {"height", 320}, {"fresh", false}, {"raw", true}});
  ASSERT_EQ(newer.value("tag", ""), "I420") << newer.dump();
  // The moving bar changes the pixels from frame to frame, so a different checksum means a
  // different frame, not the same one delivered again.
  EXPECT_NE(newer["sum"], raw["sum"]);

  // "raw" may be left out or null: a JPEG, decoded by the page at the asked size.
  for (const Json& absent : {Json::object(), Json{{"raw", nullptr}}, Json{{"raw", false}}}) {
    // Each round lays its form of "raw" over the same arguments. The frame fits into 256 x 256 at
    // a fifth of its size, which gives the 256 x 144 checked below.
    Json args = {{"width", 256}, {"height", 256}, {"fresh", true}};
    args.update(absent);
    auto jpeg = picture(args);
    EXPECT_EQ(jpeg.value("tag", ""), "JPEG") << absent.dump() << " " << jpeg.dump();
    EXPECT_EQ(jpeg["w"], 256);
    EXPECT_EQ(jpeg["h"], 144);
  }

  // The size the page shows bob's camera at goes to the server only when it leaves the band
  // of 0.8 to 1.25 times the size sent last (320 x 320, then 256 x 256 above).
  ASSERT_EQ(shown_lines(), 1u);
  (void)picture({{"width", 380}, {"height", 380}, {"fresh", true}, {"raw", true}});
  // 380 / 320 is 1.19 and stays within the band. Measured against the 256 asked for in between it
  // would be 1.48 and outside, so this also shows that the size sent last counts, not the size
  // asked last.
  EXPECT_EQ(shown_lines(), 1u);
  (void)picture({{"width", 200}, {"height", 200}, {"fresh", true}, {"raw", true}});
  // 200 / 320 is 0.63, below 0.8, so a second line is written. The earlier 256 / 320 is exactly
  // 0.8 and still counts as inside.
  EXPECT_EQ(shown_lines(), 2u);

  // bob stops sending: a call waiting for a newer frame is told so, and the next finds nothing.
  ASSERT_TRUE(rt_.block_on(bob.room->local_participant().unpublish_track(published->sid())));
  // The page has to hear of the end before the next picture is asked for. Otherwise bob's frames
  // could still be arriving and a newer one would be a correct answer.
  ASSERT_TRUE(page_saw(fmt::format(R"("sid":"{}","subscribed":false)", published->sid().value)));
  const Json newer_one = {{"width", 320}, {"height", 320}, {"fresh", false}, {"raw", true}};
  auto stopped = picture(newer_one);
  if (stopped.contains("tag")) stopped = picture(newer_one);  // a frame that came before the end
  EXPECT_EQ(stopped, (Json{{"error", "they stopped sending"}}));
  // The same track now gives a different error: that it stopped has been told, and what remains is
  // that nothing is being sent. "raw" is left out here, which doesn't change the answer.
  EXPECT_EQ(picture({{"width", 320}, {"height", 320}, {"fresh", false}}),
            (Json{{"error", "nothing of that kind is being sent"}}));
  // Stopping is answered with ok even though bob's camera is already gone, so a page may stop
  // without knowing whether the track still exists.
  EXPECT_EQ(invoke("call_picture_stop", {{"room", "w1/call"}, {"identity", "bob"}, {"source", "camera"}}),
            (Json{{"ok", nullptr}}));
}

TEST_F(VideoCallProgram, AScreenThumbnailIsAFifthOfTheTestDisplay) {
  auto sources = invoke("call_share_sources", Json::object());
  std::string screen;
  for (const auto& s : sources["ok"])
    if (s["kind"] == "screen") screen = s["id"].get<std::string>();
  ASSERT_FALSE(screen.empty()) << sources.dump();
  // The id goes into the script through dump(), which quotes and escapes it as a JavaScript
  // string. Bytes 1 to 3 of a PNG are the letters P, N and G, and decoding the picture in the page
  // gives its size.
  auto size = page_->evaluate(fmt::format(R"js((async () => {{
    const b = await window.__ZORV__.invoke('call_share_thumbnail', {{kind: 'screen', id: {}}});
    const bytes = new Uint8Array(b);
    const picture = await createImageBitmap(new Blob([b], {{type: 'image/png'}}));
    return {{png: bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47, w: picture.width, h: picture.height}};
  }})())js", Json(screen).dump()));
  // The test display is 1920 x 1080.
  EXPECT_EQ(size, (Json{{"png", true}, {"w", 384}, {"h", 216}}));
}

// The key provider of the program tolerates any number of failed decryptions (as LiveKit's
// clients do), so a wrong key reads as no key yet: only a missing key is told, and only the
// right key ends it.
TEST_F(CallProgram, InAnEncryptedCallBobIsUndecryptableUntilTheRightKeyComes) {
  // Bob's key is 32 bytes, so its hex form has 64 digits. That text alternates the case of its
  // letters, which checks the reading of both at once.
  const std::vector<uint8_t> bobs_key(32, 0x5a);
  std::string bobs_key_hex;
  for (int i = 0; i < 32; ++i) bobs_key_hex += i % 2 ? "5a" : "5A";  // either case reads alike
  ASSERT_EQ(invoke("call_connect", {{"room", "w1/sealed"},
                                    {"url", server_.url()},
                                    {"token", MediaServer::token(kRoom, "alice")},
                                    {"encrypted", true}}),
            (Json{{"ok", "alice"}}));
  // Bob encrypts with a provider of his own, and his key is in it before he joins. Alice's side
  // gets no key for him at this point, which is what makes him undecryptable.
  auto keys = zorv_call::session::make_call_key_provider();
  keys.set_key(room::participant::ParticipantIdentity{"bob"}, 0, bobs_key);
  auto& bob = join_peer("bob", room::E2eeOptions{keys});
  livekit::room::participant::test::Media media(factory_, 160, 120);
  room::TrackPublishOptions publish;
  publish.source = room::track::TrackSource::Microphone;
  ASSERT_TRUE(rt_.block_on(bob.room->local_participant().publish_track(room::track::LocalTrack(media.mic), publish)));
  const std::string sealed = R"({"event":"undecryptable","room":"w1/sealed","identity":"bob","undecryptable":true})";
  const std::string opened = R"({"event":"undecryptable","room":"w1/sealed","identity":"bob","undecryptable":false})";
  EXPECT_TRUE(page_saw(sealed));
  // 64 times "f" is a well-formed key, so the command answers ok. That it is the wrong one can't
  // show in the answer, only in what follows.
  EXPECT_EQ(invoke("call_set_key", {{"identity", "bob"}, {"index", 0}, {"key", std::string(64, 'f')}}),
            (Json{{"ok", nullptr}}));
  // A full 2 s without the event are needed to pass. If storing a key, whichever it is, ended the
  // undecryptable state, it would show here.
  EXPECT_FALSE(page_saw(opened, 2s));
  EXPECT_EQ(invoke("call_set_key", {{"identity", "bob"}, {"index", 0}, {"key", bobs_key_hex}}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(page_saw(opened));
}

}  // namespace

namespace {

// Bob sends sound and video while alice sends her camera and no microphone. The statistics thus
// have something to show for what is received and for our own video, and null where our sound
// would be.
TEST_F(VideoCallProgram, CallStatsShowsBobsSoundAndVideoAndOurCamera) {
  ASSERT_EQ(connect("w1/call"), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  livekit::room::participant::test::Media media(factory_, 640, 360);
  for (auto [track, source] : {std::pair{room::track::LocalTrack(media.mic), room::track::TrackSource::Microphone},
                               std::pair{room::track::LocalTrack(media.camera), room::track::TrackSource::Camera}}) {
    room::TrackPublishOptions o;
    o.source = source;
    ASSERT_TRUE(rt_.block_on(bob.room->local_participant().publish_track(track, o)));
  }
  const Json camera = {{"room", "w1/call"}, {"enabled", true}, {"framerate", 15}, {"height", 720},
                       {"bitrate", 1'500'000}, {"codec", "vp8"}, {"device", nullptr}};
  ASSERT_EQ(invoke("call_set_camera", camera), (Json{{"ok", nullptr}}));

  Json stats;
  // Our own camera is the entry whose identity is null, so video(nullptr) finds it and
  // video("bob") finds his. `stats` is captured by reference, so each call looks at the latest
  // answer. Without a match the result is a JSON null, which callers test with is_object().
  auto video = [&](const Json& identity) -> Json {
    for (const auto& v : stats["videos"])
      if (v["identity"] == identity && v["source"] == "camera") return v;
    return nullptr;
  };
  bool complete = false;
  // The numbers fill in over time, so the statistics are asked for again for up to 10 s. The order
  // of the conditions matters: is_object and is_number come before the values are read, since
  // get<uint64_t> throws on a null.
  for (auto end = std::chrono::steady_clock::now() + 10s; !complete && std::chrono::steady_clock::now() < end;) {
    stats = invoke("call_stats", {{"room", "w1/call"}})["ok"];
    complete = stats.is_object() && stats["participants"].size() == 1 &&
               stats["participants"][0]["bytes"].is_number() && stats["participants"][0]["bytes"].get<uint64_t>() > 0 &&
               // bytes come before the first picture is decoded, which gives the size
               video("bob").is_object() && video("bob")["bytes"].get<uint64_t>() > 0 &&
               video("bob")["width"].get<uint64_t>() > 0 &&
               video(nullptr).is_object() && video(nullptr)["captureSize"] == "1280\u00D7720";
    if (!complete) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(complete) << stats.dump(1);
  // The values below are read from the last answer, the one that met the condition, so no further
  // call can change them in between.
  const auto& bob_entry = stats["participants"][0];
  EXPECT_EQ(bob_entry["identity"], "bob");
  EXPECT_EQ(bob_entry["tracks"].size(), 2u);
  EXPECT_EQ(video("bob")["width"], 640);
  // For a received video there is no time to report during which sending was limited, so this is
  // an empty object and not null.
  EXPECT_EQ(video("bob")["counters"]["limitedSeconds"], Json::object());
  EXPECT_TRUE(stats["sentBytes"].is_null());  // no microphone of ours
  EXPECT_TRUE(video(nullptr)["hevcHeld"].is_null());

  // A room not joined: every value null, both lists empty; a room that is no text: the contract's error.
  const Json empty = {{"rttMs", nullptr},    {"sentLoss", nullptr},    {"sentBytes", nullptr},
                      {"sentCodec", nullptr}, {"sentPackets", nullptr}, {"sentLost", nullptr},
                      {"protocol", nullptr},  {"relayed", nullptr},     {"participants", Json::array()},
                      {"videos", Json::array()}};
  EXPECT_EQ(invoke("call_stats", {{"room", "w1/none"}}), (Json{{"ok", empty}}));
  // The rest of the message after the colon is left open. The argument and the command named in
  // the beginning are what the test holds fixed.
  auto wrong = invoke("call_stats", {{"room", 5}});
  ASSERT_TRUE(wrong.contains("error")) << wrong.dump();
  EXPECT_TRUE(wrong["error"].get<std::string>().starts_with("invalid args `room` for command `call_stats`: "))
      << wrong.dump();
}

}  // namespace

namespace {

// With ZORV_VIDEO_STATS the program writes the statistics watcher's lines for every call and the
// notes on the still pictures it makes for the page.
class VideoStatsProgram : public VideoCallProgram {
 protected:
  void SetUp() override {
    more_env_ = {"ZORV_VIDEO_STATS="};
    VideoCallProgram::SetUp();
  }
};

// The watcher's lines need traffic both ways: bob's camera for the "in" line and our own for the
// "out" line. The line that starts with "page" comes from asking for pictures.
TEST_F(VideoStatsProgram, TheWatcherAndThePictureNotesWriteTheirLines) {
  ASSERT_EQ(connect("w1/call"), (Json{{"ok", "alice"}}));
  auto& bob = join_peer("bob");
  livekit::room::participant::test::Media media(factory_, 640, 360);
  room::TrackPublishOptions o;
  o.source = room::track::TrackSource::Camera;
  ASSERT_TRUE(rt_.block_on(bob.room->local_participant().publish_track(room::track::LocalTrack(media.camera), o)));
  ASSERT_TRUE(page_saw(R"("source":"camera","sid")"));
  const Json camera = {{"room", "w1/call"}, {"enabled", true}, {"framerate", 15}, {"height", 360},
                       {"bitrate", 500'000}, {"codec", "vp8"}, {"device", nullptr}};
  ASSERT_EQ(invoke("call_set_camera", camera), (Json{{"ok", nullptr}}));
  const Json picture = {{"room", "w1/call"}, {"identity", "bob"}, {"source", "camera"}, {"width", 320},
                        {"height", 180},     {"fresh", true},      {"raw", false}};
  // Five pictures with 300 ms between them keep the page's requests going for at least 1.5 s, in
  // which the notes and the statistics can gather something to write.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(invoke("call_picture", picture).contains("ok"));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(logged("page w1/call/bob/camera: "));
  EXPECT_TRUE(logged("w1/call in bob "));
  EXPECT_TRUE(logged("w1/call out "));
}

}  // namespace

// The call commands and events against the test media server with a peer "bob", in this
// process (a loopback-only network namespace), without the program around them.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "calls/call_commands.h"
#include "calls/join_leave.h"
#include "livekit_ffi/audio_track_source.h"
#include "room/room.h"
#include "zorv_test/log_lines.h"
#include "rtc_engine/server_test.h"
#include "zorv_platform/audio/fake_host.h"
#include "zorv_test/eventually.h"

namespace zorv_lib::calls {
namespace {

using namespace std::chrono_literals;
namespace lp = livekit_protocol;
namespace room = livekit::room;
using commands::Dispatcher;
using livekit_test::MediaServer;
using zorv_desktop::Answer;
using zorv_desktop::Responder;
using zorv_platform::audio::Direction;
using zorv_platform::audio::FakeHost;
using zorv_platform::audio::SampleFormat;
using zorv_platform::audio::StreamConfig;
using zorv_test::eventually;

// One microphone and one pair of speakers, the defaults, which a test may unplug.
std::shared_ptr<FakeHost> desk_devices() {
  auto host = std::make_shared<FakeHost>();
  host->set_devices({
      {"mic", "Desk microphone", StreamConfig{48000, 1, SampleFormat::I16}, std::nullopt},
      {"spk", "Desk speakers", std::nullopt, StreamConfig{48000, 2, SampleFormat::F32}},
  });
  // The defaults are set apart from the device list, so a test that removes the devices has to
  // clear the default as well.
  host->set_default(Direction::input, "mic");
  host->set_default(Direction::output, "spk");
  return host;
}

// Runs the real command handlers against a media server in the same process. Commands go in
// through call(), which waits for the answer; events come back through the engine's send callback
// into events_. The audio host is a fake and the peer connections come from a loopback factory,
// both shared with the engine so that tests can inspect or change them.
class CallCommandsE2E : public ::testing::Test {
 protected:
  CallCommandsE2E() {
    // The websocket transport is shared by the whole process, so its proxy is cleared before the
    // first connect; the test server is to be reached directly.
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
    engine_ = std::make_shared<CallEngine>(CallEngine::Options{
        .runtime = rt_.handle(),
        .send =
            [this](std::string_view, std::string json) {
              // Events can arrive on the engine's threads while the test thread searches the list,
              // so both sides take mutex_.
              std::lock_guard lock(mutex_);
              events_.push_back(std::move(json));
            },
        .start =
            [this] {
              // Filled in when the engine starts its session, not here. The lambda reads host_ and
              // factory_ through `this`, so the fixture must outlive the engine's use of it.
              zorv_call::session::SessionOptions o;
              o.audio.host = host_;
              o.audio.use_devices = true;
              o.audio.stats = false;
              o.room.engine.session.factory = factory_;
              return CallSession::start_engine(std::move(o));
            }});
    register_call_commands(dispatcher_, engine_);
  }
  ~CallCommandsE2E() override {
    // Peers are closed and the disconnect is sent while all members still exist, since both need
    // the runtime. Their results are dropped: the test has already made its checks.
    for (auto& p : peers_) (void)rt_.block_on(p.room->close());
    (void)call("call_disconnect", commands::Json::object());
  }

  // Publishes a microphone track of `peer`'s, silent.
  void publish_microphone_of(room::Room::Connected& peer) {
    auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
    auto mic = room::track::LocalAudioTrack::create_audio_track("microphone", source, factory_);
    room::TrackPublishOptions publish;
    // The source is named explicitly because a player tells microphone sound from a shared
    // screen's sound, which the volume test depends on.
    publish.source = room::track::TrackSource::Microphone;
    auto published = rt_.block_on(peer.room->local_participant().publish_track(room::track::LocalTrack(*mic), publish));
    // A failed ASSERT leaves only this helper; the calling test carries on and reports its own
    // failures too.
    ASSERT_TRUE(published);
  }

  // Turns the asynchronous command into a blocking one. The promise is shared with the responder's
  // callback, so it lives as long as either side needs it, and it can be fulfilled only once.
  Answer call(std::string name, commands::Json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    // The responder takes the name before the next line moves it into the request; swapped, it
    // would be given an emptied string.
    Responder responder(name, [answer](Answer a) { answer->set_value(std::move(a)); });
    dispatcher_.invoke({.command = std::move(name), .args = std::move(args)}, responder);
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  // Looks once and matches raw JSON text, so the pattern has to be spelled as the event is
  // written, without added spaces.
  bool saw_now(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (auto& e : events_)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }
  bool saw(const std::string& part) {
    // The lock is taken anew for each look, which lets the send callback add events between two
    // looks.
    return eventually([&] { return saw_now(part); });
  }

  // Two room names are in play: `room` is the name the session keeps the call under, while the
  // token places each participant in the server's room "r". That is why tests ask the server for
  // "r" and the session for "w1/call".
  Answer connect(const std::string& room, const std::string& identity) {
    return call("call_connect", {{"room", room}, {"url", server_.url()}, {"token", MediaServer::token("r", identity)},
                                 {"encrypted", false}});
  }
  // Speaker streams built so far, closed ones too, and those open now.
  size_t speaker_streams_built() const {
    size_t n = 0;
    // The comparison adds 1 for an output stream and 0 for an input one.
    for (auto& st : host_->streams()) n += st->direction == Direction::output;
    return n;
  }
  int speakers_open() const { return host_->open_streams(Direction::output); }

  // The reference points into peers_, so a further join_peer may move the elements and leave it
  // dangling; use it before another peer joins.
  room::Room::Connected& join_peer(const std::string& identity) {
    room::RoomOptions o;
    o.engine.session.factory = factory_;
    auto joined = rt_.block_on(room::Room::connect(server_.url(), MediaServer::token("r", identity), o));
    EXPECT_TRUE(joined);
    peers_.push_back(std::move(*joined));
    return peers_.back();
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
  std::shared_ptr<FakeHost> host_ = desk_devices();
  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ = livekit::server_test::loopback_factory();
  std::shared_ptr<CallEngine> engine_;
  // The lambda only touches rt_ when a task is handed over, so it may be set up although rt_ is
  // constructed after it.
  Dispatcher dispatcher_{[this](std::function<void()> task) { rt_.spawn_blocking(std::move(task)).detach(); }};
  std::vector<room::Room::Connected> peers_;
  // Declared last, so it is destroyed first, while the mutex, the event list and the other members
  // used by its tasks still exist.
  zorv_rt::Runtime rt_{livekit::server_test::runtime_options()};
};

TEST_F(CallCommandsE2E, BobsTrackReachesThePage) {
  auto joined = connect("w1/call", "alice");
  // The command answers the identity from the token, so a matching value shows that the join went
  // through.
  ASSERT_EQ(joined.value, "alice") << joined.error;
  auto& bob = join_peer("bob");
  // Bob's arrival is awaited before he publishes, so the two events are checked as separate steps.
  ASSERT_TRUE(saw("participant_joined"));
  publish_microphone_of(bob);
  // The closing quote belongs to the pattern: without it, any event whose name merely begins with
  // "track" would match.
  EXPECT_TRUE(saw(R"("event":"track")"));
}

TEST_F(CallCommandsE2E, AVolumeSetBeforeTheParticipantCameIsTheVolumeItsPlayerStartsWith) {
  // Both volumes are set before there is a call or a bob. They differ, 0.5 and 3, so mixing up
  // microphone and shared sound would show in the result.
  ASSERT_EQ(call("call_set_volume", {{"identity", "bob"}, {"volume", 0.5}}).error, "");
  ASSERT_EQ(call("call_set_volume", {{"identity", "bob"}, {"volume", 3}, {"share", true}}).error, "");
  ASSERT_EQ(connect("w1/call", "alice").value, "alice");
  auto& bob = join_peer("bob");
  publish_microphone_of(bob);
  auto& shared = *engine_->get()->audio()->shared();
  auto bobs_volume = [&]() -> std::optional<float> {
    // The players are shared with the audio side, so the list is read under its own lock and the
    // volume is copied out.
    std::lock_guard lock(shared.mu);
    for (const auto& [key, player] : shared.state.players)
      if (player.identity == "bob" && !player.screen_sound) return player.volume;
    return std::nullopt;
  };
  // The player appears only some time after the publish, so its existence is polled for. The
  // volume is then read once, since it has to be right from the start.
  ASSERT_TRUE(eventually([&] { return bobs_volume().has_value(); }));
  // An exact comparison works here because 0.5 has an exact binary form.
  EXPECT_EQ(*bobs_volume(), 0.5f) << "the microphone-sound volume, not the shared screen's";
}

TEST_F(CallCommandsE2E, AConnectOfANameAlreadyJoinedReplacesTheOldRoom) {
  ASSERT_EQ(connect("w1/call", "alice").value, "alice");
  // The server must have listed alice first; otherwise her absence further down could simply mean
  // that she had not arrived yet.
  ASSERT_TRUE(eventually([&] { return server_.participant("r", "alice").has_value(); }));
  // The same call name with another identity lets the server tell the old connection from the new
  // one.
  auto again = connect("w1/call", "alice2");
  ASSERT_EQ(again.value, "alice2") << again.error;
  // The old room is closed in the background; the new one stays under the name.
  ASSERT_TRUE(eventually([&] { return !server_.participant("r", "alice").has_value(); }));
  auto session = engine_->get();
  auto current = session->room_named("w1/call");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->local_participant().identity().value, "alice2");
  EXPECT_TRUE(server_.participant("r", "alice2").has_value());
  // Absence is checked with a single look, after the old room has gone from the server; saw would
  // keep polling for an event that should not come.
  EXPECT_FALSE(saw_now(R"("event":"disconnected")")) << "the page's call goes on";
}

TEST_F(CallCommandsE2E, AFailedConnectReleasesTheSpeakersItOpened) {
  auto failed = call("call_connect", {{"room", "w1/call"}, {"url", server_.url()}, {"token", "not a token"},
                                      {"encrypted", false}});
  EXPECT_NE(failed.error, "");
  // Closed streams are counted too, so this holds even if the speakers have already been released.
  EXPECT_EQ(speaker_streams_built(), 1u) << "the connect opened the speakers";
  // Polled because the stream may close a little after the failure is answered.
  EXPECT_TRUE(eventually([&] { return speakers_open() == 0; }));
  EXPECT_TRUE(engine_->get()->room_names().empty());
}

TEST_F(CallCommandsE2E, SpeakersChosenDuringACallReopenOnlyForAnotherChoice) {
  ASSERT_EQ(connect("w1/call", "alice").value, "alice");
  // The baseline: connecting has opened one stream, on the default output.
  ASSERT_EQ(speakers_open(), 1);
  EXPECT_EQ(call("call_set_speakers", {{"device", "Desk speakers"}}).error, "");
  const size_t built = speaker_streams_built();
  // One stream from the connect plus one for the named device makes 2, although both are the same
  // speakers: the choice is compared, not the device behind it.
  EXPECT_EQ(built, 2u) << "another choice than the default opens the speakers anew";
  EXPECT_EQ(call("call_set_speakers", {{"device", "Desk speakers"}}).error, "");
  EXPECT_EQ(speaker_streams_built(), built) << "the same choice does not reopen";
  // Polled because the replaced stream may still be closing when the command has answered.
  EXPECT_TRUE(eventually([&] { return speakers_open() == 1; }));

  // A name no device has falls back to the default output; with none left to open, the call is silent.
  host_->set_devices({});
  // With the devices gone but the default still set to "spk", the fallback would have a name to
  // try; clearing it leaves nothing.
  host_->set_default(Direction::output, std::nullopt);
  EXPECT_EQ(call("call_set_speakers", {{"device", "no such speakers"}}).error, "the speakers could not be opened");
  EXPECT_TRUE(eventually([&] { return speakers_open() == 0; }));
}

TEST_F(CallCommandsE2E, LeavingAtTheEndGivesUpAfterItsDeadlineWhenALeaveHangs) {
  ASSERT_EQ(connect("w1/call", "alice").value, "alice");
  // The server reads nothing more: closing the signal connection waits for its own 3 s limit.
  ASSERT_TRUE(server_.stop_reading_signal("r", "alice"));
  // The capture starts before the leaving does, so the warning cannot slip by unrecorded.
  zorv_test::LogLines log({"zorv_lib::calls"});
  const auto start = std::chrono::steady_clock::now();
  // No limit is passed, so the default of 1500 ms applies, and the lower bound below has to change
  // along with it.
  rt_.block_on(leave_all_calls(engine_->get()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(log.has("the calls were not all left before the app ended"));
  // Both bounds are needed: less than 1500 ms would mean the leave did not hang, and 3 s or more
  // that the connection's own limit ended the wait.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3s) << "the signal connection's close limit: leaving was not abandoned";
}

}  // namespace
}  // namespace zorv_lib::calls

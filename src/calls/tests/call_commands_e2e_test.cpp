// The call commands and events against the test media server with a peer "bob", in this
// process (a loopback-only network namespace), without the program around them.
#include <gtest/gtest.h>

#include <future>

#include "calls/call_commands.h"
#include "livekit_ffi/audio_track_source.h"
#include "room/room.h"
#include "rtc_engine/server_test.h"

namespace zorv_lib::calls {
namespace {

using namespace std::chrono_literals;
namespace lp = livekit_protocol;
namespace room = livekit::room;
using commands::Dispatcher;
using livekit_test::MediaServer;
using zorv_desktop::Answer;
using zorv_desktop::Responder;

class CallCommandsE2E : public ::testing::Test {
 protected:
  CallCommandsE2E() {
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
    engine_ = std::make_shared<CallEngine>(CallEngine::Options{
        .runtime = rt_.handle(),
        .send =
            [this](std::string_view, std::string json) {
              std::lock_guard lock(mutex_);
              events_.push_back(std::move(json));
            },
        .start =
            [this] {
              zorv_call::session::SessionOptions o;
              o.audio.use_devices = false;
              o.audio.stats = false;
              o.room.engine.session.factory = factory_;
              return CallSession::start_engine(std::move(o));
            }});
    register_call_commands(dispatcher_, engine_);
  }
  ~CallCommandsE2E() override {
    for (auto& p : peers_) (void)rt_.block_on(p.room->close());
    (void)call("call_disconnect", commands::Json::object());
  }

  Answer call(std::string name, commands::Json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    Responder responder(name, [answer](Answer a) { answer->set_value(std::move(a)); });
    dispatcher_.invoke({.command = std::move(name), .args = std::move(args)}, responder);
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  bool saw(const std::string& part) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex_);
        for (auto& e : events_)
          if (e.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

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
  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ = livekit::server_test::loopback_factory();
  std::shared_ptr<CallEngine> engine_;
  Dispatcher dispatcher_{[this](std::function<void()> task) { rt_.spawn_blocking(std::move(task)).detach(); }};
  std::vector<room::Room::Connected> peers_;
  zorv_rt::Runtime rt_{livekit::server_test::runtime_options()};
};

TEST_F(CallCommandsE2E, BobsTrackReachesThePage) {
  auto joined = call("call_connect", {{"room", "w1/call"}, {"url", server_.url()}, {"token", MediaServer::token("r", "alice")}, {"encrypted", false}});
  ASSERT_EQ(joined.value, "alice") << joined.error;
  auto& bob = join_peer("bob");
  ASSERT_TRUE(saw("participant_joined"));
  auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto mic = room::track::LocalAudioTrack::create_audio_track("microphone", source, factory_);
  room::TrackPublishOptions publish;
  publish.source = room::track::TrackSource::Microphone;
  auto published = rt_.block_on(bob.room->local_participant().publish_track(room::track::LocalTrack(*mic), publish));
  ASSERT_TRUE(published);
  EXPECT_TRUE(saw(R"("event":"track")"));
}

}  // namespace
}  // namespace zorv_lib::calls

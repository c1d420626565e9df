#pragma once
// A call session against the test media server, with plain rooms as the other participants:
// the session joins as "alice", the others ("bob", "carol") are Rooms of the room client.
// Waits are for states, each with a limit.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_test/media_server.h"
#include "room/room.h"
#include "session/call_session.h"
#include "session/codec_answers.h"
#include "zorv_rt/runtime.h"
#include "zorv_test/eventually.h"

namespace zorv_call::session::test {

using namespace std::chrono_literals;
using livekit_test::MediaServer;

using zorv_test::eventually;

class SessionFixture : public ::testing::Test {
 public:
  // The session's options for a test: no sound devices unless `audio` says otherwise, the room
  // client on loopback, quick codec checks.
  SessionOptions session_options() {
    SessionOptions o;
    o.audio.use_devices = false;
    o.audio.stats = false;
    o.room.engine.session.factory = factory_;
    o.check_after_join = 300ms;
    o.check_after_change = 300ms;
    return o;
  }

  void start(SessionOptions o) {
    auto started = CallSession::start_engine(std::move(o));
    session_ = started.session;
    events_.emplace(std::move(started.events));
  }
  void start() { start(session_options()); }

  void TearDown() override {
    for (auto& peer : peers_) (void)rt_.block_on(peer.room->close());
    if (session_) {
      for (auto& name : joined_) rt_.block_on(session_->leave(name));
    }
    session_.reset();
  }

  // The session joins the server's room `server_room` as alice, under the session's name `room`.
  void join(const std::string& room = "page/r", const std::string& server_room = "r") {
    auto joined = rt_.block_on(session_->connect(room, server_.url(), MediaServer::token(server_room, "alice"), false));
    ASSERT_TRUE(joined) << joined.error();
    joined_.push_back(room);
  }

  // Another participant, as a plain room.
  livekit::room::Room::Connected& peer(const std::string& identity, const std::string& server_room = "r") {
    livekit::room::RoomOptions o;
    o.engine.session.factory = factory_;
    auto c = rt_.block_on(livekit::room::Room::connect(server_.url(), MediaServer::token(server_room, identity), o));
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    peers_.push_back(std::move(*c));
    return peers_.back();
  }

  // Waits until `who` is subscribed to a track of alice's: only a track that has been sent can
  // be seen to end at the server.
  bool hears_alice(livekit::room::Room::Connected& who, std::chrono::milliseconds limit = 20s) {
    return eventually(
        [&] {
          while (auto e = who.events.try_recv())
            if (auto* s = std::get_if<livekit::room::RoomEvent::TrackSubscribed>(&e->event);
                s && s->participant.identity().value == "alice")
              return true;
          return false;
        },
        limit);
  }

  // What the participant says about the codecs it reads, as our program would.
  void say_codecs(livekit::room::Room& room, bool red) {
    livekit::room::DataPublish m;
    const auto text = codecs_payload(false, red);
    m.payload.assign(text.begin(), text.end());
    m.topic = std::string(kCodecsTopic);
    m.reliable = true;
    auto sent = rt_.block_on(room.publish_data(std::move(m)));
    ASSERT_TRUE(sent) << sent.error().to_string();
  }

  // The session's microphone record, as far as tests read it.
  std::optional<OwnMicrophone::Seen> microphone() { return session_->own_microphone().seen_for_testing(); }

  // Alice's microphone tracks as the server sees them.
  std::vector<livekit_protocol::TrackInfo> server_microphones(const std::string& server_room = "r") {
    std::vector<livekit_protocol::TrackInfo> out;
    auto info = server_.participant(server_room, "alice");
    if (!info) return out;
    for (const auto& t : info->tracks)
      if (t.source == livekit_protocol::TrackSource::Microphone) out.push_back(t);
    return out;
  }

  // Every call event queued so far.
  std::vector<CallEvent> drain() {
    std::vector<CallEvent> out;
    while (auto e = events_->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Waits for a microphone event of `room`; the others on the way are dropped.
  std::optional<event::Microphone> next_microphone_event(const std::string& room, std::chrono::milliseconds limit = 20s) {
    std::optional<event::Microphone> got;
    eventually(
        [&] {
          while (auto e = events_->try_recv())
            if (auto* m = std::get_if<event::Microphone>(&*e); m && m->room == room) {
              got = *m;
              return true;
            }
          return false;
        },
        limit);
    return got;
  }

  MicrophoneOptions default_microphone() { return MicrophoneOptions{}; }

  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ = [] {
    livekit_ffi::PeerConnectionFactoryOptions o;
    o.loopback_only = true;
    return livekit_ffi::create_peer_connection_factory(o);
  }();
  zorv_rt::Runtime rt_{[] {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 4;
    return o;
  }()};
  std::shared_ptr<CallSession> session_;
  std::optional<zorv_rt::mpsc::UnboundedReceiver<CallEvent>> events_;
  std::deque<livekit::room::Room::Connected> peers_;  // a deque: peer() hands out references
  std::vector<std::string> joined_;
};

}  // namespace zorv_call::session::test

#pragma once
// A call session in the test media server's rooms beside a plain `Room` peer "bob": the session's
// call events, and waiting for what bob sees.
#include <gtest/gtest.h>

#include <set>

#include "../../../room-client/tests/room/room_fixture.h"
#include "h265_reading_decoders.h"
#include "session/call_session.h"

namespace zorv_call::session::test {

using namespace std::chrono_literals;
using livekit::room::RoomEvent;

class ShareLive : public livekit::room::test::RoomFixture {
 public:
  // Set by a suite whose session stands for a program that reads H.265 (and so may send it).
  inline static bool reads_h265 = false;
  CallSession::Started started = [this] {
    SessionOptions o;
    o.audio.use_devices = false;
    o.audio.stats = false;
    o.room.engine.session.factory = reads_h265 ? bridge_test::h265_reading_factory() : factory_;
    // Codec checks come soon after a join or an answer, so tests need not wait seconds.
    o.check_after_join = 300ms;
    o.check_after_change = 300ms;
    return CallSession::start_engine(std::move(o));
  }();
  std::shared_ptr<CallSession> session = started.session;

  void TearDown() override {
    for (auto& room : joined_) rt_.block_on(session->leave(room));
    for (auto& bob : peers_)
      if (!left_.contains(bob.room.get())) close(*bob.room);
  }

  // The session joins `room` as "alice".
  void session_joins(const std::string& room) {
    auto identity = rt_.block_on(session->connect(room, server_.url(), livekit_test::MediaServer::token(room, "alice"), false));
    ASSERT_TRUE(identity) << identity.error();
    joined_.push_back(room);
  }
  // A plain room "bob" (or another identity) in `room`; kept until the test ends.
  livekit::room::Room::Connected& peer_joins(const std::string& identity, const std::string& room = "r") {
    peers_.push_back(join(identity, room));
    return peers_.back();
  }

  // `peer` leaves its room (before the test ends).
  void peer_leaves(livekit::room::Room::Connected& peer) {
    close(*peer.room);
    left_.insert(peer.room.get());
  }

  // Call events until `pred` accepts one (20 s at most); those on the way are kept in `seen`.
  template <class Pred>
  bool event_until(Pred pred, std::vector<CallEvent>* seen = nullptr) {
    return livekit::server_test::pick_event(rt_, started.events, 20s, [&](CallEvent& e) -> std::optional<bool> {
             bool hit = pred(e);
             if (seen) seen->push_back(e);
             return hit ? std::optional<bool>(true) : std::nullopt;
           })
        .has_value();
  }
  // The events queued now, after a short settling time.
  std::vector<CallEvent> events_now(zorv_rt::Duration settle = 300ms) {
    std::this_thread::sleep_for(settle);
    std::vector<CallEvent> out;
    while (auto e = started.events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  template <class Kind>
  static std::vector<Kind> of_kind(const std::vector<CallEvent>& events) {
    std::vector<Kind> out;
    for (const auto& e : events)
      if (auto* k = std::get_if<Kind>(&e)) out.push_back(*k);
    return out;
  }

  // `peer` tells the room which codecs it reads, as the program does.
  void says_it_reads_hevc(livekit::room::Room::Connected& peer, bool hevc) {
    livekit::room::DataPublish message;
    const std::string payload = hevc ? R"({"hevc":true,"red":false})" : R"({"hevc":false,"red":false})";
    message.payload.assign(payload.begin(), payload.end());
    message.topic = "zorv.codecs";
    auto sent = rt_.block_on(peer.room->publish_data(std::move(message)));
    EXPECT_TRUE(sent);
  }

  // The tracks the server holds for alice in `room`.
  std::vector<livekit_protocol::TrackInfo> alice_tracks(const std::string& room = "r") {
    auto alice = server_.participant(room, "alice");
    return alice ? alice->tracks : std::vector<livekit_protocol::TrackInfo>{};
  }

 private:
  std::vector<std::string> joined_;
  std::deque<livekit::room::Room::Connected> peers_;
  std::set<const livekit::room::Room*> left_;
};

}  // namespace zorv_call::session::test

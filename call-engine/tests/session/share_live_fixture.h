#pragma once
// A call session in the test media server's rooms beside a plain `Room` peer "bob": the session's
// call events, and waiting for what bob sees.
#include <gtest/gtest.h>

#include <api/video/video_sink_interface.h>

#include <set>

#include "../../../room-client/tests/room/room_fixture.h"
#include "frame_counter.h"
#include "h265_reading_decoders.h"
#include "session/call_session.h"

namespace zorv_call::session::test {

using namespace std::chrono_literals;
using livekit::room::RoomEvent;
using livekit::room::track::TrackSource;

class ShareLive : public livekit::room::test::RoomFixture {
 public:
  // Set by a suite whose session stands for a program that reads H.265 (and so may send it).
  inline static bool reads_h265 = false;
  // Set by a suite that moves the session's time by hand.
  inline static std::shared_ptr<zorv_rt::ManualClock> watch_clock;
  CallSession::Started started = [this] {
    SessionOptions o;
    o.audio.use_devices = false;
    o.audio.stats = false;
    o.room.engine.session.factory = reads_h265 ? bridge_test::h265_reading_factory() : factory_;
    // Codec checks come soon after a join or an answer, so tests need not wait seconds.
    o.check_after_join = 300ms;
    o.check_after_change = 300ms;
    o.clock = watch_clock;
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

  // Once the session has read every message `peer` sent before: a message sent after them comes
  // back as a call event, in order. The events on the way go into `seen`.
  bool read_all_of(livekit::room::Room::Connected& peer, std::vector<CallEvent>& seen) {
    livekit::room::DataPublish message;
    const std::string payload = "read?";
    message.payload.assign(payload.begin(), payload.end());
    message.topic = "zorv.test.marker";
    if (!rt_.block_on(peer.room->publish_data(std::move(message)))) return false;
    return event_until([](const CallEvent& e) {
      auto* d = std::get_if<event::Data>(&e);
      return d && d->topic == "zorv.test.marker";
    }, &seen);
  }

  // bob's subscription of alice's track of that source (and of that sid, when given), once it came.
  std::optional<livekit::room::RemoteTrackPublication> bob_gets(livekit::room::Room::Connected& bob,
                                                                TrackSource source, const std::string& sid = {}) {
    std::optional<livekit::room::RemoteTrackPublication> got;
    wait_for(bob.events, [&](const RoomEvent& e) {
      auto* s = std::get_if<RoomEvent::TrackSubscribed>(&e.event);
      if (!s || s->publication.source() != source || (!sid.empty() && s->publication.sid().value != sid)) return false;
      got = s->publication;
      return true;
    });
    return got;
  }

  // Frames bob decodes of the publication within a few seconds (at least 5 when it runs); the
  // width of the last one in `width`.
  int frames_at_bob(const livekit::room::RemoteTrackPublication& publication, int* width = nullptr) {
    bridge_test::FrameCounter frames;
    auto track = publication.track();
    if (!track) return 0;
    auto* video = static_cast<webrtc::VideoTrackInterface*>(track->inner()->rtc_track->rtc_track());
    video->AddOrUpdateSink(&frames, rtc::VideoSinkWants());
    eventually([&] { return frames.frames >= 5; });
    video->RemoveSink(&frames);
    if (width) *width = frames.width;
    return frames.frames;
  }

  // The sid of the running share; empty when none runs.
  std::string share_sid() {
    return session->own_screen().sid_for_testing();
  }
  // The codec alice's sender of the track `sid` in `room` negotiated with the server (the first
  // it sends with).
  std::string sent_mime(const std::string& sid, const std::string& room = "r") {
    auto handle = session->room_named(room);
    if (!handle) return {};
    for (const auto& [track_sid, publication] : handle->local_participant().track_publications()) {
      if (track_sid.value != sid) continue;
      auto track = publication.track();
      auto transceiver = track ? track->transceiver() : nullptr;
      auto sender = transceiver ? transceiver->sender() : nullptr;
      if (!sender) return {};
      auto codecs = sender->get_parameters().codecs;
      return codecs.empty() ? std::string() : codecs.front().mime_type;
    }
    return {};
  }

  // The tracks the server holds for alice in `room`.
  std::vector<livekit_protocol::TrackInfo> alice_tracks(const std::string& room = "r") {
    auto alice = server_.participant(room, "alice");
    return alice ? alice->tracks : std::vector<livekit_protocol::TrackInfo>{};
  }
  // Alice's tracks at the server as "sid (name)", for failures.
  std::string alice_track_list(const std::string& room = "r") {
    std::string out;
    for (const auto& t : alice_tracks(room)) out += (out.empty() ? "" : ", ") + t.sid + " (" + t.name + ")";
    return out.empty() ? "none" : out;
  }

 private:
  std::vector<std::string> joined_;
  std::deque<livekit::room::Room::Connected> peers_;
  std::set<const livekit::room::Room*> left_;
};

}  // namespace zorv_call::session::test

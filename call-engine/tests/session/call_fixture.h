#pragma once
// A call session in room "a" as "me" against the test media server, with plain rooms as the
// other participants: joining them, publishing their media, and waiting for call events with
// a limit.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "participants/mini_room.h"
#include "room/room.h"
#include "rtc_engine/server_test.h"
#include "session/call_session.h"
#include "zorv_test/eventually.h"

namespace zorv_call::session::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using livekit::room::LocalTrackPublication;
using livekit::room::Room;
using livekit::room::RoomEvent;
using livekit::room::RoomOptions;
using livekit::room::TrackPublishOptions;
using livekit_test::MediaServer;
using Media = livekit::room::participant::test::Media;

using zorv_test::eventually;

// Every worker of the runtime held until released, as a machine busy elsewhere holds them. The
// workers share the latches: a released one still reads its latch as this goes.
class HeldWorkers {
 public:
  HeldWorkers(zorv_rt::Runtime& rt, size_t workers) : latches_(std::make_shared<Latches>(workers)) {
    for (size_t i = 0; i < workers; ++i)
      rt.spawn([](std::shared_ptr<Latches> l) -> asio::awaitable<void> {
          l->started.count_down();
          l->released.wait();
          co_return;
        }(latches_), "held worker").detach();
    latches_->started.wait();
  }
  ~HeldWorkers() { latches_->released.count_down(); }

 private:
  struct Latches {
    explicit Latches(size_t workers) : started(static_cast<std::ptrdiff_t>(workers)) {}
    std::latch started;
    std::latch released{1};
  };
  std::shared_ptr<Latches> latches_;
};

class CallFixture : public ::testing::Test {
 public:
  explicit CallFixture(MediaServer::Options server = {}) : server_(server) {
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
  }

  void TearDown() override {
    if (session_) {
      for (auto& name : session_->room_names()) rt_.block_on(session_->leave(name));
    }
    for (auto& p : peers_) (void)rt_.block_on(p.room->close());
  }

  // The session with the given audio and, when given, its own clock and room guard (none by default).
  void start_session(AudioEngineOptions audio = quiet_audio(), std::shared_ptr<zorv_rt::Clock> clock = nullptr,
                     std::shared_ptr<RoomGuard> guard = nullptr) {
    SessionOptions o;
    o.audio = std::move(audio);
    o.clock = std::move(clock);
    o.room.engine.session.factory = factory_;
    auto started = CallSession::start_engine(std::move(o), std::move(guard));
    session_ = started.session;
    events_.emplace(std::move(started.events));
  }

  static AudioEngineOptions quiet_audio() {
    AudioEngineOptions a;
    a.use_devices = false;
    a.stats = false;
    return a;
  }

  // The session joins `room` as `identity`; answers the local identity.
  std::string connect(const std::string& room = "a", const std::string& identity = "me", bool encrypted = false) {
    auto joined = rt_.block_on(session_->connect(room, server_.url(), MediaServer::token(room, identity), encrypted));
    EXPECT_TRUE(joined) << joined.error();
    return joined ? *joined : std::string();
  }

  // A plain room joins as another participant.
  Room::Connected& join_peer(const std::string& identity, const std::string& room = "a",
                             std::optional<livekit::room::E2eeOptions> e2ee = std::nullopt) {
    RoomOptions o;
    o.engine.session.factory = factory_;
    if (e2ee) o.encryption = std::move(e2ee);
    auto c = rt_.block_on(Room::connect(server_.url(), MediaServer::token(room, identity), std::move(o)));
    if (!c) ADD_FAILURE() << c.error().to_string();
    peers_.push_back(std::move(*c));
    return peers_.back();
  }

  LocalTrackPublication publish(Room& room, livekit::room::track::LocalTrack track,
                                livekit::room::track::TrackSource source, bool simulcast = false) {
    TrackPublishOptions o;
    o.source = source;
    o.simulcast = simulcast;
    auto p = rt_.block_on(room.local_participant().publish_track(std::move(track), o));
    EXPECT_TRUE(p) << p.error().to_string();
    return *p;
  }

  void send_data(Room& room, const std::string& topic, const std::string& payload) {
    livekit::room::DataPublish d;
    d.payload.assign(payload.begin(), payload.end());
    d.topic = topic;
    auto sent = rt_.block_on(room.publish_data(std::move(d)));
    EXPECT_TRUE(sent) << sent.error().to_string();
  }

  // Call events until `pick` accepts one (within `limit`); every event on the way is kept.
  template <class T>
  std::optional<T> next_event(std::function<bool(const T&)> pick = {}, zorv_rt::Duration limit = 20s) {
    return rt_.block_on([](CallFixture& f, std::function<bool(const T&)> pick,
                           zorv_rt::Duration limit) -> asio::awaitable<std::optional<T>> {
      auto deadline = zorv_rt::sleep_branch(limit);
      for (;;) {
        auto ready = co_await zorv_rt::select(*f.events_, deadline);
        if (ready.index() == 1) co_return std::nullopt;
        auto& e = std::get<0>(ready);
        if (!e) co_return std::nullopt;
        f.seen_.push_back(*e);
        if (auto* t = std::get_if<T>(&*e); t && (!pick || pick(*t))) co_return *t;
      }
    }(*this, std::move(pick), limit));
  }

  // Every call event that comes within `d`.
  std::vector<CallEvent> events_for(zorv_rt::Duration d) {
    std::vector<CallEvent> got;
    rt_.block_on([](CallFixture& f, std::vector<CallEvent>& got, zorv_rt::Duration d) -> asio::awaitable<void> {
      auto deadline = zorv_rt::sleep_branch(d);
      for (;;) {
        auto ready = co_await zorv_rt::select(*f.events_, deadline);
        if (ready.index() == 1) co_return;
        auto& e = std::get<0>(ready);
        if (!e) co_return;
        got.push_back(*e);
      }
    }(*this, got, d));
    seen_.insert(seen_.end(), got.begin(), got.end());
    return got;
  }

  // The players of the audio engine whose key starts with `prefix`.
  size_t players(const std::string& prefix) {
    auto& shared = session_->audio()->shared();
    std::lock_guard lock(shared->mu);
    size_t n = 0;
    for (auto& [key, _] : shared->state.players) n += key.starts_with(prefix);
    return n;
  }

  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ = livekit::server_test::loopback_factory();
  std::shared_ptr<CallSession> session_;
  std::optional<zorv_rt::mpsc::UnboundedReceiver<CallEvent>> events_;
  std::vector<CallEvent> seen_;
  std::deque<Room::Connected> peers_;  // a deque: join_peer hands out references
  zorv_rt::Runtime rt_{livekit::server_test::runtime_options()};
};

}  // namespace zorv_call::session::test

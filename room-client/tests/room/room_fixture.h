#pragma once
// Rooms against the test media server: joining, waiting for events with a limit, closing.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "../rtc_engine/server_test.h"
#include "livekit_ffi/audio_track_source.h"
#include "plugin/plugin_registry.h"
#include "room/room.h"

namespace livekit::room::test {

using namespace server_test;

// A plugin registered for the test's lifetime that records every token it is handed.
class TokenPlugin {
 public:
  TokenPlugin() {
    std::lock_guard lock(mutex());
    tokens_list().clear();
    plugin::PluginRegistry::register_plugin("token-recorder",
                                            std::make_shared<plugin::Plugin>(nullptr, std::vector<void*>{}, &on_token));
  }
  ~TokenPlugin() { plugin::PluginRegistry::unregister_plugin("token-recorder"); }
  std::vector<std::string> tokens() const {
    std::lock_guard lock(mutex());
    return tokens_list();
  }

 private:
  static void on_token(const char*, const char* token) {
    std::lock_guard lock(mutex());
    tokens_list().push_back(token);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& tokens_list() {
    static std::vector<std::string> t;
    return t;
  }
};

class RoomFixture : public server_test::ServerTest {
 public:
  RoomOptions options() {
    RoomOptions o;
    o.engine.session.factory = factory_;
    return o;
  }

  Room::Connected join(const std::string& identity, const std::string& room = "r") {
    return join_with(identity, options(), room);
  }
  Room::Connected join_with(const std::string& identity, RoomOptions o, const std::string& room = "r") {
    auto c = rt_.block_on(Room::connect(server_.url(), MediaServer::token(room, identity), std::move(o)));
    if (!c) ADD_FAILURE() << c.error().to_string();
    return std::move(*c);
  }

  // Events until `pred` accepts one (20 s at most); the ones on the way are kept in `seen`.
  template <class Pred>
  bool wait_for(zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& rx, Pred pred, std::vector<RoomEvent>* seen = nullptr) {
    return server_test::pick_event(rt_, rx, 20s, [&](RoomEvent& e) -> std::optional<bool> {
      bool hit = pred(e);
      if (seen) seen->push_back(std::move(e));
      if (hit) return true;
      return std::nullopt;
    }).has_value();
  }

  // The first event `pred` accepts, within 20 s.
  template <class Pred>
  std::optional<RoomEvent> first_event(zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& rx, Pred pred) {
    return server_test::pick_event(rt_, rx, 20s, [&](RoomEvent& e) -> std::optional<RoomEvent> {
      if (pred(e)) return std::move(e);
      return std::nullopt;
    });
  }

  template <class T>
  bool wait_for(zorv_rt::mpsc::UnboundedReceiver<RoomEvent>& rx, std::vector<RoomEvent>* seen = nullptr) {
    return wait_for(rx, [](const RoomEvent& e) { return is<T>(e); }, seen);
  }

  template <class T>
  static bool is(const RoomEvent& e) {
    return std::holds_alternative<T>(e.event);
  }
  template <class T>
  static std::size_t count(const std::vector<RoomEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const RoomEvent& e) { return is<T>(e); });
  }

  // Hands the room one engine event on the runtime, as its room task would.
  void inject(Room& room, rtc_engine::EngineEvent event) {
    rt_.block_on([](Room& r, rtc_engine::EngineEvent e) -> asio::awaitable<void> {
      r.handle_engine_event_for_test(std::move(e));
      co_return;
    }(room, std::move(event)));
  }

  // Closing ends every task of the room.
  void close_tasks(Room& room) {
    auto r = rt_.block_on(room.close());
    EXPECT_TRUE(r);
    EXPECT_EQ(room.running_tasks(), 0u);
  }
  // ... and its detached work.
  void close(Room& room) {
    close_tasks(room);
    EXPECT_TRUE(eventually([&] { return room.running_work() == 0; })) << room.running_work();
  }

  // A microphone track published by `room`.
  std::optional<LocalTrackPublication> publish_microphone(Room& room, const std::string& name = "microphone",
                                                         track::TrackSource kind = track::TrackSource::Microphone) {
    auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
    auto mic = track::LocalAudioTrack::create_audio_track(name, source, factory_);
    if (!mic) return std::nullopt;
    TrackPublishOptions o;
    o.source = kind;
    auto p = rt_.block_on(room.local_participant().publish_track(track::LocalTrack(*mic), o));
    if (!p) {
      ADD_FAILURE() << p.error().to_string();
      return std::nullopt;
    }
    return *p;
  }

  // Alice hears of bob, then publishes a microphone that bob subscribes to.
  void microphone_reaches_bob(Room::Connected& alice, Room::Connected& bob, std::optional<LocalTrackPublication>& mic) {
    ASSERT_TRUE(wait_for<RoomEvent::ParticipantConnected>(alice.events));
    mic = publish_microphone(*alice.room);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(wait_for<RoomEvent::TrackSubscribed>(bob.events));
  }

  // Encryption with alice's key, known to everyone who joins with it.
  static E2eeOptions alice_key() {
    livekit_ffi::KeyProviderOptions o;
    o.key_ring_size = 16;
    o.ratchet_salt = {'s', 'a', 'l', 't'};
    e2ee::KeyProvider p(livekit_ffi::new_key_provider(o));
    EXPECT_TRUE(p.set_key(participant::ParticipantIdentity{"alice"}, 0, std::vector<std::uint8_t>(16, 7)));
    return E2eeOptions{p};
  }
};

}  // namespace livekit::room::test

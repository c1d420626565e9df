#pragma once
// Alice and Bob in room "r" on a test media server of their own over loopback, each having
// seen the other join; closed when the object goes. For benchmarks run inside the loopback
// namespace.
#include <optional>
#include <string>
#include <thread>

#include "client/transport/network_transport.h"
#include "livekit_test/media_server.h"
#include "room/room.h"
#include "zorv_rt/runtime.h"

namespace bench_support {

struct TwoRooms {
  TwoRooms() {
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
    alice = join("alice");
    bob = join("bob");
    if (!alice || !bob) return;
    for (int i = 0; i < 2000 && !alice->room->participant_by_identity("bob"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 2000 && !bob->room->participant_by_identity("alice"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TwoRooms() {
    if (alice) (void)rt.block_on(alice->room->close());
    if (bob) (void)rt.block_on(bob->room->close());
  }

  std::optional<livekit::room::Room::Connected> join(const std::string& identity) {
    livekit::room::RoomOptions o;
    o.engine.session.factory = factory;
    auto c = rt.block_on(
        livekit::room::Room::connect(server.url(), livekit_test::MediaServer::token("r", identity), o));
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  livekit_test::MediaServer server;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  zorv_rt::Runtime rt;
  std::optional<livekit::room::Room::Connected> alice;
  std::optional<livekit::room::Room::Connected> bob;
};

}  // namespace bench_support

/*
 * Gives each test a server, a peer connection factory and a runtime of its own, and joined() hands
 * out participants whose connections and data channels are already up. Tests keep those
 * participants as locals, so they are gone before the runtime and server they use.
 */
#pragma once
// A media server and bare participants joining it, for the server's own tests.
#include <gtest/gtest.h>

#include "client/transport/network_transport.h"
#include "livekit_test/media_server.h"
#include "test_participant.h"

namespace media_server_test {

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() : rt_(runtime_options()) { livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt); }

  static zorv_rt::RuntimeOptions runtime_options() {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 3;
    return o;
  }

  std::unique_ptr<TestParticipant> joined(const std::string& identity, bool single = false,
                                          const std::string& room = "r") {
    auto p = std::make_unique<TestParticipant>(rt_, factory_);
    EXPECT_TRUE(p->join(server_.url(), livekit_test::MediaServer::token(room, identity), single))
        << identity << ": " << p->error;
    EXPECT_TRUE(p->wait_connected()) << identity << ": " << p->error;
    return p;
  }

  // Empty when the room has nobody of that name, so a sid needed for a later comparison must be
  // read before the participant leaves or moves.
  std::string sid_of(const std::string& identity, const std::string& room = "r") {
    auto info = server_.participant(room, identity);
    return info ? info->sid : std::string();
  }

  livekit_test::MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ =
      livekit_ffi::create_peer_connection_factory(livekit_ffi::PeerConnectionFactoryOptions{.loopback_only = true});
  zorv_rt::Runtime rt_;
};

}  // namespace media_server_test

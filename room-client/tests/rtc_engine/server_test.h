#pragma once
// Engines, sessions and rooms against the test media server: one runtime, a loopback-only peer
// connection factory and the server per test, and waiting for an event with a limit.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include "client/transport/network_transport.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_test/media_server.h"
#include "protocol/data_packet.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"
#include "zorv_test/eventually.h"

namespace livekit::server_test {

// What every test against the server writes with.
namespace lp = livekit_protocol;
namespace asio = boost::asio;
using livekit_test::MediaServer;
using namespace std::chrono_literals;

inline zorv_rt::RuntimeOptions runtime_options() {
  zorv_rt::RuntimeOptions o;
  o.worker_threads = 4;
  return o;
}

inline std::shared_ptr<livekit_ffi::PeerConnectionFactory> loopback_factory() {
  livekit_ffi::PeerConnectionFactoryOptions o;
  o.loopback_only = true;
  return livekit_ffi::create_peer_connection_factory(o);
}

// A user packet carrying `text`.
inline livekit_protocol::DataPacket user_packet(const std::string& text) {
  livekit_protocol::UserPacket user;
  user.payload.assign(text.begin(), text.end());
  livekit_protocol::DataPacket p;
  p.value = livekit_protocol::DataPacket::User{std::move(user)};
  return p;
}

// The first answer `pick` gives, offered each event of `rx` in turn (it may take the event);
// nullopt once `limit` passed or the channel ended.
template <class Event, class Pick>
boost::asio::awaitable<std::invoke_result_t<Pick&, Event&>> first_picked(zorv_rt::mpsc::UnboundedReceiver<Event>& rx,
                                                                         zorv_rt::Duration limit, Pick pick) {
  auto deadline = zorv_rt::sleep_branch(limit);
  for (;;) {
    auto ready = co_await zorv_rt::select(rx, deadline);
    if (ready.index() == 1) co_return std::nullopt;
    auto& e = std::get<0>(ready);
    if (!e) co_return std::nullopt;
    auto picked = pick(*e);
    if (picked) co_return std::move(picked);
  }
}

template <class Event, class Pick>
std::invoke_result_t<Pick&, Event&> pick_event(zorv_rt::Runtime& rt, zorv_rt::mpsc::UnboundedReceiver<Event>& rx,
                                                zorv_rt::Duration limit, Pick pick) {
  return rt.block_on(first_picked(rx, limit, std::move(pick)));
}

// The first event holding a `T` within `limit` (others on the way are skipped).
template <class T, class Event>
std::optional<T> next_of(zorv_rt::Runtime& rt, zorv_rt::mpsc::UnboundedReceiver<Event>& rx, zorv_rt::Duration limit) {
  return pick_event(rt, rx, limit, [](Event& e) -> std::optional<T> {
    if (auto* t = std::get_if<T>(&e.event)) return std::move(*t);
    return std::nullopt;
  });
}

// The server, the factory and the runtime of one test, the runtime going first.
class ServerTest : public ::testing::Test {
 public:
  ServerTest() : rt_(runtime_options()) { signal_client::shared_websocket_transport()->set_proxy(std::nullopt); }

  // `Client` (an engine or a session) connected to room "r" as `identity`.
  template <class Client, class Options>
  typename Client::Connected connect_as(const std::string& identity, const Options& options) {
    auto c = rt_.block_on(Client::connect(server_.url(), livekit_test::MediaServer::token("r", identity), options));
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return std::move(*c);
  }

  // The tests' wait for a state, at hand in every fixture built on this one.
  template <class F>
  static bool eventually(F&& f, std::chrono::milliseconds limit = zorv_test::kEventuallyLimit) {
    return zorv_test::eventually(std::forward<F>(f), limit);
  }

  livekit_test::MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ = loopback_factory();
  zorv_rt::Runtime rt_;
};

}  // namespace livekit::server_test

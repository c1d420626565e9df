/*
 * Base of the end-to-end tests. SignalE2eTest owns one server and one runtime, and its helpers run
 * a client coroutine on that runtime while the test thread waits for the result. The bool
 * parameter selects TCP or TLS, and the constructor sets up the shared transport to match. The
 * free functions build and read mute requests, which serve as recognizable traffic.
 */
#pragma once
// A runtime, a LiveKit test server on loopback and helpers to drive the client from tests.
#include <gtest/gtest.h>

#include <thread>

#include "client/join.h"
#include "client/signal_client.h"
#include "client/transport/network_transport.h"
#include "livekit_test/livekit_test_server.h"
#include "zorv_rt/runtime.h"
#include "zorv_test/eventually.h"

namespace e2e {

using namespace livekit::signal_client;
using namespace std::chrono_literals;
namespace lp = livekit_protocol;
namespace asio = boost::asio;

using zorv_test::eventually;

inline zorv_rt::RuntimeOptions runtime_options(std::shared_ptr<zorv_rt::Clock> clock = nullptr) {
  zorv_rt::RuntimeOptions o;
  o.worker_threads = 3;
  o.clock = std::move(clock);
  return o;
}

inline lp::SignalRequest mute(std::string sid) {
  lp::SignalRequest r;
  r.message = lp::SignalRequest::Mute{lp::MuteTrackRequest{std::move(sid), true}};
  return r;
}

// Requests without a message or of another kind are skipped; the rest keep their order of arrival.
inline std::vector<std::string> muted_sids(const std::vector<lp::SignalRequest>& received) {
  std::vector<std::string> out;
  for (auto& r : received)
    if (r.message)
      if (auto* m = std::get_if<lp::SignalRequest::Mute>(&*r.message)) out.push_back(m->value.sid);
  return out;
}

// The server (TCP or TLS) and a runtime whose tasks run the client.
class SignalE2eTest : public ::testing::TestWithParam<bool> {
 protected:
  explicit SignalE2eTest(std::shared_ptr<zorv_rt::Clock> clock = nullptr)
      : server_(livekit_test::LiveKitTestServer::Options{GetParam(), std::nullopt}), rt_(runtime_options(clock)) {
    // The transport outlives a single test, so the CA is added and a leftover proxy cleared before
    // the client connects.
    if (GetParam()) shared_websocket_transport()->add_trusted_certificate(server_.ca_pem());
    shared_websocket_transport()->set_proxy(std::nullopt);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::expected<SignalClient::Connected, SignalError> connect(std::string token = "tok", SignalOptions options = {},
                                                              std::optional<lp::SessionDescription> offer = std::nullopt) {
    return run(SignalClient::connect(server_.url(), std::move(token), std::move(options), std::move(offer)));
  }

  // Declared before the runtime and so destroyed after it: the runtime goes first, while the
  // server still exists.
  livekit_test::LiveKitTestServer server_;
  zorv_rt::Runtime rt_;
};

inline std::string scheme_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; }

}  // namespace e2e

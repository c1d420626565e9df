#pragma once
// The options of one signaling client, with every time limit the client uses. The limits
// run on the runtime's clock (zorv_rt::Clock), which tests replace.
#include <chrono>
#include <memory>
#include <optional>
#include <string>


namespace livekit::signal_client {

using namespace std::chrono_literals;

// Which client library connects. The default name is the one the SDK table maps to 8.
struct SignalSdkOptions {
  std::string sdk = "rust";
  std::optional<std::string> version;
  std::optional<std::string> other_sdks;
};

struct SignalOptions {
  SignalSdkOptions sdk_options;
  // Time limit for opening the WebSocket.
  std::chrono::nanoseconds connect_time_limit = 5s;
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool single_peer_connection = false;
  bool legacy_client_protocol = false;

  // How long connect waits for the server's join response once the WebSocket is open.
  std::chrono::nanoseconds join_time_limit = 5s;
  // Time limit of the validate request that explains a refused connect.
  std::chrono::nanoseconds validate_time_limit = 3s;
  // How long closing a stream gives its send task to write what is queued.
  std::chrono::nanoseconds close_task_timeout = 3s;
  // Time limit of one WebSocket write; a stalled write fails the stream instead of holding
  // a send (and with it the lifecycle lock) forever.
  std::chrono::nanoseconds write_time_limit = 10s;
};

}  // namespace livekit::signal_client

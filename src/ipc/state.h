// The state the connections of other programs share: one IpcState per process, one
// IpcConnection per live connection, and the small value types of a request's outcome.
//
// Every field that changes after start has a mutex of its own, held only for a lookup, an
// insertion, a removal or a copy, never across a wait. Where two nest, `pairing` comes before
// `pair_limiter` and `connections` before `apps`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/outbox.h"
#include "lib/connected_apps.h"
#include "zorv_rt/oneshot.h"

namespace zorv_lib::ipc {

using Json = nlohmann::json;  // keys kept in ascending byte order, as the wire wants them

enum IpcErrorCode : std::int64_t {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kNotLetIn = 4001,
  kUnknownToken = 4002,
  kRefused = 4003,
  kMissingScope = 4004,
  kNotAsked = 4005,
  kNoAnswer = 4006,
  kAnsweredWithError = 4007,
  kTooManyConnections = 4008,
};

struct IpcError {
  std::int64_t code = 0;
  std::string message;
  bool operator==(const IpcError&) const = default;
};
IpcError rpc_error(std::int64_t code, std::string message);

// The web application's reply to a forwarded call: a result, or an error text.
struct UiReply {
  std::optional<Json> result;
  std::string error;  // meaningful when there is no result
  static UiReply of_result(Json value) { return {std::move(value), {}}; }
  static UiReply of_error(std::string text) { return {std::nullopt, std::move(text)}; }
};

// What the subsystem asks of the shell.
struct IpcHooks {
  std::function<void(std::string_view event, Json payload)> emit_event;  // to the window "main" (Qt takes the plain name)
  std::function<void()> show_main_window;
};

// Asks a connection to end: no more reading, what is queued is still written.
class CloseSignal {
 public:
  explicit CloseSignal(int fd) : fd_(fd) {}
  void signal();
  // Ends reading and writing at once (a client that stopped reading).
  void abort();
  bool signalled() const { return signalled_.load(); }

 private:
  int fd_;
  std::atomic<bool> signalled_{false};
};

struct ClientGrant {
  std::string client_id;
  std::vector<std::string> scopes;
};

struct IpcConnection {
  std::optional<std::string> program;
  std::optional<ClientGrant> client;
  std::shared_ptr<Outbox> sender;
  std::shared_ptr<CloseSignal> close;
  std::set<std::string> subscriptions;
  bool refused = false;
};

using PairAnswer = std::optional<std::vector<std::string>>;  // none: the user said no

struct PairingQuestion {
  std::uint64_t id = 0;
  std::uint64_t connection = 0;
  zorv_rt::oneshot::Sender<PairAnswer> answer;
};

struct PairLimiter {
  std::deque<std::chrono::steady_clock::time_point> times;  // oldest first
  std::size_t limit = 3;
};

struct IpcOptions {
  std::string version;
  std::chrono::milliseconds pair_wait{120'000};
  std::chrono::milliseconds call_wait{4'000};
  std::size_t pair_limit = 3;
  std::size_t max_queued_bytes = 4 << 20;  // per connection, before a client that does not read is dropped
  std::size_t max_queued_texts = 4096;
  // Programs connected at once (each costs two descriptors); one more is told so and closed,
  // so that a flood of connections cannot take the process's descriptors.
  std::size_t max_connections = 255;
};

struct AppsFile {
  std::vector<ConnectedApp> list;
  std::optional<std::filesystem::path> path;  // none: never saved
};

struct IpcState {
  IpcState(IpcOptions options, IpcHooks hooks, AppsFile apps);

  std::uint64_t take_id() { return next_id.fetch_add(1); }

  const std::string version;
  const std::chrono::milliseconds pair_wait;
  const std::chrono::milliseconds call_wait;
  const std::size_t max_queued_bytes;
  const std::size_t max_queued_texts;
  const std::size_t max_connections;
  std::atomic<std::size_t> live_connections{0};  // admitted by the pipe server, not yet ended
  const IpcHooks hooks;

  std::mutex apps_mutex;
  AppsFile apps;

  std::mutex connections_mutex;
  std::map<std::uint64_t, IpcConnection> connections;

  std::mutex pairing_mutex;
  std::optional<PairingQuestion> pairing;

  std::mutex pair_limiter_mutex;
  PairLimiter pair_limiter;

  std::mutex pending_calls_mutex;
  std::map<std::uint64_t, zorv_rt::oneshot::Sender<UiReply>> pending_calls;

  std::mutex voice_state_mutex;
  Json voice_state;

  std::mutex notifications_state_mutex;
  Json notifications_state;

  std::atomic<std::uint64_t> next_id{1};
};

}  // namespace zorv_lib::ipc

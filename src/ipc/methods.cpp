/*
 * Routes one JSON-RPC call from a connection to its answer. dispatch_rpc looks the method up in a
 * fixed table, lets hello, pair and auth through without standing, and holds the rest to the
 * scopes granted to the connection. State queries and subscriptions are answered from copies of
 * shared state. Acting methods have their params reduced to known keys and go to the web
 * application as an event, and forward then waits for a reply matched by call id, with no lock
 * held meanwhile.
 */
#include "ipc/methods.h"

#include <fmt/format.h>

#include "ipc/pairing.h"
#include "zorv_rt/oneshot.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_lib::ipc {
namespace {

namespace asio = boost::asio;

struct MethodEntry {
  std::string_view method;
  std::optional<std::string_view> scope;
};

// A row without a scope must have its own branch in dispatch_rpc ahead of the grant check, since
// the code after that check dereferences the scope. A scoped row without a branch there is
// forwarded to the web application.
constexpr MethodEntry kMethods[] = {
    {"hello", std::nullopt},
    {"pair", std::nullopt},
    {"auth", std::nullopt},
    {"voice.getState", "voice.read"},
    {"voice.subscribe", "voice.read"},
    {"notifications.getState", "notifications.read"},
    {"notifications.subscribe", "notifications.read"},
    {"voice.join", "voice.join"},
    {"voice.leave", "voice.join"},
    {"voice.setMuted", "voice.mute"},
    {"voice.setDeafened", "voice.mute"},
    {"screenshare.start", "screenshare"},
    {"screenshare.stop", "screenshare"},
};

Json hello(const IpcState& state) {
  Json scopes = Json::array();
  for (auto scope : kScopes) scopes.push_back(scope);
  return Json{{"app", "zorv"}, {"protocol", 1}, {"scopes", scopes}, {"version", state.version}};
}

// None means that the connection is gone or has no client yet, which is not the same as a client
// with no scopes. The list is copied so that the caller can search it after the lock is released.
std::optional<std::vector<std::string>> granted_scopes(IpcState& state, std::uint64_t connection) {
  std::lock_guard lock(state.connections_mutex);
  auto it = state.connections.find(connection);
  if (it == state.connections.end() || !it->second.client) return std::nullopt;
  return it->second.client->scopes;
}

Json copy_of(std::mutex& mutex, const Json& value) {
  std::lock_guard lock(mutex);
  return value;
}

// The topic is entered before the value is read: the other way round, a change landing between the
// two steps could be missing from both the answer and the notifications. The two locks are taken
// one after the other, never nested.
Json subscribe(IpcState& state, std::uint64_t connection, const char* topic, std::mutex& mutex, const Json& value) {
  {
    std::lock_guard lock(state.connections_mutex);
    if (auto it = state.connections.find(connection); it != state.connections.end())
      it->second.subscriptions.insert(topic);
  }
  return copy_of(mutex, value);
}

// With key "muted", true gives {"muted": true}, a missing or null value gives an empty object that
// stands for toggling, and "yes" or 1 is an error.
std::expected<Json, IpcError> toggle_param(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return Json::object();
  if (!it->is_boolean())
    return std::unexpected(rpc_error(kInvalidParams, fmt::format("{} is true or false, or left out to toggle", key)));
  return Json{{key, *it}};
}

asio::awaitable<std::expected<Json, IpcError>> forward(std::shared_ptr<IpcState> state, std::string method, Json params) {
  const std::uint64_t call = state->take_id();
  auto [slot, reply] = zorv_rt::oneshot::channel<UiReply>();
  {
    // The slot is registered before the event goes out, so that even an immediate reply finds its
    // call.
    std::lock_guard lock(state->pending_calls_mutex);
    state->pending_calls.emplace(call, std::move(slot));
  }
  if (method == "screenshare.start") state->hooks.show_main_window();
  Json event = {{"id", call}, {"method", method}, {"params", std::move(params)}};
  state->hooks.emit_event("zorv://ipc-call", std::move(event));

  auto deadline = zorv_rt::sleep_branch(state->call_wait);
  auto outcome = co_await zorv_rt::select(reply, deadline);
  // A reply holds either a result or an error text. When the deadline wins, or the slot yields
  // nothing, the entry is erased below so that abandoned calls do not pile up.
  if (outcome.index() == 0) {
    auto& answered = std::get<0>(outcome);
    if (answered) {
      if (answered->result) co_return std::move(*answered->result);
      co_return std::unexpected(rpc_error(kAnsweredWithError, std::move(answered->error)));
    }
  }
  {
    std::lock_guard lock(state->pending_calls_mutex);
    state->pending_calls.erase(call);
  }
  co_return std::unexpected(rpc_error(kNoAnswer, "Zorv is not ready: is an account signed in?"));
}

}  // namespace

MethodScope scope_of_method(std::string_view method) {
  for (const auto& entry : kMethods)
    if (entry.method == method) return {true, entry.scope};
  return {};
}

std::expected<Json, IpcError> check_method_params(std::string_view method, const Json& params) {
  if (method == "voice.join") {
    auto it = params.find("roomId");
    // The type is tested before the text is read, and emptiness before its first byte. Lengths of
    // 1 to 255 bytes pass: "!a:b" is accepted, "#a:b" is not.
    if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
        it->get_ref<const std::string&>()[0] != '!' || it->get_ref<const std::string&>().size() >= 256)
      return std::unexpected(rpc_error(kInvalidParams, "roomId is the id of a room: !…"));
    return Json{{"roomId", *it}};
  }
  if (method == "voice.setMuted") return toggle_param(params, "muted");
  if (method == "voice.setDeafened") return toggle_param(params, "deafened");
  // The other methods pass on nothing: params sent with voice.leave, for example, are dropped.
  return Json::object();
}

asio::awaitable<std::expected<Json, IpcError>> dispatch_rpc(std::shared_ptr<IpcState> state, std::uint64_t connection,
                                                            std::string method, Json params) {
  auto scope = scope_of_method(method);
  if (!scope.known) co_return std::unexpected(rpc_error(kMethodNotFound, fmt::format("there is no method {}", method)));
  if (method == "hello") co_return hello(*state);
  if (method == "pair") co_return co_await pair_program(state, connection, std::move(params));
  if (method == "auth") co_return authenticate_token(*state, params, connection);

  auto granted = granted_scopes(*state, connection);
  if (!granted) co_return std::unexpected(rpc_error(kNotLetIn, "pair or auth first"));
  if (std::find(granted->begin(), granted->end(), *scope.scope) == granted->end())
    co_return std::unexpected(rpc_error(kMissingScope, fmt::format("{} needs the scope {}", method, *scope.scope)));

  if (method == "voice.getState") co_return copy_of(state->voice_state_mutex, state->voice_state);
  if (method == "notifications.getState")
    co_return copy_of(state->notifications_state_mutex, state->notifications_state);
  if (method == "voice.subscribe")
    co_return subscribe(*state, connection, "voice", state->voice_state_mutex, state->voice_state);
  if (method == "notifications.subscribe")
    co_return subscribe(*state, connection, "notifications", state->notifications_state_mutex,
                        state->notifications_state);

  auto forwarded = check_method_params(method, params);
  if (!forwarded) co_return std::unexpected(forwarded.error());
  co_return co_await forward(state, std::move(method), std::move(*forwarded));
}

}  // namespace zorv_lib::ipc

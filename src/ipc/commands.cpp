/*
 * Binds the web application's commands to the state shared with the connections of other programs.
 * Each body is wrapped so that the state is looked up when the command runs, which lets
 * registration come before the state exists. The bodies then work on the tables in IpcState, each
 * under its own mutex: the open pairing question, the followed topics, the list of connected apps
 * and the live connections. What has to reach a program goes through a waiting answer slot or the
 * connection's outbox, so the connection tasks do the actual writing.
 */
#include "ipc/commands.h"

#include <fmt/format.h>

#include "ipc/connection.h"
#include "ipc/messages.h"
#include "ipc/pairing.h"

namespace zorv_lib::ipc {
namespace {

using commands::Call;

// The framework's words for a command whose state was never registered.
std::string missing_state(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
      command);
}

// The wrapper owns copies of its arguments, since it outlives this call. An empty state_of and one
// that returns null are treated alike: the command is rejected and the body does not run. The
// local shared pointer keeps the state alive until the body returns.
commands::Body with_state(StateOf state_of, std::string_view command,
                          std::function<Json(IpcState&, const Json& args)> body) {
  return [state_of = std::move(state_of), command = std::string(command), body = std::move(body)](Call& call) {
    auto state = state_of ? state_of() : nullptr;
    if (!state) return call.responder.reject(missing_state(command));
    call.responder.resolve(body(*state, call.args));
  };
}

}  // namespace

void ipc_answer_pairing(IpcState& state, std::uint64_t id, const Json& scopes) {
  PairAnswer answer;
  // An array becomes the list of granted scopes, even when it is empty; any other value leaves the
  // answer as it was default-constructed.
  if (scopes.is_array()) answer = scopes.get<std::vector<std::string>>();
  std::optional<PairingQuestion> question;
  {
    std::lock_guard lock(state.pairing_mutex);
    // An answer that comes late, for a question already settled or replaced, has another id and
    // must not settle the current one.
    if (!state.pairing || state.pairing->id != id) return;
    question = std::move(state.pairing);
    // Moving from an optional leaves it engaged, so this reset is what frees the place for the
    // next question.
    state.pairing.reset();
    (void)std::move(question->answer).send(std::move(answer));
  }
}

void ipc_reply(IpcState& state, std::uint64_t id, const Json& result, const Json& error) {
  // A string error wins over any result; an error of another type is ignored. A null result is
  // turned into an empty object.
  UiReply reply = error.is_string() ? UiReply::of_error(error.get<std::string>())
                                    : UiReply::of_result(result.is_null() ? Json::object() : result);
  route_ui_reply(state, id, std::move(reply));
}

// Null means no report for that topic: its stored state stays and nobody is notified.
void ipc_state(IpcState& state, const Json& voice, const Json& notifications) {
  if (!voice.is_null()) broadcast_state(state, state.voice_state_mutex, state.voice_state, "voice", "voice.state", voice);
  if (!notifications.is_null())
    broadcast_state(state, state.notifications_state_mutex, state.notifications_state, "notifications",
                    "notifications.state", notifications);
}

nlohmann::ordered_json ipc_apps(IpcState& state) {
  auto list = nlohmann::ordered_json::array();
  std::lock_guard lock(state.apps_mutex);
  for (const auto& app : state.apps.list) list.push_back(connected_app_json(app));
  return list;
}

bool ipc_revoke(IpcState& state, const std::string& id) {
  {
    std::lock_guard lock(state.apps_mutex);
    auto removed = std::erase_if(state.apps.list, [&](const ConnectedApp& app) { return app.id == id; });
    if (removed == 0) return false;
    // Saved under the same lock as the removal, so no other change to the list can come between
    // the two.
    save_connected_apps(state.apps);
  }
  {
    auto revoked = encode_rpc_notification("auth.revoked", Json::object());
    std::lock_guard lock(state.connections_mutex);
    for (auto& [connection_id, connection] : state.connections) {
      if (!connection.client || connection.client->client_id != id) continue;
      // Without a client the connection gets no more topic broadcasts, even though its entry stays
      // until ipc_connection removes it.
      connection.client.reset();
      // Queued before the close is signalled, so the notice is already in the outbox when the
      // connection begins to end.
      connection.sender->send(revoked);
      connection.close->signal();
    }
  }
  state.hooks.emit_event("zorv://ipc-apps", Json());
  return true;
}

void register_ipc_commands(commands::Dispatcher& dispatcher, StateOf state_of) {
  dispatcher.set_body(commands::Command::ipc_answer_pairing, with_state(state_of, "ipc_answer_pairing", [](IpcState& s, const Json& a) {
                        ipc_answer_pairing(s, a.at("id").get<std::uint64_t>(), a.at("scopes"));
                        return Json();
                      }));
  dispatcher.set_body(commands::Command::ipc_reply, with_state(state_of, "ipc_reply", [](IpcState& s, const Json& a) {
                        ipc_reply(s, a.at("id").get<std::uint64_t>(), a.at("result"), a.at("error"));
                        return Json();
                      }));
  dispatcher.set_body(commands::Command::ipc_state, with_state(state_of, "ipc_state", [](IpcState& s, const Json& a) {
                        ipc_state(s, a.at("voice"), a.at("notifications"));
                        return Json();
                      }));
  dispatcher.set_body(commands::Command::ipc_apps, with_state(state_of, "ipc_apps", [](IpcState& s, const Json&) {
                        // The ordered list is another JSON type than the command's answer, so it
                        // is converted by way of its text.
                        return Json::parse(ipc_apps(s).dump());
                      }));
  dispatcher.set_body(commands::Command::ipc_revoke, with_state(state_of, "ipc_revoke", [](IpcState& s, const Json& a) {
                        return Json(ipc_revoke(s, a.at("id").get<std::string>()));
                      }));
}

}  // namespace zorv_lib::ipc

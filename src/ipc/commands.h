// The web application's commands for connected programs: answering a pairing question or a
// forwarded call, reporting the state programs follow, listing and revoking programs.
// They run on the main thread and never wait.
#pragma once

#include <functional>
#include <memory>

#include "ipc/state.h"
#include "lib/commands.h"

namespace zorv_lib::ipc {

// The managed state, or null before the setup hook registered it.
using StateOf = std::function<std::shared_ptr<IpcState>()>;

void register_ipc_commands(commands::Dispatcher& dispatcher, StateOf state_of);

// The command bodies on a state, for callers that already hold one.
void ipc_answer_pairing(IpcState& state, std::uint64_t id, const Json& scopes);
void ipc_reply(IpcState& state, std::uint64_t id, const Json& result, const Json& error);
void ipc_state(IpcState& state, const Json& voice, const Json& notifications);
nlohmann::ordered_json ipc_apps(IpcState& state);
bool ipc_revoke(IpcState& state, const std::string& id);

}  // namespace zorv_lib::ipc

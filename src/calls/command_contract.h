// How every call command takes its arguments and gives its answer.
//
// Arguments are read in the command's order; the first that cannot be read ends the command
// before the call engine is touched, with "invalid args `<key>` for command `<name>`: <reason>"
// (a missing key's reason being "command <name> missing required key <key>"). A command that
// waits (on the network, a room, the audio thread) runs as a task on the engine's runtime and
// answers when it ends; its result is JSON (null for none) or an error text.
//
// Threads: read_call_args on the thread that runs the command, touching nothing shared;
// set_call_body where the dispatcher is filled (the main thread); answer_from_task from any thread
// (a command body, on the main thread or a worker) and returns at once.
// Cancellation: answer_from_task's task is detached: nothing cancels it. Aborted (the runtime
// ending), it answers nothing, and the responder's last copy answers "command <name> ended without
// an answer".
// Errors: the argument texts above, then the outcome's text unchanged.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

using commands::Call;
using commands::Command;
using commands::Json;

// The arguments of a call command by the contract above.
std::expected<Json, std::string> read_call_args(const commands::CommandSpec& spec,
                                                const commands::InvokeRequest& request);

// Puts `body` in as the command's body, its arguments read by read_call_args.
void set_call_body(commands::Dispatcher& dispatcher, Command command, commands::Body body);

using Outcome = std::expected<Json, std::string>;
// Runs `work` as a task on the engine's runtime and answers the call with its outcome. A task
// that ends abnormally answers nothing itself; the responder's last copy then answers an error.
void answer_from_task(Call& call, const CallEngine& engine, boost::asio::awaitable<Outcome> work);

}  // namespace zorv_lib::calls

// Joining and leaving calls: call_connect, call_disconnect and call_forget, and leaving every
// call when the program ends. The bookkeeping of connects under way (a call left or forgotten
// while it connects is given up or closed again) is the session's; these commands read their
// arguments, reach the engine and answer.
//
// Threads: the three commands run as tasks on the engine's runtime; leave_every_call and
// leave_all_calls run there too; leave_all_calls_blocking blocks its thread, which must not be a
// worker, for the limit at most.
// Cancellation: the commands' tasks are detached (see command_contract.h). An aborted
// leave_every_call stops at its current wait and leaves the rest joined. leave_all_calls aborts its
// leaving at the limit, and returns then even if a leave ignores the abort; aborted itself, it
// lets the leaving run on.
// Errors: call_connect answers the identity, or the session's text ("the call was left" for a
// call left or forgotten while it connected, the room's own for a failed join); call_disconnect
// and call_forget always answer null.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_join_leave(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

// Leaves every joined room, one after the other. Runs on the runtime.
boost::asio::awaitable<void> leave_every_call(std::shared_ptr<CallSession> session);

// Leaves every call within `limit`; what is not left by then is abandoned with a warning.
// Runs on the runtime; it returns at the limit even when a leave hangs.
boost::asio::awaitable<void> leave_all_calls(std::shared_ptr<CallSession> session,
                                             std::chrono::milliseconds limit = std::chrono::milliseconds(1500));
// The same from a thread outside the runtime (the exit handler on the main thread), which waits.
void leave_all_calls_blocking(CallEngine& engine);

}  // namespace zorv_lib::calls

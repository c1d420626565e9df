// The call as the page's own channel: text messages with a topic to everyone in a room
// (call_publish_data), and the participants' end-to-end keys as hexadecimal text (call_set_key).
//
// Threads: call_publish_data runs as a task on the engine's runtime; call_set_key at once on the
// main thread, taking the session's key and room locks for the filing only (announcements of
// codecs it sets off run as tasks). Either starts the call engine when it is not yet started.
// Cancellation: call_publish_data's task is detached (see command_contract.h).
// Errors: call_set_key answers kNotAKey for a key that is not hexadecimal (before the engine is
// touched); call_publish_data passes on the session's text ("not connected", or the room's own).
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

inline constexpr std::string_view kNotAKey = "not a key";

void register_data_and_keys(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

}  // namespace zorv_lib::calls

// The page's microphone: on and off in a room (call_set_microphone), moved to another device or
// other processing (call_switch_microphone), the gain of what is sent (call_set_input_volume)
// and the level the page's meter shows (call_microphone_level). The session does the work.
//
// Threads: call_set_microphone and call_switch_microphone run as tasks on the engine's runtime
// (the session waits for the audio thread on the blocking pool); call_set_input_volume and
// call_microphone_level at once on the main thread, one atomic word each. Each starts the call
// engine when it is not yet started. level_answer: any thread, pure.
// Cancellation: the tasks are detached (see command_contract.h).
// Errors: the two tasks pass on the session's text ("not connected", the audio thread's device
// texts, "the microphone's track could not be made"); the other two only argument errors, and a
// level that is not a finite number answers null.
#pragma once

#include <memory>
#include <optional>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_microphone_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

// The level as the page reads it: the shortest decimal that reads back as the same 32-bit value
// (0.0 for silence); none for a value that is not a finite number.
std::optional<double> level_answer(float level);

}  // namespace zorv_lib::calls

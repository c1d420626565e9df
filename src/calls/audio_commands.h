// The page's sound settings, in a call or not: the devices its pickers offer
// (call_audio_devices), the speakers a call is heard on (call_set_speakers) and how loud each
// participant's voice or shared sound plays (call_set_volume).
//
// Threads: register on the main thread before the first command. call_audio_devices and
// call_set_speakers run as tasks on the engine's runtime and wait for the audio thread on the
// blocking pool; call_set_volume runs at once on the main thread and takes the audio state's
// lock for the change only. The first of them starts the call engine (CallEngine::get) on the
// thread that runs it.
// Cancellation: the tasks are detached and nothing cancels them; an abort (the runtime ending)
// leaves the device work to finish on the blocking pool and the call answered "command <name>
// ended without an answer".
// Errors: call_audio_devices never fails (empty lists when the audio thread cannot answer);
// call_set_speakers answers the audio thread's text for a device it cannot open, or the failure of
// its wait; call_set_volume only the argument errors of command_contract.h.
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_audio_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

}  // namespace zorv_lib::calls

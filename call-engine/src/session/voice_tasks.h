#pragma once
// Where the tasks that carry the user's voice into a call run: a runtime of its own with one
// worker thread ("zorv-voice") at the priority of the threads that move sound. The microphone's
// frames come every 10 ms from the sound server's thread, and the track's encoder takes them at
// once; a pump that waited behind the other tasks of a busy machine sent nothing meanwhile, and
// every listener lost that voice at the same moment.
//
//   spawn_microphone_pump(voice_tasks(), ...);
//
// Threads: the handle may be used from any thread; the runtime is made on first use and kept
// until the process ends, so a task's last step may let go of whatever owns it (a session
// ending there would otherwise wait for its own thread). Its tasks must not block: every voice
// of the process waits behind them. Cancellation: none of its own. Errors: none; where the
// system grants no higher priority, the worker runs at the ordinary one.
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

zorv_rt::Handle voice_tasks();

}  // namespace zorv_call::session

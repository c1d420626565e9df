// call_watch, call_unwatch and call_arrange: the page opens, closes and arranges the native
// window of one participant's video.
//
// Threads: register on the main thread. call_watch runs as a task on the engine's runtime (it
// starts the engine when it is not yet started) and opens the window through the main thread;
// call_unwatch and call_arrange run at once on the main thread, post their work there and never
// start the engine.
// Cancellation: call_watch's task is detached; the frame task it starts runs until the window or
// the video goes.
// Errors: call_watch answers "nothing of that kind is being sent", "the program is ending", or the
// window layer's text; call_unwatch and call_arrange answer null, also for a key without a window.
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"
#include "zorv_desktop/app.h"

namespace zorv_lib::pictures {

void register_picture_window_commands(commands::Dispatcher& dispatcher, std::shared_ptr<calls::CallEngine> engine,
                                      zorv_desktop::App& app);

}  // namespace zorv_lib::pictures

// The calls bridge's video commands: the camera (call_set_camera, call_cameras), still pictures
// (call_picture, call_picture_stop), the screen share (call_set_screen_share,
// call_change_screen_share) and what can be shared (call_share_sources, call_share_thumbnail).
//
// Threads: register on the main thread before the first command. call_set_camera, call_cameras,
// call_picture and the two share commands run as tasks on the engine's runtime, their device,
// display and encoding work on the blocking pool; call_share_sources and call_share_thumbnail
// start a task on `runtime` and need no engine; call_picture_stop runs at once on the main thread
// and never starts the engine. The others start the engine when it is not yet started.
// Cancellation: every task is detached (see command_contract.h); work on the blocking pool runs to
// its end.
// Errors, besides the arguments':
//   call_set_camera        "not connected", "the camera's start was cancelled", "the camera's
//                          start failed: <why>", the camera layer's device text, "the video
//                          track could not be made", the room's text of a failed publication
//   call_cameras           never: an empty list when the cameras cannot be listed
//   call_picture           "nothing of that kind is being sent", "they stopped sending", "the
//                          picture could not be made", "the picture's task was cancelled",
//                          "the picture's task failed: <why>", the encoder's text
//   call_set_screen_share, call_change_screen_share
//                          the session's texts ("not connected", "the window is our own", ...),
//                          also written to the standard error stream
//   call_share_sources     never: null when the listing's task fails
//   call_share_thumbnail   "no such kind", "no such source", "it cannot be looked at", "the
//                          thumbnail's task failed: <why>"
//   call_picture_stop      never
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_camera_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);
void register_picture_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);
void register_screen_share_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);
// Needs no engine; its blocking work runs on `runtime`'s blocking pool.
void register_share_source_commands(commands::Dispatcher& dispatcher, zorv_rt::Handle runtime);

}  // namespace zorv_lib::calls

// The calls bridge's video commands: the camera (call_set_camera, call_cameras), still pictures
// (call_picture, call_picture_stop), the screen share (call_set_screen_share,
// call_change_screen_share) and what can be shared (call_share_sources, call_share_thumbnail).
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

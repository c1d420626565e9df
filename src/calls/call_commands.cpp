/*
 * Passes one dispatcher and one shared engine to the registration of each concern, so the bodies
 * that need a session all reach the same one.
 */
#include "calls/call_commands.h"

#include "calls/audio_commands.h"
#include "calls/data_and_keys.h"
#include "calls/join_leave.h"
#include "calls/microphone_commands.h"
#include "calls/stats_commands.h"
#include "calls/video_commands.h"

namespace zorv_lib::calls {

void register_call_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  register_join_leave(dispatcher, engine);
  register_data_and_keys(dispatcher, engine);
  register_microphone_commands(dispatcher, engine);
  register_audio_commands(dispatcher, engine);
  register_camera_commands(dispatcher, engine);
  register_picture_commands(dispatcher, engine);
  register_screen_share_commands(dispatcher, engine);
  register_stats_commands(dispatcher, engine);
  // Takes only the runtime handle, which the engine holds from its construction, so reading it
  // here starts no session.
  register_share_source_commands(dispatcher, engine->runtime());
}

}  // namespace zorv_lib::calls

// The page's sound settings, in a call or not: the devices its pickers offer
// (call_audio_devices), the speakers a call is heard on (call_set_speakers) and how loud each
// participant's voice or shared sound plays (call_set_volume).
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_audio_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

}  // namespace zorv_lib::calls

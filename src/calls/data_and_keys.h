// The call as the page's own channel: text messages with a topic to everyone in a room
// (call_publish_data), and the participants' end-to-end keys as hexadecimal text (call_set_key).
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

inline constexpr std::string_view kNotAKey = "not a key";

void register_data_and_keys(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

}  // namespace zorv_lib::calls

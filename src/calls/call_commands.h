// The calls bridge's entry: puts the bodies of the call commands into the dispatch. Each concern
// of the bridge has its own register_* (join_leave.h, data_and_keys.h, ...), called from here.
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_call_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

}  // namespace zorv_lib::calls

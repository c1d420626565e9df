// The calls bridge's statistics command: call_stats.
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_stats_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

}  // namespace zorv_lib::calls

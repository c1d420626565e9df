// The calls bridge's statistics command: call_stats, the statistics of one call built anew for
// every request.
//
// Threads: runs as a task on the engine's runtime (the library gathers its reports on its own
// threads); starts the call engine when it is not yet started.
// Cancellation: the task is detached (see command_contract.h).
// Errors: none beyond the arguments': an unknown room answers every value null and no entries.
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_stats_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

}  // namespace zorv_lib::calls

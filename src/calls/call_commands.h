// The calls bridge's entry: puts the bodies of the call commands into the dispatch. Each concern
// of the bridge has its own register_* (join_leave.h, data_and_keys.h, ...), called from here.
//
// Threads: main thread, once, before the dispatcher takes its first command; it only fills the
// table and starts nothing (the call engine starts with the first command that needs it).
// Cancellation: nothing awaits. Errors: none; each command's texts are in its register_*'s header.
#pragma once

#include <memory>

#include "calls/engine.h"
#include "lib/commands.h"

namespace zorv_lib::calls {

void register_call_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine);

}  // namespace zorv_lib::calls

// The statistics command's answer as JSON: every key always present, unknown values null, and a
// floating-point value that is not finite written as null.
//
// Threads: any; pure. Cancellation: nothing awaits. Errors: none.
#pragma once

#include "lib/commands.h"
#include "session/call_stats.h"

namespace zorv_lib::calls {

commands::Json call_stats_json(const zorv_call::session::CallStats& stats);

}  // namespace zorv_lib::calls

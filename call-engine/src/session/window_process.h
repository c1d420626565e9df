#pragma once
// The program behind a window of the X display: the process id its client stored in the
// window's _NET_WM_PID property.
//
// Threads: any thread that may block (a round trip to the X server): the blocking pool, never the
// runtime. Cancellation: nothing awaits. Errors: none; every failure answers none.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zorv_call::session {

// None when there is no display, no such window, or the window carries no process id.
std::optional<pid_t> window_process(uint64_t window);

}  // namespace zorv_call::session

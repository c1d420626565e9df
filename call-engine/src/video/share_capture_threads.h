#pragma once
// The share captures' threads, which run detached: a capture told to stop ends by itself, up to a
// picture interval later, and only then closes its X display and its encoder. Whoever stops one
// waits here for it to be gone, so that nothing it still uses (the display's library, the
// encoder's threads, the process's exit handlers) is taken away under it.
//
// Threads: any. Cancellation: the wait is bounded by its limit. Errors: none.
#include <chrono>
#include <memory>

#include "video/share_state.h"

namespace zorv_call::video {

// Counts the calling capture thread as running, with its stop flag, until the returned token goes.
std::shared_ptr<void> capture_thread_running(Flag stop);

// Waits until no capture thread whose stop flag is raised is still running, or `limit` passes.
// True when none is left. Threads still capturing (their share goes on) are not waited for.
bool stopped_capture_threads_ended(std::chrono::milliseconds limit);

}  // namespace zorv_call::video

// The end of the program is bounded. From the moment it begins (a termination signal, the loss
// of the display, an exit request that goes through) the process has kExitLimit for its orderly
// end; then it is ended where it stands, whatever its threads are doing. What that can cut short
// is safe to cut: calls are left within a shorter limit of their own, and a localStorage rewrite
// keeps its marker until it has completed, so the next start does it.
#pragma once

#include <chrono>
#include <string_view>

namespace zorv_lib {

inline constexpr std::chrono::milliseconds kExitLimit{3'000};

// The first call starts the count and sets the status the process ends with if the limit is
// reached; later calls change nothing. From any thread; never blocks.
void begin_bounded_exit(int status, std::string_view why, std::chrono::milliseconds limit = kExitLimit);

}  // namespace zorv_lib

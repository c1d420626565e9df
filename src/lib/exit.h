// What happens when the program is asked to end: a call gets its page told first ("pagehide"),
// then the process leaves its calls and finishes a marked localStorage rewrite before it goes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "zorv_desktop/app.h"

namespace zorv_lib {

// The script that tells the main page it is going away.
inline constexpr std::string_view kPagehideScript = "window.dispatchEvent(new Event('pagehide'))";

struct ExitOptions {
  std::chrono::milliseconds pagehide_delay{400};
  // Steps of the final exit, supplied by the subsystems that own them; unset ones do nothing.
  std::function<bool()> call_engine_started;
  std::function<void()> leave_all_calls;  // returns within its own limit
  std::function<void()> local_storage_rewrite;
  // Told once an exit request goes through (with its code, 0 for the framework's own): the
  // end has begun.
  std::function<void(int code)> exit_begins;
};

// Installs the exit-request and exit handlers on `app`.
void install_exit_handling(zorv_desktop::App& app, ExitOptions options);

}  // namespace zorv_lib

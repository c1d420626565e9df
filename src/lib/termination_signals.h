// A request to end the program from outside (SIGTERM, as a logout or a service manager sends
// it; SIGINT from a terminal) takes the program's own exit road, so that calls are left and
// files are finished as when the user quits, within the program's exit limit (exit_deadline.h).
// A second signal ends the process at once.
#pragma once

#include "zorv_desktop/app.h"

namespace zorv_lib {

// Installs the handlers; the exit is requested from a thread of its own. Call once.
void exit_on_termination_signals(zorv_desktop::App& app);

}  // namespace zorv_lib

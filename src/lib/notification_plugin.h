// The framework's notification facility on this desktop: the page's notices go to the
// desktop's notification service with the program's name and icon; a click on one brings the
// main window forward and tells its page which room the notice was about
// ("zorv://notification" with the room id).
#pragma once

#include "lib/shell.h"
#include "zorv_desktop/app.h"

namespace zorv_lib {

// Its commands run on the main thread and never block; answers come once the service has
// answered (bounded by the bus call's time limit).
zorv_desktop::Plugin notification_plugin(const ShellContext& context);

}  // namespace zorv_lib

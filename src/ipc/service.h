// Start-up of the service for other programs: the state with the kept pairings, the socket
// server on the shared runtime, the state registered for the commands.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ipc/state.h"
#include "zorv_desktop/app.h"
#include "zorv_rt/runtime.h"

namespace zorv_lib::ipc {

// The connected programs kept in `data_folder` (none: nothing is kept). A damaged file is
// moved aside, with a log line saying where.
AppsFile load_apps_file(const std::optional<std::filesystem::path>& data_folder);

// Events go to the window "main" on our own origin; show_main_window brings it up.
IpcHooks app_hooks(zorv_desktop::App& app);

std::shared_ptr<IpcState> start_ipc_service(zorv_desktop::App& app, const std::optional<std::filesystem::path>& data_folder,
                                            std::string version, zorv_rt::Handle runtime);

}  // namespace zorv_lib::ipc

// Keeping the system and the display awake: a worker thread holds the desktop's screen-saver
// inhibit (org.freedesktop.ScreenSaver) and the login manager's idle/sleep inhibit while it runs.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace zorv_desktop {

// Starts the worker; it ends (and lets the system sleep again) when the last copy of the
// returned handle is dropped. Fails when the thread cannot be started.
std::expected<std::shared_ptr<void>, std::string> start_keep_awake(std::string application, std::string reason);

}  // namespace zorv_desktop

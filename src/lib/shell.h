// The program's own entry into the desktop framework: the application run, the setup hook
// and the small window operations other parts reuse.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/asset_resolver.h"
#include "port/port.h"
#include "zorv_desktop/app.h"

namespace zorv_rt {
class Runtime;
}

namespace zorv_lib {

// What the setup hook takes from the generated context.
struct ShellContext {
  std::string identifier;
  std::optional<port::AppFolders> folders;  // nothing when the folders do not resolve
  media::CspForPage page_policy;
  std::optional<std::vector<std::uint8_t>> icon_rgba;
  std::uint32_t icon_width = 0, icon_height = 0;
  std::string version;  // the application's version text
};

// The shared asynchronous runtime, made when the first task needs it.
zorv_rt::Runtime& shared_runtime();

// Builds the application and runs it; returns only the exit code of the main loop.
int run(int argc, char** argv);

// Setup hook: port, local server, main window, deep links.
std::expected<void, std::string> setup_app(zorv_desktop::App& app, const ShellContext& context);

// Unminimises, shows and focuses the window "main"; nothing when there is none.
void show_main_window(zorv_desktop::App& app);

// A second start: its "zorv:" address goes to the deep-link listener, then the window comes up.
void on_second_instance(zorv_desktop::App& app, const std::vector<std::string>& args);

// The plugins in their fixed order.
void register_plugins(zorv_desktop::App& app, const std::string& identifier);

// The "zorv:" addresses among a start's arguments.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

}  // namespace zorv_lib

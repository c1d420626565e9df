// The program's own entry into the desktop framework: the application run, the setup hook
// and the small window operations other parts reuse.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/desktop_state.h"
#include "media/asset_resolver.h"
#include "snap_layout/snap_layout.h"
#include "port/port.h"
#include "zorv_desktop/app.h"
#include "zorv_lib/config/access.h"

namespace zorv_rt {
class Runtime;
}

namespace zorv_lib {

// The opener's scope rule for one call: nothing when the address may be opened (with the
// named program, when given), else the refusal text.
using OpenUrlCheck = std::function<std::expected<void, std::string>(
    const zorv_desktop::InvokeRequest& request, const std::string& url, const std::optional<std::string>& with_app)>;

// What the setup hook takes from the generated context.
struct ShellContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  zorv_desktop::Json deep_link_settings = zorv_desktop::Json::object();
  zorv_desktop::Json updater_settings = zorv_desktop::Json::object();
  OpenUrlCheck open_url_check;
  std::optional<port::AppFolders> folders;  // nothing when the folders do not resolve
  media::CspForPage page_policy;
  std::optional<std::vector<std::uint8_t>> icon_rgba;
  std::uint32_t icon_width = 0, icon_height = 0;
};

// The shared asynchronous runtime, made when the first task needs it.
zorv_rt::Runtime& shared_runtime();

// Builds the application and runs it; returns only the exit code of the main loop.
int run(int argc, char** argv);

// Setup hook: port, local server, main window, deep links.
std::expected<void, std::string> setup_app(zorv_desktop::App& app, const ShellContext& context);

// Unminimises, shows and focuses the window "main"; nothing when there is none.
void show_main_window(zorv_desktop::App& app);

// A second start: its deep link goes to the deep-link listener, then the window comes up.
void on_second_instance(zorv_desktop::App& app, const ShellContext& context, const std::vector<std::string>& args);

// The framework's command groups, then the plugins in their fixed order.
void register_plugins(zorv_desktop::App& app, const ShellContext& context);

// The overlay follows the page's own maximise control.
snap_layout::Options snap_layout_options();

// What the gate lets through to a handler: the application's commands and each registered
// plugin's own list, so the two cannot disagree.
config::DispatchTable dispatch_table_of(const zorv_desktop::App& app);

// The deep link among a start's arguments, by the deep-link settings' schemes: exactly one
// argument, an absolute address of one of those schemes.
std::optional<std::string> deep_link_in(const zorv_desktop::Json& settings, const std::vector<std::string>& args);

// The newest deep link the program was given (the start's own, then each handed-over one).
struct DeepLinkCurrent {
  Locked<std::optional<std::string>> value;
};

namespace commands {
class Dispatcher;
}
// The desktop commands' bodies (badge, keep-awake, close-to-tray, tray texts, language,
// fullscreen, call window, restart).
void install_desktop_commands(commands::Dispatcher& dispatcher, zorv_desktop::App& app, const ShellContext& context);

// Starts the program again with the same arguments and ends this one; the failure text when
// the new process cannot be started.
std::optional<std::string> restart_program(zorv_desktop::App& app);

}  // namespace zorv_lib

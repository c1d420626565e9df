// Windows of the shell beyond the main window's creation: what a page's window.open opens,
// the call window, the main window's placement and what closing it does.
#pragma once

#include <QUrl>

#include <filesystem>
#include <optional>
#include <string>

#include "zorv_desktop/app.h"
#include "zorv_desktop/window.h"

class QWebEngineNewWindowRequest;

namespace zorv_lib {

inline constexpr std::string_view kCallWindowAddress = "about:blank#zorv-call";
// Sent to the main page when its window closed (to the tray, or minimised) during a call.
inline constexpr std::string_view kClosedInCallEvent = "zorv://closed-in-call";

// What a window.open request becomes.
enum class NewWindow { Refuse, Native, SystemHandler };
NewWindow route_new_window(const QUrl& url, bool features_carry_size);

// The new-window handler of the main window's webview.
void on_new_window(zorv_desktop::App& app, zorv_desktop::WebWindow& opener, QWebEngineNewWindowRequest& request);

// Closes the call window, if there is one.
void close_call_window(zorv_desktop::App& app);

// Only the page of the program's own origin may be shown in the main window.
bool same_origin(const QUrl& url, const std::string& origin);

// The main window's placement in ".window-state.json" of `config_folder`.
struct Placement {
  int width = 0, height = 0, x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = false, fullscreen = false;
};
std::optional<Placement> read_placement(const std::filesystem::path& config_folder);
std::expected<void, std::string> write_placement(const std::filesystem::path& config_folder, const Placement& placement);
Placement placement_of(const zorv_desktop::WebWindow& window);
// Puts the window where it was, when that is still on a screen.
bool restore_placement(zorv_desktop::WebWindow& window, const Placement& placement);

// Saves the placement of "main" unless it is minimised; a failure is logged.
void save_window_state(zorv_desktop::App& app, const std::filesystem::path& config_folder);

// Window options of "main" that follow its moves and closes: saves a second after the last
// move or resize, saves on close; with close-to-tray on, a close hides it while a tray can
// bring it back, and minimises it otherwise. Its file chooser's last folder is kept beside.
void watch_main_window(zorv_desktop::App& app, zorv_desktop::WindowOptions& options,
                       std::optional<std::filesystem::path> config_folder);

}  // namespace zorv_lib

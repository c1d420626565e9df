// The program's icon in the notification area: "Zorv" brings the main window back, the second
// item quits. Its quit text comes from the web application's language. The icon is made only
// once a tray is there to show it (a status-notifier host on the session bus, or a system tray
// on the X display), also when that tray comes after the program started.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>

#include "zorv_desktop/app.h"

class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;

namespace zorv_lib {

inline constexpr std::string_view kDefaultQuitText = "Quit Zorv";

// Managed state: the icon with the id "main".
struct Tray {
  std::string id = "main";
  QSystemTrayIcon* icon = nullptr;  // owned by the Qt application; none while no tray was seen
  std::unique_ptr<QMenu> menu;
  std::string quit_text = std::string(kDefaultQuitText);
  QIcon picture;
  QDBusServiceWatcher* watcher = nullptr;  // owned by the Qt application
};

// A new menu: "show" ("Zorv"), then "quit" (`quit_text`); each action's object name is its id.
std::unique_ptr<QMenu> tray_menu(zorv_desktop::App& app, const std::string& quit_text);

// What a chosen menu item does, by its id.
void on_tray_menu(zorv_desktop::App& app, std::string_view id);

// Manages the tray state once at start: shows the icon when a tray is there, and follows the
// status-notifier watcher's coming (the icon is made then) and going (a main window hidden in
// the tray comes back minimised).
std::expected<void, std::string> build_tray(zorv_desktop::App& app, const std::optional<std::vector<std::uint8_t>>& rgba,
                                            std::uint32_t width, std::uint32_t height);

// Whether the tray icon is shown in a tray now, so that a hidden main window can be brought
// back through it. Makes the icon first when a tray has come since the last look.
bool tray_can_bring_back(zorv_desktop::App& app);

// Replaces the menu with one carrying the new quit text; failures keep the old menu. Before the
// icon exists, the text is kept for it.
void set_tray_quit_text(zorv_desktop::App& app, const std::string& quit_text);

}  // namespace zorv_lib

// The program's icon in the notification area: "Zorv" brings the main window back, the second
// item quits. Its quit text comes from the web application's language.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "zorv_desktop/app.h"

class QMenu;
class QSystemTrayIcon;

namespace zorv_lib {

inline constexpr std::string_view kDefaultQuitText = "Quit Zorv";

// Managed state: the icon with the id "main".
struct Tray {
  std::string id = "main";
  QSystemTrayIcon* icon = nullptr;  // owned by the Qt application
  std::unique_ptr<QMenu> menu;
};

// A new menu: "show" ("Zorv"), then "quit" (`quit_text`); each action's object name is its id.
std::unique_ptr<QMenu> tray_menu(zorv_desktop::App& app, const std::string& quit_text);

// What a chosen menu item does, by its id.
void on_tray_menu(zorv_desktop::App& app, std::string_view id);

// Builds the icon once at start and manages it.
std::expected<void, std::string> build_tray(zorv_desktop::App& app, const std::optional<std::vector<std::uint8_t>>& rgba,
                                            std::uint32_t width, std::uint32_t height);

// Replaces the menu with one carrying the new quit text; failures keep the old menu.
void set_tray_quit_text(zorv_desktop::App& app, const std::string& quit_text);

}  // namespace zorv_lib

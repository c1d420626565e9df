// Desktop entries through which the system reaches the program: the handler of its URL
// scheme and the start-with-the-session entry (XDG autostart).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zorv_desktop {

struct DesktopEntry {
  std::string identifier;  // the entry's file name without ".desktop"
  std::string name;        // shown name
  std::string exec;        // the program's path
};

// $XDG_DATA_HOME/applications/<identifier>.desktop handling x-scheme-handler/<scheme>, and the
// default for that scheme in $XDG_CONFIG_HOME/mimeapps.list.
std::expected<void, std::string> register_url_scheme(const DesktopEntry& entry, const std::string& scheme);

// Whether mimeapps.list makes the entry `identifier` the default for the scheme.
bool url_scheme_registered(const std::string& identifier, const std::string& scheme);
// Removes that default (nothing when another program holds it).
std::expected<void, std::string> unregister_url_scheme(const std::string& identifier, const std::string& scheme);

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop starting the program with `args`.
std::expected<void, std::string> autostart_enable(const DesktopEntry& entry, const std::vector<std::string>& args);
std::expected<void, std::string> autostart_disable(const std::string& identifier);
bool autostart_enabled(const std::string& identifier);

std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();

// A desktop entry's Exec field: arguments with reserved characters quoted as the entry format
// asks, the others plain; '%' doubled.
std::string exec_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace zorv_desktop

/*
 * Builds plugins out of tables of command bodies and assembles the list of built-in ones. A
 * request finds its body by command name, and the body's returned value or error text becomes the
 * responder's resolve or reject. Groups that pages cannot use here are built the same way, with
 * bodies that only return an error.
 */
#include "groups/group.h"

#include "zorv_desktop/builtin_groups.h"

namespace zorv_desktop::groups {

Plugin plugin_of(std::string name, Table table) {
  Plugin plugin{.name = std::move(name)};
  // The names have to be collected before the table is moved into the handler below.
  for (const auto& [command, body] : table) plugin.commands.insert(command);
  plugin.handle = [table = std::move(table)](App& app, const InvokeRequest& request, const Responder& responder) {
    auto it = table.find(request.command);
    // False means the command is not in this table, and the responder has not been touched; true
    // means it has been answered, even if with an error.
    if (it == table.end()) return false;
    auto answer = it->second(app, request);
    if (answer) responder.resolve(std::move(*answer));
    else responder.reject(std::move(answer.error()));
    return true;
  };
  return plugin;
}

// A "label" that is not a string is ignored in favour of the calling window, but a string naming
// no window is an error, with no fallback.
std::expected<WebWindow*, std::string> target_window(App& app, const InvokeRequest& request) {
  std::string label = request.window_label;
  if (auto it = request.args.find("label"); it != request.args.end() && it->is_string()) label = it->get<std::string>();
  if (auto* window = app.window(label)) return window;
  return std::unexpected(std::string("window not found"));
}

std::expected<Json, std::string> arg(const InvokeRequest& request, std::string_view key, ArgType type) {
  return read_arg(request, key, type);
}

// Listing the commands lets a page get a readable reason, such as "a tray icon made by the page is
// not available on this system".
Plugin unavailable_group(std::string name, std::string what, std::vector<std::string> commands) {
  Table table;
  for (auto& command : commands)
    table.emplace(std::move(command), [what](App&, const InvokeRequest&) -> std::expected<Json, std::string> {
      return std::unexpected(what + " is not available on this system");
    });
  return plugin_of(std::move(name), std::move(table));
}

}  // namespace zorv_desktop::groups

namespace zorv_desktop {

std::vector<Plugin> builtin_command_groups(const AppInfo& info) {
  using namespace groups;
  std::vector<Plugin> all{window_group(), event_group(), app_group(info), path_group(info)};
  for (auto& p : image_and_resources_groups()) all.push_back(std::move(p));
  all.push_back(webview_group());
  // Menus and tray icons are the program's own; pages cannot make them here.
  all.push_back(unavailable_group(
      "menu", "a menu made by the page",
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
       "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
       "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
  all.push_back(unavailable_group("tray", "a tray icon made by the page",
                                  {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                   "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                   "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  return all;
}

}  // namespace zorv_desktop

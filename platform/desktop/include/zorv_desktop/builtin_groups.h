// The framework's own command groups, which pages reach as "plugin:<group>|<command>": window,
// event, app, path, image, resources, menu, tray and webview. Each is a Plugin whose command
// list is exactly what its handler answers.
#pragma once

#include <string>
#include <vector>

#include "zorv_desktop/app.h"

namespace zorv_desktop {

struct AppInfo {
  std::string name;        // the product name
  std::string version;     // the program's version
  std::string identifier;  // reverse-domain identifier
};

std::vector<Plugin> builtin_command_groups(const AppInfo& info);

}  // namespace zorv_desktop

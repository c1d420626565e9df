#pragma once
// The program's folders, named after the application identifier (XDG base directories).
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_lib::config {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct AppFolders {
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<id>: "port", ".window-state.json"
  std::filesystem::path data;        // $XDG_DATA_HOME/<id>: "connected-apps.json"
  std::filesystem::path local_data;  // the same as `data` (no roaming/local split here): "webview-language"
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<id>
};

// Relative or empty XDG values are ignored, as the XDG specification says. Fails when
// neither the XDG variable nor HOME gives an absolute folder. `env` defaults to the process
// environment.
std::expected<AppFolders, std::string> app_folders(std::string_view identifier, const EnvLookup& env = {});

}  // namespace zorv_lib::config

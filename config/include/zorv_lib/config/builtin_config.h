#pragma once
// The program's configuration as the build fixed it. Nothing changes it after start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv_lib/config/csp.h"
#include "zorv_lib/config/plugin_settings.h"

namespace zorv_lib::config {

struct SecuritySettings {
  std::optional<ContentSecurityPolicy> policy;
  std::optional<ContentSecurityPolicy> dev_policy;  // absent
  bool freeze_prototype = false;
  std::vector<std::string> untouched_directives;  // ["style-src"]
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_paths;
  std::string ipc_pattern = "brownfield";  // the plain pattern; no isolation folder
  std::vector<std::string> capabilities;   // empty: the access authority alone decides
};

struct AppSection {
  std::vector<std::string> windows;  // empty: the shell makes "main" itself
  SecuritySettings security;
  bool has_tray_icon = false;        // absent: the shell makes its tray itself
  bool macos_private_api = false;
  bool with_global_api = false;
  bool linux_app_id = false;
};

struct DevUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

struct BuildSection {
  std::optional<DevUrl> dev_url;          // http://localhost:1420/
  std::optional<std::string> frontend_dist;  // "../dist"
  std::vector<std::string> extra_watched;
};

struct BundleSection {
  std::vector<std::string> icons;  // five paths
  std::string macos_minimum_system_version = "10.13";
  std::pair<unsigned, unsigned> dmg_window_size{660, 400};
  std::pair<int, int> dmg_app_position{180, 170};
  std::pair<int, int> dmg_applications_position{480, 170};
  std::string ios_minimum_system_version = "15.0";
  std::string rpm_release = "1";
  unsigned android_min_sdk = 24;
};

struct BuiltInConfig {
  std::optional<std::string> product_name;  // "Zorv"
  std::optional<std::string> version;       // "0.7.17"
  std::string identifier;                   // reverse-domain name; names folders and secrets
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  PluginSettings plugins;
};

}  // namespace zorv_lib::config

/*
 * Works out the per-user folders of an application from the XDG variables, with HOME as the
 * fallback. It only computes paths and creates nothing.
 */
#include "zorv_lib/config/folders.h"

#include <fmt/format.h>

#include "zorv_rt/env.h"

namespace zorv_lib::config {

std::expected<AppFolders, std::string> app_folders(std::string_view identifier, const EnvLookup& env) {
  // An empty env means the real process environment; passing a function replaces it for all
  // lookups here.
  const EnvLookup lookup = env ? env : EnvLookup([](std::string_view name) { return zorv_rt::env_var(name); });
  auto base = [&](std::string_view xdg_var, std::string_view home_suffix) -> std::expected<std::filesystem::path, std::string> {
    // A relative value counts as unset. With HOME=/home/a and no usable XDG_CONFIG_HOME, the
    // identifier "demo" gives /home/a/.config/demo.
    if (auto v = lookup(xdg_var); v && !v->empty() && std::filesystem::path(*v).is_absolute())
      return std::filesystem::path(*v);
    auto home = lookup("HOME");
    if (!home || home->empty() || !std::filesystem::path(*home).is_absolute())
      return std::unexpected(fmt::format("the application folders cannot be found: neither {} nor HOME is set", xdg_var));
    return std::filesystem::path(*home) / home_suffix;
  };
  // The identifier must be a single path component, since a slash or ".." would lead out of the
  // base folder.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..")
    return std::unexpected(fmt::format("the application identifier \"{}\" cannot name a folder", identifier));
  auto config = base("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto data = base("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto cache = base("XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  AppFolders f;
  f.config = *config / identifier;
  f.data = *data / identifier;
  f.local_data = f.data;
  f.cache = *cache / identifier;
  return f;
}

}  // namespace zorv_lib::config

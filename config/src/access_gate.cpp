#include <fmt/format.h>

#include "url_pattern.h"
#include "zorv_lib/config/access.h"

namespace zorv_lib::config {

std::optional<PluginCommand> split_plugin_command(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return PluginCommand{key, {}};
  std::string_view command = key.substr(bar + 1);
  if (const auto next = command.find('|'); next != std::string_view::npos) command = command.substr(0, next);
  return PluginCommand{key.substr(0, bar), command};
}

AccessGate::AccessGate(const AccessAuthority* authority, DispatchTable dispatch)
    : authority_(authority), dispatch_(std::move(dispatch)) {}

std::expected<void, std::string> AccessGate::check(std::string_view command_key, std::string_view window_label,
                                                   std::string_view origin_url) const {
  // The page URL is parsed once per call, never per entry.
  const auto url = parse_url_parts(origin_url);
  const bool local = url && url->scheme == kLocalScheme && url->host == kLocalHost;
  const auto plugin = split_plugin_command(command_key);
  // Skipped only for a local application command without an application manifest; this
  // program has the manifest, so every call is checked.
  const bool applies = plugin || !local || authority_->has_app_manifest();
  if (applies && !authority_->granted(command_key, window_label, window_label, local, url ? &*url : nullptr))
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command_key));
  if (plugin) {
    const auto p = dispatch_.plugins.find(plugin->plugin);
    if (p == dispatch_.plugins.end()) return std::unexpected(fmt::format("plugin {} not found", plugin->plugin));
    if (!p->second.contains(plugin->command))
      return std::unexpected(fmt::format("Command {} not found", plugin->command));
    return {};
  }
  if (!dispatch_.app_commands.contains(command_key))
    return std::unexpected(fmt::format("Command {} not found", command_key));
  return {};
}

}  // namespace zorv_lib::config

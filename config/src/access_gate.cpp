/*
 * Decides whether one page call may go ahead: first by permission, then by whether the command is
 * registered. The permission step asks the authority about the whole key, and the dispatch table
 * is consulted only after it passes, so a caller without a grant sees the refusal and not "not
 * found". The gate keeps a plain pointer, so the authority must outlive it.
 */
#include <fmt/format.h>

#include "url_pattern.h"
#include "zorv_lib/config/access.h"

namespace zorv_lib::config {

// "plugin:opener|open_url" gives "opener" and "open_url". A key without a bar gives an empty
// command, and text after a second bar is dropped: "plugin:a|b|c" gives "a" and "b".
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
  const auto plugin = split_plugin_command(command_key);
  auto refuse = [&] {
    std::string text;
    text.reserve(command_key.size() + 32);
    text.append("Command ").append(command_key).append(" not allowed by ACL");
    return std::unexpected(std::move(text));
  };
  // A key without grants is refused before the page URL is even parsed.
  const auto allowed = authority_->allowed_.find(command_key);
  if (allowed == authority_->allowed_.end()) {
    if (plugin || authority_->has_app_manifest()) return refuse();
    // Without an application manifest only local application commands skip the check.
    if (!classify_origin(origin_url).local) return refuse();
  } else {
    // The page URL is parsed once per call, never per entry.
    const auto url = parse_url_parts(origin_url);
    const bool local = url && url->scheme == kLocalScheme && url->host == kLocalHost;
    // A local call of an application command skips the authority when there is no application
    // manifest, even if the key has entries; its denials are not consulted then either.
    const bool applies = plugin || !local || authority_->has_app_manifest();
    // The window label serves as the webview label too.
    if (applies && !authority_->granted(allowed->second, command_key, window_label, window_label, local,
                                            url ? &*url : nullptr))
      return refuse();
  }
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

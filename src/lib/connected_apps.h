// The programs paired over the local pipe, as kept in "connected-apps.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib {

struct ConnectedApp {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> program;
  std::vector<std::string> scopes;
  std::uint64_t created = 0;
  std::optional<std::uint64_t> last_used;
  std::string token_hash;
};

// A JSON list whose records are objects with the keys "id", "name", "icon", "program",
// "scopes", "created", "lastUsed", "tokenHash" or lists of the eight values in that order.
// A record that does not fit fails the whole list with "struct ConnectedApp".
std::expected<std::vector<ConnectedApp>, std::string> parse_connected_apps(std::string_view text);

// The list in `folder`/connected-apps.json; empty on any failure, without a log line.
std::vector<ConnectedApp> read_connected_apps(const std::filesystem::path& folder);

}  // namespace zorv_lib

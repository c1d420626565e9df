// The programs paired over the local pipe, as kept in "connected-apps.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv_lib {

struct ConnectedApp {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> program;
  std::vector<std::string> scopes;
  std::uint64_t created = 0;
  std::optional<std::uint64_t> last_used;
  std::string token_hash;  // never the token itself
};

// What a file held: the records that could be read, and whether anything could not.
struct ParsedApps {
  std::vector<ConnectedApp> apps;
  bool damaged = false;
};

// A JSON list whose records are objects with the keys "id", "name", "icon", "program",
// "scopes", "created", "lastUsed", "tokenHash" or lists of the eight values in that order.
// "id", "name", "scopes" and "created" are required; a missing "tokenHash" reads as empty.
// A record that does not fit (a repeated key, a missing key, a wrong type) is left out and
// marks the text damaged; text that is no JSON list keeps nothing.
ParsedApps parse_connected_apps(std::string_view text);

struct LoadedApps {
  std::vector<ConnectedApp> apps;
  std::optional<std::filesystem::path> moved_aside;  // where a damaged file went
};

// The list in `path`. A damaged or unreadable file is moved aside (its name gains
// ".damaged-<unix seconds>") so that the next save cannot overwrite pairings nobody could
// read; the readable records are kept. A missing file is an empty list.
LoadedApps load_connected_apps(const std::filesystem::path& path);

// The file's text: pretty-printed, two spaces per level, keys in field order, none left
// out but "icon", "program", "lastUsed" when none and "tokenHash" when empty.
std::string format_connected_apps(const std::vector<ConnectedApp>& apps);

// The public form of one record: the file's form without "tokenHash".
nlohmann::ordered_json connected_app_json(const ConnectedApp& app);

enum class SaveFailure { Write, Replace };
struct SaveError {
  SaveFailure stage;
  std::string message;
};

// Writes the list atomically: "connected-apps.json.new" (mode 0600) is written, flushed to
// disk and moved over `path`, so a crash leaves either the old or the new list whole.
// `before_replace` runs between the two steps (tests stop the process there).
std::expected<void, SaveError> save_connected_apps_file(const std::vector<ConnectedApp>& apps,
                                                        const std::filesystem::path& path,
                                                        const std::function<void()>& before_replace = {});

}  // namespace zorv_lib

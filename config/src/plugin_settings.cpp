/*
 * Builds the JSON settings for the deep-link and updater plugins, and reads back values that such
 * settings carry. parse_update_key decodes the updater's public key into the key id and key bytes
 * that verify_update_signature needs. deep_link_from_args takes the deep-link settings and picks a
 * link out of the program's arguments if its scheme is listed there.
 */
#include "zorv_lib/config/plugin_settings.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <vector>

#include "base64.h"

namespace zorv_lib::config {
namespace {

using nlohmann::json;

}  // namespace

PluginSettings make_plugin_settings(const UpdaterSettings& updater) {
  PluginSettings settings;
  json deep_link = json::object();
  // deep_link_from_args looks for this same "desktop" and "schemes" nesting, so the two must
  // change together.
  deep_link["desktop"] = json{{"schemes", json::array({"zorv"})}};
  settings.emplace("deep-link", std::move(deep_link));
  json up = json::object();
  up["endpoints"] = json::array({updater.endpoint});
  up["pubkey"] = updater.pubkey;
  up["windows"] = json{{"installMode", "passive"}};
  settings.emplace("updater", std::move(up));
  return settings;
}

std::expected<UpdateKey, std::string> parse_update_key(std::string_view pubkey_base64) {
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("the update key is not a minisign public key: {}", why));
  };
  const auto file = base64_decode(pubkey_base64);
  if (!file) return fail("not base64");
  // text and key_line are views into file, which must stay alive until the key line is decoded.
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos || !text.starts_with("untrusted comment:")) return fail("no comment line");
  std::string_view key_line = text.substr(nl + 1);
  if (key_line.ends_with('\n')) key_line.remove_suffix(1);
  if (key_line.ends_with('\r')) key_line.remove_suffix(1);
  const auto key = base64_decode(key_line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, hence the
  // offsets 2 and 10 below.
  if (!key || key->size() != 42) return fail("the key line is not 42 bytes of base64");
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return fail("the signature algorithm is not Ed25519");
  UpdateKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.public_key.begin());
  return out;
}

std::optional<std::string> deep_link_from_args(const nlohmann::json& deep_link_settings,
                                               std::span<const std::string> args_with_program) {
  // A link counts only as the sole argument after the program name; with more or fewer, nothing is
  // returned.
  if (args_with_program.size() != 2) return std::nullopt;
  const std::string& arg = args_with_program[1];
  const auto parts = arg.find(':');
  if (parts == std::string::npos || parts == 0) return std::nullopt;
  std::string scheme;
  for (char c : std::string_view(arg).substr(0, parts)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Only the scheme is lower-cased, and only for the comparison: "ZORV:x" matches a listed
    // "zorv" and is returned as written. A listed scheme with capitals would never match.
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  const auto* schemes = deep_link_settings.contains("desktop") ? &deep_link_settings["desktop"] : nullptr;
  if (!schemes || !schemes->contains("schemes") || !(*schemes)["schemes"].is_array()) return std::nullopt;
  for (const auto& s : (*schemes)["schemes"])
    if (s.is_string() && s.get<std::string>() == scheme) return arg;
  return std::nullopt;
}

}  // namespace zorv_lib::config

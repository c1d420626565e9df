#pragma once
// Settings that the updater and the deep-link handler read when they are set up.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv_lib::config {

// Plugin name → its JSON settings: "deep-link" and "updater". Other plugins have no entry.
using PluginSettings = std::map<std::string, nlohmann::json, std::less<>>;

// The updater's endpoint and public key are publisher settings, not secrets. Their defaults
// come from config/settings.json (built in); the environment variables below override them
// for one run. A malformed key stops the start with a clear error.
inline constexpr std::string_view kUpdateEndpointVar = "ZORV_UPDATE_ENDPOINT";
inline constexpr std::string_view kUpdatePubkeyVar = "ZORV_UPDATE_PUBKEY";

struct UpdaterSettings {
  std::string endpoint;  // https address ending in "/latest.json"
  std::string pubkey;    // base64 of a minisign public-key file (152 characters)
};

PluginSettings make_plugin_settings(const UpdaterSettings& updater);

// The minisign public key inside the updater's "pubkey" setting.
struct UpdateKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};  // Ed25519
};
std::expected<UpdateKey, std::string> parse_update_key(std::string_view pubkey_base64);

// The updater's texts for the web application.
namespace updater_text {
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kBadRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNoSignature = "the `signature` field was not set on the updater response";
inline constexpr std::string_view kBadSignature = "The signature verification failed";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
}  // namespace updater_text

// The deep-link handler's rule: exactly one argument after the program path, an absolute
// URL whose scheme is one of the "desktop"/"schemes" of `deep_link_settings`.
std::optional<std::string> deep_link_from_args(const nlohmann::json& deep_link_settings,
                                               std::span<const std::string> args_with_program);

}  // namespace zorv_lib::config

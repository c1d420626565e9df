#pragma once
// Reads the permission manifests from their JSON documents. Each manifest lists its commands
// (every command yields "allow-<cmd>" and "deny-<cmd>" with "_" written as "-"), optionally
// further permissions and its default set:
//   {"name": "opener", "commands": ["open_url"], "default": ["allow-open-url"],
//    "permissions": [{"identifier": "allow-default-urls", "scope": {"allow": [{"url": "tel:*"}]}}]}
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_lib/config/permissions.h"

namespace zorv_lib::config {

inline constexpr std::string_view kAppManifest = "__app-acl__";

// "allow-" / "deny-" followed by `command` with every "_" replaced by "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// Manifests of all documents; a name or identifier given twice, a default set naming a
// permission or manifest that does not exist, or a malformed document is an error.
std::expected<ManifestMap, std::string> parse_manifests(const std::vector<std::string_view>& documents);

}  // namespace zorv_lib::config

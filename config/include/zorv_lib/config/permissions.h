#pragma once
// The records of the permission table: what each manifest offers, and the resolved grants.
//
// Command keys are the exact texts a page calls:
//   - an application command: its bare name, e.g. "call_connect";
//   - a plugin command: "plugin:<plugin>|<command>", e.g. "plugin:opener|open_url".
//     Built-in command groups are called by the group name without "core:": the manifest
//     "core:window" governs "plugin:window|show".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv_lib::config {

class GlobPattern;
class UrlPattern;
struct UrlParts;

struct Permission {
  std::string identifier;  // "allow-…" / "deny-…", equal to its key in the manifest
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allowed;
  std::optional<std::vector<nlohmann::json>> scope_denied;
  std::optional<std::string> description;
};

struct PermissionSet {
  std::string identifier;   // "default" for every default set
  std::string description;  // empty where none is given
  std::vector<std::string> permissions;  // in the order written; "<manifest>:default" names another set
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
};

using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

// Where a granted call may come from. Copies share one compiled pattern.
struct LocalOrigin {};
struct RemoteOrigin {
  std::string pattern_text;  // as written, e.g. "http://127.0.0.1:14520/*"
  std::shared_ptr<const UrlPattern> pattern;
};
using ExecutionOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct AccessEntry {
  std::optional<std::uint64_t> scope_ref;
  std::vector<std::shared_ptr<const GlobPattern>> windows;
  std::vector<std::shared_ptr<const GlobPattern>> webviews;
  ExecutionOrigin origin;
};

using CommandTable = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

struct CommandScope {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

}  // namespace zorv_lib::config

/*
 * Turns JSON permission manifests into one map from manifest name to its permissions and default
 * set. parse_manifests takes the documents in order and hands each node, with the growing map, to
 * read_manifest, which adds permissions through add_permission so that a repeated identifier is
 * caught. Default sets are checked only after the last document, because a set may name a manifest
 * that comes later. The first error ends the work, and the partly filled map is dropped.
 */
#include "manifests.h"

#include <fmt/format.h>

namespace zorv_lib::config {
namespace {

using nlohmann::json;

std::expected<std::vector<std::string>, std::string> string_list(const json& node, std::string_view what) {
  if (!node.is_array()) return std::unexpected(fmt::format("{} must be a list of texts", what));
  std::vector<std::string> out;
  for (const auto& item : node) {
    if (!item.is_string()) return std::unexpected(fmt::format("{} must be a list of texts", what));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<void, std::string> add_permission(PermissionManifest& m, std::string_view manifest, Permission p) {
  // The identifier is copied first because p is moved into the map, while both the key and the
  // error text still need it.
  const std::string id = p.identifier;
  if (!m.permissions.emplace(id, std::move(p)).second)
    return std::unexpected(fmt::format("manifest \"{}\": permission \"{}\" given twice", manifest, id));
  return {};
}

std::expected<void, std::string> read_manifest(const json& node, ManifestMap& out) {
  if (!node.is_object() || !node.contains("name") || !node["name"].is_string())
    return std::unexpected(std::string("a manifest needs a \"name\""));
  const std::string name = node["name"].get<std::string>();
  // Names must be unique over all documents, since out is carried from one document to the next.
  if (out.contains(name)) return std::unexpected(fmt::format("manifest \"{}\" given twice", name));
  PermissionManifest m;
  if (node.contains("default")) {
    auto list = string_list(node["default"], fmt::format("manifest \"{}\": \"default\"", name));
    if (!list) return std::unexpected(list.error());
    // Resolver::grant_set pairs this identifier with the manifest name to notice a set that
    // includes itself.
    m.default_set = PermissionSet{"default", "", std::move(*list)};
  }
  if (node.contains("commands")) {
    auto commands = string_list(node["commands"], fmt::format("manifest \"{}\": \"commands\"", name));
    if (!commands) return std::unexpected(commands.error());
    // Only the identifier gets dashes; the command keeps its underscores, as in "allow-open-url"
    // for open_url. Commands "a_b" and "a-b" in one manifest therefore collide on "allow-a-b", and
    // the second is refused. The same holds for a listed permission below that reuses a generated
    // identifier.
    for (const auto& c : *commands) {
      if (auto r = add_permission(m, name, {permission_identifier("allow-", c), {c}, {}, {}, {}, {}}); !r) return r;
      if (auto r = add_permission(m, name, {permission_identifier("deny-", c), {}, {c}, {}, {}, {}}); !r) return r;
    }
  }
  if (node.contains("permissions")) {
    if (!node["permissions"].is_array())
      return std::unexpected(fmt::format("manifest \"{}\": \"permissions\" must be a list", name));
    for (const auto& pn : node["permissions"]) {
      if (!pn.is_object() || !pn.contains("identifier") || !pn["identifier"].is_string())
        return std::unexpected(fmt::format("manifest \"{}\": a permission needs an \"identifier\"", name));
      Permission p;
      p.identifier = pn["identifier"].get<std::string>();
      const auto where = fmt::format("manifest \"{}\", permission \"{}\"", name, p.identifier);
      if (pn.contains("allow")) {
        auto l = string_list(pn["allow"], where + ": \"allow\"");
        if (!l) return std::unexpected(l.error());
        p.commands_allowed = std::move(*l);
      }
      if (pn.contains("deny")) {
        auto l = string_list(pn["deny"], where + ": \"deny\"");
        if (!l) return std::unexpected(l.error());
        p.commands_denied = std::move(*l);
      }
      if (pn.contains("scope")) {
        const auto& s = pn["scope"];
        if (!s.is_object()) return std::unexpected(where + ": \"scope\" must be an object");
        for (const auto* side : {"allow", "deny"}) {
          // An absent side leaves its field unset, while an empty list still sets it.
          // Resolver::grant_permission counts a set but empty side as a scope.
          if (!s.contains(side)) continue;
          if (!s[side].is_array()) return std::unexpected(fmt::format("{}: scope \"{}\" must be a list", where, side));
          // The entries are kept as raw JSON without a look at their shape; for opener scopes,
          // read_entry does that when a URL is checked.
          std::vector<json> values(s[side].begin(), s[side].end());
          (std::string_view(side) == "allow" ? p.scope_allowed : p.scope_denied) = std::move(values);
        }
      }
      if (pn.contains("description") && pn["description"].is_string())
        p.description = pn["description"].get<std::string>();
      if (auto r = add_permission(m, name, std::move(p)); !r) return r;
    }
  }
  // Reached only once the whole manifest has been read, so out never holds half a manifest.
  out.emplace(name, std::move(m));
  return {};
}

}  // namespace

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

std::expected<ManifestMap, std::string> parse_manifests(const std::vector<std::string_view>& documents) {
  ManifestMap out;
  for (auto doc : documents) {
    // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
    // before root is used.
    json root = json::parse(doc, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) return std::unexpected(std::string("a permission manifest document is not valid JSON"));
    if (!root.is_object() || !root.contains("manifests") || !root["manifests"].is_array())
      return std::unexpected(std::string("a permission manifest document needs a \"manifests\" list"));
    for (const auto& node : root["manifests"])
      if (auto r = read_manifest(node, out); !r) return std::unexpected(r.error());
  }
  // Every default set names permissions of its own manifest or other manifests' sets.
  for (const auto& [name, m] : out) {
    if (!m.default_set) continue;
    for (const auto& entry : m.default_set->permissions) {
      // The last colon splits the entry because manifest names can hold colons themselves:
      // "core:window:default" is "default" of "core:window".
      const auto colon = entry.rfind(':');
      if (colon == std::string::npos) {
        if (!m.permissions.contains(entry) && !m.permission_sets.contains(entry))
          return std::unexpected(
              fmt::format("manifest \"{}\": the default set names \"{}\", which it does not have", name, entry));
        continue;
      }
      // Only the manifest is looked up here. Resolver::grant looks up the part after the colon
      // when the set is granted.
      const auto other = std::string_view(entry).substr(0, colon);
      if (!out.contains(other))
        return std::unexpected(
            fmt::format("manifest \"{}\": the default set names \"{}\" of an unknown manifest", name, entry));
    }
  }
  return out;
}

}  // namespace zorv_lib::config

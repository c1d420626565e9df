/*
 * Expands the capabilities document into tables of allowed commands, denied commands and plugin
 * scopes. resolve_grants reads each capability into a Target with read_target, then passes each of
 * its permission names to Resolver::grant. That finds a permission or a set in the manifests; sets
 * lead back to grant for their entries until single permissions are reached, and grant_permission
 * writes those into the shared tables. Entries are appended in document order, and the first error
 * discards all tables.
 */
#include "resolve.h"

#include <fmt/format.h>
#include <utility>
#include <vector>

#include "glob.h"
#include "manifests.h"
#include "url_pattern.h"

namespace zorv_lib::config {
namespace {

using nlohmann::json;

// The part of a capability that says where its grants apply: window and webview patterns, and
// origins. The compiled patterns are held by shared_ptr because append_run copies both lists into
// every access entry; the copies then share the patterns.
struct Target {
  std::string identifier;
  std::vector<std::shared_ptr<const GlobPattern>> windows;
  std::vector<std::shared_ptr<const GlobPattern>> webviews;
  bool local = false;
  std::vector<RemoteOrigin> remotes;
};

// Keeps references to the manifests and the output tables, so both must outlive it. One instance
// serves all capabilities of a document, which lets their grants gather in the same tables.
class Resolver {
 public:
  Resolver(const ManifestMap& manifests, ResolvedTables& out) : manifests_(manifests), out_(out) {}

  std::expected<void, std::string> grant(const Target& t, std::string_view manifest, std::string_view id) {
    const auto m = manifests_.find(manifest);
    if (m == manifests_.end())
      return std::unexpected(fmt::format("capability \"{}\": unknown manifest \"{}\"", t.identifier, manifest));
    // "default" is taken before the lookups, so a permission that has this identifier cannot be
    // reached by name.
    if (id == "default") {
      if (!m->second.default_set)
        return std::unexpected(
            fmt::format("capability \"{}\": manifest \"{}\" has no default set", t.identifier, manifest));
      return grant_set(t, manifest, *m->second.default_set);
    }
    // Permissions are searched before sets; where both have the same identifier, the permission
    // wins.
    if (const auto p = m->second.permissions.find(id); p != m->second.permissions.end())
      return grant_permission(t, manifest, p->second);
    if (const auto s = m->second.permission_sets.find(id); s != m->second.permission_sets.end())
      return grant_set(t, manifest, s->second);
    return std::unexpected(
        fmt::format("capability \"{}\": manifest \"{}\" has no permission \"{}\"", t.identifier, manifest, id));
  }

 private:
  // Grants each entry of a set, calling grant again for nested sets. expanding_ holds the sets
  // open on the current path, so a set that leads back to itself is refused instead of recursing
  // without end: if a's default names "b:default" and b's default names "a:default", the second
  // visit to a fails.
  std::expected<void, std::string> grant_set(const Target& t, std::string_view manifest, const PermissionSet& set) {
    const auto key = std::pair<std::string, std::string>(manifest, set.identifier);
    for (const auto& open : expanding_)
      if (open == key)
        return std::unexpected(fmt::format("permission set \"{}:{}\" includes itself", manifest, set.identifier));
    expanding_.push_back(key);
    for (const auto& entry : set.permissions) {
      const auto colon = entry.rfind(':');
      // An entry without a colon belongs to the manifest of this set, not to the application's.
      // Otherwise the last colon splits it, so "core:window:default" asks manifest "core:window"
      // for "default".
      auto r = colon == std::string::npos
                   ? grant(t, manifest, entry)
                   : grant(t, std::string_view(entry).substr(0, colon), std::string_view(entry).substr(colon + 1));
      // The set stays on expanding_ here, which does no harm as resolve_grants stops at the first
      // error.
      if (!r) return r;
    }
    // Taking the set off again lets it be reached a second time by another branch; only a set
    // inside itself is an error.
    expanding_.pop_back();
    return {};
  }

  std::expected<void, std::string> grant_permission(const Target& t, std::string_view manifest, const Permission& p) {
    const bool has_commands = !p.commands_allowed.empty() || !p.commands_denied.empty();
    // These test whether a side is set, not whether it has entries, so an empty scope list beside
    // commands is refused as well.
    const bool has_scope = p.scope_allowed || p.scope_denied;
    if (has_commands && has_scope)
      return std::unexpected(fmt::format("manifest \"{}\", permission \"{}\": scopes bound to commands are not supported",
                                         manifest, p.identifier));
    // read_target demands an origin, so each command named here gains at least one entry.
    for (const auto& c : p.commands_allowed) append_run(t, out_.allowed[command_key(manifest, c)]);
    for (const auto& c : p.commands_denied) append_run(t, out_.denied[command_key(manifest, c)]);
    if (has_scope) {
      // Scopes are keyed by plugin name alone, with no command, so a scope tied to certain
      // commands could not be expressed. Scopes of several permissions of one plugin are joined,
      // allowed and denied kept apart.
      auto& scope = out_.plugin_scopes[std::string(plugin_name(manifest))];
      if (p.scope_allowed) scope.allowed.insert(scope.allowed.end(), p.scope_allowed->begin(), p.scope_allowed->end());
      if (p.scope_denied) scope.denied.insert(scope.denied.end(), p.scope_denied->begin(), p.scope_denied->end());
    }
    return {};
  }

  // Drops the five characters of "core:", so manifest "core:window" gives the plugin name
  // "window".
  static std::string_view plugin_name(std::string_view manifest) {
    if (manifest.starts_with("core:")) manifest.remove_prefix(5);
    return manifest;
  }

  // Builds the key of the command tables. Command "close" of manifest "core:window" becomes
  // "plugin:window|close", while an application command stays as it is, without a prefix.
  static std::string command_key(std::string_view manifest, std::string_view command) {
    if (manifest == kAppManifest) return std::string(command);
    return fmt::format("plugin:{}|{}", plugin_name(manifest), command);
  }

  // One run per grant: the local origin first, then the remote patterns in order.
  static void append_run(const Target& t, std::vector<AccessEntry>& list) {
    if (t.local) list.push_back(AccessEntry{std::nullopt, t.windows, t.webviews, LocalOrigin{}});
    for (const auto& r : t.remotes) list.push_back(AccessEntry{std::nullopt, t.windows, t.webviews, r});
  }

  const ManifestMap& manifests_;
  ResolvedTables& out_;
  std::vector<std::pair<std::string, std::string>> expanding_;
};

std::expected<std::vector<std::shared_ptr<const GlobPattern>>, std::string> globs(const json& node,
                                                                                   std::string_view where) {
  std::vector<std::shared_ptr<const GlobPattern>> out;
  // read_target passes null for an absent member, which counts as an empty list rather than an
  // error.
  if (node.is_null()) return out;
  if (!node.is_array()) return std::unexpected(fmt::format("{} must be a list of texts", where));
  for (const auto& item : node) {
    if (!item.is_string()) return std::unexpected(fmt::format("{} must be a list of texts", where));
    auto g = GlobPattern::compile(item.get<std::string>());
    if (!g) return std::unexpected(fmt::format("{}: {}", where, g.error()));
    out.push_back(std::make_shared<const GlobPattern>(std::move(*g)));
  }
  return out;
}

std::expected<Target, std::string> read_target(const json& node) {
  if (!node.is_object() || !node.contains("identifier") || !node["identifier"].is_string())
    return std::unexpected(std::string("a capability needs an \"identifier\""));
  Target t;
  t.identifier = node["identifier"].get<std::string>();
  const auto where = fmt::format("capability \"{}\"", t.identifier);
  auto w = globs(node.value("windows", json()), where + ": \"windows\"");
  if (!w) return std::unexpected(w.error());
  t.windows = std::move(*w);
  auto v = globs(node.value("webviews", json()), where + ": \"webviews\"");
  if (!v) return std::unexpected(v.error());
  t.webviews = std::move(*v);
  // One of the two lists may be empty, but not both.
  if (t.windows.empty() && t.webviews.empty())
    return std::unexpected(where + " names no window and no webview");
  t.local = node.value("local", false);
  if (node.contains("remote")) {
    if (!node["remote"].is_array()) return std::unexpected(where + ": \"remote\" must be a list of texts");
    for (const auto& item : node["remote"]) {
      if (!item.is_string()) return std::unexpected(where + ": \"remote\" must be a list of texts");
      auto text = item.get<std::string>();
      auto p = UrlPattern::compile(text);
      if (!p) return std::unexpected(fmt::format("{}: {}", where, p.error()));
      // The text is kept beside the compiled pattern. It can be moved now because
      // UrlPattern::compile made its own copy.
      t.remotes.push_back(RemoteOrigin{std::move(text), std::make_shared<const UrlPattern>(std::move(*p))});
    }
  }
  if (!t.local && t.remotes.empty()) return std::unexpected(where + " allows no origin");
  return t;
}

}  // namespace

std::expected<ResolvedTables, std::string> resolve_grants(const ManifestMap& manifests,
                                                          std::string_view capabilities_document) {
  json root = json::parse(capabilities_document, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::unexpected(std::string("the capabilities document is not valid JSON"));
  if (!root.is_object() || !root.contains("capabilities") || !root["capabilities"].is_array())
    return std::unexpected(std::string("the capabilities document needs a \"capabilities\" list"));
  ResolvedTables out;
  Resolver resolver(manifests, out);
  for (const auto& node : root["capabilities"]) {
    auto target = read_target(node);
    if (!target) return std::unexpected(target.error());
    // A capability without "permissions" is still checked by read_target but grants nothing.
    const auto perms = node.value("permissions", json::array());
    if (!perms.is_array())
      return std::unexpected(fmt::format("capability \"{}\": \"permissions\" must be a list", target->identifier));
    for (const auto& item : perms) {
      if (!item.is_string())
        return std::unexpected(fmt::format("capability \"{}\": \"permissions\" must be texts", target->identifier));
      // The views passed to grant point into text, so it has to live through the call.
      const auto text = item.get<std::string>();
      const auto colon = text.rfind(':');
      auto r = colon == std::string::npos
                   ? resolver.grant(*target, kAppManifest, text)
                   : resolver.grant(*target, std::string_view(text).substr(0, colon),
                                    std::string_view(text).substr(colon + 1));
      if (!r) return std::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace zorv_lib::config

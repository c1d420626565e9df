/*
 * Builds the application context from text documents and an asset table, then answers lookups of
 * assets, page policies and plugin settings from it. The build goes in order: settings and
 * configuration, icon and identity, manifests, grants, and last the authority with the gate that
 * points to it. The first step to fail ends the build with its error text, except the icon, which
 * may be left out. An HTML asset gets its policy at the moment it is looked up, so the returned
 * text and header belong together.
 */
#include "zorv_lib/config/context.h"

#include <fmt/format.h>

#include "builtin_config.h"
#include "embedded.h"
#include "manifests.h"
#include "resolve.h"

namespace zorv_lib::config {

ContextSources ContextSources::built_in() {
  ContextSources s;
  s.manifests = embedded::manifest_documents();
  s.capabilities = embedded::capabilities_document();
  s.settings = embedded::settings_document();
  s.icon = embedded::icon_file();
  return s;
}

std::expected<AppContext, std::string> try_generated_context(AssetTable assets, const ContextSources& sources) {
  try {
    // Configuration: identity texts, policy, build and bundle settings, plugin settings.
    auto settings = read_publisher_settings(sources.settings, sources.env);
    if (!settings) return std::unexpected(settings.error());
    auto config = make_builtin_config(*settings, sources.version);
    if (!config) return std::unexpected(config.error());

    AppContext ctx;
    ctx.config_ = std::move(*config);
    ctx.assets_ = std::make_unique<AssetTable>(std::move(assets));
    ctx.icon_ = load_default_window_icon(sources.icon, sources.icon_width, sources.icon_height);

    auto version = parse_semver(sources.version);
    if (!version) return std::unexpected(version.error());
    ctx.identity_ = AppIdentity{"Zorv", std::move(*version), settings->publisher, "Zorv for the desktop", "zorv"};

    // The manifests, "__app-acl__" first, then the grants resolved over them.
    auto manifests = parse_manifests(sources.manifests);
    if (!manifests) return std::unexpected(manifests.error());
    const bool has_app_manifest = manifests->contains(kAppManifest);
    auto tables = resolve_grants(*manifests, sources.capabilities);
    if (!tables) return std::unexpected(tables.error());
    // The manifests are moved away here, so the grants have to be resolved and has_app_manifest
    // read before this point.
    ctx.authority_ = std::make_unique<AccessAuthority>(std::move(*manifests), std::move(tables->allowed),
                                                       std::move(tables->denied), std::map<std::uint64_t, CommandScope>{},
                                                       std::move(tables->plugin_scopes), has_app_manifest);
    // The gate gets a raw pointer to the authority. Holding the authority through a unique_ptr
    // keeps that address the same when ctx is moved out to the caller.
    ctx.gate_ = std::make_unique<AccessGate>(ctx.authority_.get(),
                                             sources.dispatch ? *sources.dispatch : DispatchTable::registered());
    return ctx;
  } catch (const nlohmann::json::exception& e) {
    // A data file of the wrong shape (a member of the wrong type).
    return std::unexpected(fmt::format("a configuration data file is malformed: {}", e.what()));
  }
}

// The result is nullopt when the plugin has no entry; otherwise the stored settings are serialised
// again on each call.
std::optional<std::string> AppContext::plugin_settings_json(std::string_view plugin) const {
  const auto it = config_.plugins.find(plugin);
  if (it == config_.plugins.end()) return std::nullopt;
  return it->second.dump();
}

std::optional<std::vector<std::uint8_t>> AppContext::asset(std::string_view path) const {
  // A table may come without this function, which then reads as an asset that is not there.
  if (!assets_->get) return std::nullopt;
  return assets_->get(path);
}

void AppContext::for_each_asset(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
  if (assets_->iter) assets_->iter(visit);
}

std::vector<CspHash> AppContext::csp_hashes(std::string_view page) const {
  std::vector<CspHash> out;
  // Style hashes are asked for only if the table also supplies script hashes.
  if (!assets_->csp_hashes) return out;
  for (auto source : assets_->csp_hashes(page)) out.push_back({CspHashKind::Script, source});
  if (assets_->csp_style_hashes)
    for (auto source : assets_->csp_style_hashes(page)) out.push_back({CspHashKind::Style, source});
  return out;
}

PagePolicy AppContext::page_policy(std::string_view page_path, std::string_view page_text) const {
  const auto& security = config_.app.security;
  // Without a policy the page keeps its text unchanged, placeholders included, and the header
  // stays empty.
  if (!security.policy) return PagePolicy{std::string(page_text), {}};
  const auto hashes = csp_hashes(page_path);
  return policy_for_page(*security.policy, security.untouched_directives, page_text, hashes);
}

std::optional<FoundAsset> AppContext::find_asset(std::string_view path) const {
  std::string_view base = path;
  while (base.ends_with('/')) base.remove_suffix(1);
  // For "docs/" the keys tried are "docs/", "docs/index.html" and "/index.html", so an unknown
  // path ends at the root page if there is one. For "/" the base is empty and the second key is
  // already "/index.html".
  for (std::string key : {std::string(path), std::string(base) + "/index.html", std::string("/index.html")}) {
    auto bytes = asset(key);
    if (!bytes) continue;
    FoundAsset found{key, std::move(*bytes), std::nullopt};
    if (key.ends_with(".html")) {
      // The policy step returns its own copy of the text, so the bytes it read can be overwritten
      // right after.
      auto page = page_policy(key, std::string_view(reinterpret_cast<const char*>(found.bytes.data()), found.bytes.size()));
      found.bytes.assign(page.page_text.begin(), page.page_text.end());
      found.csp = std::move(page.header);
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace zorv_lib::config

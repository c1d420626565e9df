/*
 * Answers whether a command may be called from a given window and page, using allow and deny
 * entries keyed by the exact command text. Calls are sorted into local and remote origins; a
 * matching denial ends the search before any allowance is looked at. find_grants collects the
 * matching entries, while is_granted and granted stop at the first one. The scope lookup is
 * separate and takes no part in that decision.
 */
#include <algorithm>

#include "glob.h"
#include "url_pattern.h"
#include "zorv_lib/config/access.h"

namespace zorv_lib::config {
namespace {

// The two kinds never mix: a local entry admits local calls only, and a remote entry refuses a
// local call whatever its pattern says. A remote page whose URL did not parse has no `url` and
// matches no entry.
bool origin_matches(const ExecutionOrigin& entry, CallOrigin call, const std::optional<UrlParts>& url) {
  if (std::holds_alternative<LocalOrigin>(entry)) return call.local;
  if (call.local || !url) return false;
  return std::get<RemoteOrigin>(entry).pattern->matches(*url);
}

// One match in either list is enough. An entry with both lists empty matches no label and so
// grants nothing.
bool label_matches(const AccessEntry& e, std::string_view window, std::string_view webview) {
  return std::any_of(e.webviews.begin(), e.webviews.end(), [&](const auto& g) { return g->matches(webview); }) ||
         std::any_of(e.windows.begin(), e.windows.end(), [&](const auto& g) { return g->matches(window); });
}

const CommandScope kEmptyScope{};

}  // namespace

// Scheme and host must both be the program's own. A URL that does not parse counts as remote.
CallOrigin classify_origin(std::string_view url) {
  const auto parts = parse_url_parts(url);
  if (parts && parts->scheme == kLocalScheme && parts->host == kLocalHost) return {true, url};
  return {false, url};
}

AccessAuthority::AccessAuthority(ManifestMap manifests, CommandTable allowed, CommandTable denied,
                                 std::map<std::uint64_t, CommandScope> command_scopes,
                                 std::map<std::string, CommandScope, std::less<>> plugin_scopes,
                                 bool has_app_manifest)
    : manifests_(std::move(manifests)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      plugin_scopes_(std::move(plugin_scopes)),
      has_app_manifest_(has_app_manifest) {}

std::vector<const AccessEntry*> AccessAuthority::find_grants(std::string_view command_key,
                                                             std::string_view window_label,
                                                             std::string_view webview_label, CallOrigin origin) const {
  // Still empty when a denial returns it. The pointers lead into allowed_, so they hold only as
  // long as this authority does.
  std::vector<const AccessEntry*> grants;
  // The page URL is parsed once per call, never per entry.
  const auto url = origin.local ? std::nullopt : parse_url_parts(origin.url);
  if (const auto d = denied_.find(command_key); d != denied_.end())
    for (const auto& e : d->second)
      if (origin_matches(e.origin, origin, url)) return grants;  // a denial needs no label match
  if (const auto a = allowed_.find(command_key); a != allowed_.end())
    for (const auto& e : a->second)
      if (origin_matches(e.origin, origin, url) && label_matches(e, window_label, webview_label)) grants.push_back(&e);
  return grants;
}

bool AccessAuthority::is_granted(std::string_view command_key, std::string_view window_label,
                                 std::string_view webview_label, CallOrigin origin) const {
  const auto url = origin.local ? std::nullopt : parse_url_parts(origin.url);
  const auto a = allowed_.find(command_key);
  return a != allowed_.end() &&
         granted(a->second, command_key, window_label, webview_label, origin.local, url ? &*url : nullptr);
}

// `allowed` must be the list stored under `command_key`, because the denials are looked up by the
// key. `url` may be null, and then no remote entry matches.
bool AccessAuthority::granted(const std::vector<AccessEntry>& allowed, std::string_view command_key,
                              std::string_view window_label, std::string_view webview_label, bool local,
                              const UrlParts* url) const {
  auto origin_ok = [&](const ExecutionOrigin& entry) {
    if (std::holds_alternative<LocalOrigin>(entry)) return local;
    return !local && url && std::get<RemoteOrigin>(entry).pattern->matches(*url);
  };
  if (!denied_.empty())
    if (const auto d = denied_.find(command_key); d != denied_.end())
      for (const auto& e : d->second)
        if (origin_ok(e.origin)) return false;
  // Entries of one grant share their label patterns: match each distinct pattern list once.
  const void* last_windows = nullptr;
  bool last_match = false;
  for (const auto& e : allowed) {
    bool labels;
    // The shortcut needs a lone window pattern and no webview patterns. Patterns are compared by
    // address, so three entries sharing one pattern object cost one match; an equal pattern in
    // another object is simply matched again.
    if (e.webviews.empty() && e.windows.size() == 1) {
      if (e.windows[0].get() != last_windows) {
        last_windows = e.windows[0].get();
        last_match = e.windows[0]->matches(window_label);
      }
      labels = last_match;
    } else {
      labels = label_matches(e, window_label, webview_label);
    }
    if (labels && origin_ok(e.origin)) return true;
  }
  return false;
}

// A plugin without scopes gets the shared empty scope, so the reference is valid either way.
const CommandScope& AccessAuthority::plugin_scope(std::string_view plugin) const {
  const auto it = plugin_scopes_.find(plugin);
  return it == plugin_scopes_.end() ? kEmptyScope : it->second;
}

}  // namespace zorv_lib::config

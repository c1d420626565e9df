#pragma once
// The access authority and the command gate every page call passes before any handler runs.
//
//   auto verdict = ctx.access().check("call_connect", "main", "http://127.0.0.1:14523/");
//   if (!verdict) reject_call(verdict.error());   // "Command call_connect not allowed by ACL"
//
// Thread-safety: both classes are immutable after construction; call them from any thread
// without a lock.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_lib/config/permissions.h"

namespace zorv_lib::config {

// The calling page's origin as the gate classifies it: local (the framework's own address)
// or remote with the page's full absolute URL.
struct CallOrigin {
  bool local = false;
  std::string_view url;  // the full URL when remote
};

// The framework's own application address; only pages there count as local. No page of
// this program is served there: the main window shows http://127.0.0.1:<port>, a remote
// origin admitted by the ten loopback entries.
inline constexpr std::string_view kLocalScheme = "tolvo";
inline constexpr std::string_view kLocalHost = "localhost";

// Whether `url` is the framework's own content ("tolvo://localhost/…").
CallOrigin classify_origin(std::string_view url);

class AccessAuthority {
 public:
  AccessAuthority(ManifestMap manifests, CommandTable allowed, CommandTable denied,
                  std::map<std::uint64_t, CommandScope> command_scopes,
                  std::map<std::string, CommandScope, std::less<>> plugin_scopes, bool has_app_manifest);

  // The entries that grant this call, in table order; empty means refused. A matching
  // denial (by origin alone) wins over every grant. The pointers stay valid as long as the
  // authority (the context) lives; they carry the scope reference a handler may need.
  std::vector<const AccessEntry*> find_grants(std::string_view command_key, std::string_view window_label,
                                              std::string_view webview_label, CallOrigin origin) const;
  // The same answer without building the list.
  bool is_granted(std::string_view command_key, std::string_view window_label, std::string_view webview_label,
                  CallOrigin origin) const;

  const ManifestMap& manifests() const { return manifests_; }
  const CommandTable& allowed_commands() const { return allowed_; }
  const CommandTable& denied_commands() const { return denied_; }
  const std::map<std::uint64_t, CommandScope>& command_scopes() const { return command_scopes_; }
  // The scope that holds for every command of `plugin` ("__app-acl__" for the application's
  // own commands); two empty lists when it has none.
  const CommandScope& plugin_scope(std::string_view plugin) const;
  bool has_app_manifest() const { return has_app_manifest_; }

 private:
  friend class AccessGate;
  // `url` is the parsed page URL of a remote call (null when local or unparsable).
  bool granted(const std::vector<AccessEntry>& allowed, std::string_view command_key, std::string_view window_label,
               std::string_view webview_label, bool local, const UrlParts* url) const;

  ManifestMap manifests_;
  CommandTable allowed_;
  CommandTable denied_;
  std::map<std::uint64_t, CommandScope> command_scopes_;
  std::map<std::string, CommandScope, std::less<>> plugin_scopes_;
  bool has_app_manifest_;
};

// What the shell can dispatch, so that a granted call nobody handles gets its "not found" text.
struct DispatchTable {
  std::set<std::string, std::less<>> app_commands;
  // plugin name → the commands its handler answers (an empty set: registered, answers none)
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> plugins;

  // The program's registration: the 53 application commands; the framework's built-in
  // groups and plugins answering every command of their manifests; "snap-layout" answering
  // its two commands; "zorv-auth" and "zorv-push" registered but answering none.
  static DispatchTable registered();
};

// A command key split into plugin and command name ("plugin:<name>|<command>").
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;  // empty when the key has no "|"
};
std::optional<PluginCommand> split_plugin_command(std::string_view key);

class AccessGate {
 public:
  AccessGate(const AccessAuthority* authority, DispatchTable dispatch);

  // The whole gate for one call. `command_key` as the page sent it (bare application command
  // or "plugin:<name>|<command>"), `window_label` the calling window's label (a window has
  // one webview, labelled like it), `origin_url` the page's full current URL.
  // Refusals, in the order they are decided:
  //   "Command <key> not allowed by ACL"  no grant matches (or a denial does)
  //   "plugin <name> not found"           granted, but no plugin of that name is registered
  //   "Command <command> not found"       granted, but nobody handles it (plugin commands give
  //                                       the name after "|", application commands the name)
  std::expected<void, std::string> check(std::string_view command_key, std::string_view window_label,
                                         std::string_view origin_url) const;

  const AccessAuthority& authority() const { return *authority_; }

 private:
  const AccessAuthority* authority_;
  DispatchTable dispatch_;
};

}  // namespace zorv_lib::config

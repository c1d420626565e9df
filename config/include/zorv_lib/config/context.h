#pragma once
// The record the shell receives at start-up and keeps for the life of the process:
// built-in configuration, the web application's asset access, the default window icon,
// the program's identity, and the access authority with its gate.
//
// The shell (application run) does, before building the application:
//
//   zorv_lib::config::AssetTable assets{
//       .get = zorv_lib::assets::asset_get,
//       .csp_hashes = zorv_lib::assets::asset_csp_hashes,
//       .iter = zorv_lib::assets::asset_iter};
//   zorv_lib::config::AppContext ctx = zorv_lib::config::build_context_thread(std::move(assets));
//   // never returns on a failed build: one line on stderr, exit status 101
//
// and then, per page call:  ctx.access().check(command_key, window_label, page_url)
//        per page response: ctx.page_policy("/index.html", page_text).header
//        per plugin set-up: ctx.plugin_settings_json("updater")
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_lib/config/access.h"
#include "zorv_lib/config/builtin_config.h"
#include "zorv_lib/config/csp.h"
#include "zorv_lib/config/folders.h"
#include "zorv_lib/config/icon.h"
#include "zorv_lib/config/version.h"

namespace zorv_lib::config {

struct AppIdentity {
  std::string name;               // "Zorv"
  SemVer version;                 // 0.7.17
  std::string author;             // the publisher (settings.json)
  std::string_view description;   // "Zorv for the desktop"
  std::string_view internal_name; // "zorv"
};

// The embedded web application as the shell hands it in. config does not link the table;
// any member may be empty (then it answers nothing).
struct AssetTable {
  // The file at `path` decompressed, or nothing.
  std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)> get;
  // Hash sources ("'sha256-…'", script kind) of the inline scripts of `page`.
  std::function<std::vector<std::string_view>(std::string_view page)> csp_hashes;
  // Hash sources of inline styles ("'sha256-…'", style kind) that apply to `page`.
  std::function<std::vector<std::string_view>(std::string_view page)> csp_style_hashes;
  // Every file, key and compressed bytes, in table order.
  std::function<void(const std::function<void(std::string_view, std::span<const std::uint8_t>)>&)> iter;
};

// The data the context is built from. Defaults are the files built into the program; tests
// replace them to exercise failures.
struct ContextSources {
  std::vector<std::string_view> manifests;  // JSON documents, each {"manifests": [...]}
  std::string_view capabilities;            // JSON document {"capabilities": [...]}
  std::string_view settings;                // JSON document of publisher settings
  std::string_view version = "0.7.17";
  std::span<const std::uint8_t> icon;       // .ico bytes
  int icon_width = 32;                      // the system's icon size; 0 or less means 32
  int icon_height = 32;
  EnvLookup env;                            // environment for the settings; empty: the process's
  std::optional<DispatchTable> dispatch;    // empty: DispatchTable::registered()

  static ContextSources built_in();
};

// A file found by the asset lookup; pages (".html") come with their policy header value.
struct FoundAsset {
  std::string path;  // the key that was found
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> csp;
};

class AppContext {
 public:
  const BuiltInConfig& config() const { return config_; }
  const std::optional<IconImage>& default_window_icon() const { return icon_; }
  const AppIdentity& identity() const { return identity_; }
  const AccessAuthority& authority() const { return *authority_; }
  const AccessGate& access() const { return *gate_; }

  // The JSON settings of `plugin` serialised, or nothing for a plugin without settings.
  std::optional<std::string> plugin_settings_json(std::string_view plugin) const;

  // The asset operations.
  std::optional<std::vector<std::uint8_t>> asset(std::string_view path) const;
  void for_each_asset(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const;
  std::vector<CspHash> csp_hashes(std::string_view page) const;

  // The page text (nonces filled in) and the Content-Security-Policy value for a page
  // response; call it for assets whose path ends in ".html" only.
  PagePolicy page_policy(std::string_view page_path, std::string_view page_text) const;

  // The framework's asset lookup: `path`, then `path` + "/index.html", then "/index.html";
  // nothing when none is found.
  std::optional<FoundAsset> find_asset(std::string_view path) const;

  // The folders named after the identifier, from the process environment.
  std::expected<AppFolders, std::string> folders() const { return app_folders(config_.identifier); }

 private:
  friend std::expected<AppContext, std::string> try_generated_context(AssetTable, const ContextSources&);
  AppContext() = default;

  BuiltInConfig config_;
  std::unique_ptr<AssetTable> assets_;
  std::optional<IconImage> icon_;
  AppIdentity identity_;
  std::unique_ptr<AccessAuthority> authority_;  // stable address for the gate
  std::unique_ptr<AccessGate> gate_;
};

// Builds the record in one pass. Errors (a data file or constant that does not parse, a URL
// pattern outside the supported subset, a malformed update key setting) are values here.
std::expected<AppContext, std::string> try_generated_context(AssetTable assets,
                                                             const ContextSources& sources = ContextSources::built_in());

// The full name of the context thread; the system name is its first 15 characters.
inline constexpr std::string_view kContextThreadName = "generated tolvo context creation";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs try_generated_context on a thread of its own (8 MiB stack, named as above) and joins
// it. On a failed build writes "the generated context failed during its creation: <error>"
// to stderr and exits with status 101; a thread that cannot be started exits 101 after
// "unable to create thread with 8MiB stack: <system error>".
AppContext build_context_thread(AssetTable assets, ContextSources sources = ContextSources::built_in());

}  // namespace zorv_lib::config

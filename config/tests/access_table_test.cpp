// The resolved table of the program: counts, runs and a sample of keys per manifest.
#include <gtest/gtest.h>

#include <set>

#include "glob.h"
#include "test_context.h"
#include "url_pattern.h"

namespace zorv_lib::config {
namespace {

using testing::program_context;

const CommandTable& table() { return program_context().authority().allowed_commands(); }

TEST(AccessTable, HoldsTheResolvedCounts) {
  std::size_t entries = 0, remote = 0, app_keys = 0;
  std::set<std::string> plugins;
  for (const auto& [key, list] : table()) {
    entries += list.size();
    for (const auto& e : list) remote += std::holds_alternative<RemoteOrigin>(e.origin);
    if (auto p = split_plugin_command(key)) plugins.emplace(p->plugin);
    else ++app_keys;
  }
  EXPECT_EQ(table().size(), 189u);
  EXPECT_EQ(entries, 2134u);
  EXPECT_EQ(remote, 1940u);
  EXPECT_EQ(app_keys, 53u);
  EXPECT_EQ(table().size() - app_keys, 136u);
  EXPECT_EQ(plugins.size(), 17u);
  EXPECT_EQ(program_context().authority().manifests().size(), 23u);
  EXPECT_TRUE(program_context().authority().denied_commands().empty());
  EXPECT_TRUE(program_context().authority().command_scopes().empty());
  EXPECT_TRUE(program_context().authority().has_app_manifest());
}

TEST(AccessTable, EveryRunIsLocalThenTheTenLoopbackPortsForMainOnly) {
  std::size_t doubled = 0;
  for (const auto& [key, list] : table()) {
    ASSERT_TRUE(list.size() == 11 || list.size() == 22) << key;
    doubled += list.size() == 22;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i];
      EXPECT_FALSE(e.scope_ref.has_value());
      ASSERT_EQ(e.windows.size(), 1u);
      EXPECT_EQ(e.windows[0]->text(), "main");
      EXPECT_TRUE(e.webviews.empty());
      if (i % 11 == 0) {
        EXPECT_TRUE(std::holds_alternative<LocalOrigin>(e.origin)) << key;
      } else {
        const auto& r = std::get<RemoteOrigin>(e.origin);
        EXPECT_EQ(r.pattern_text, "http://127.0.0.1:" + std::to_string(14519 + i % 11) + "/*");
        EXPECT_EQ(r.pattern_text.size(), 24u);
      }
    }
  }
  EXPECT_EQ(doubled, 5u);
  for (const char* key : {"plugin:window|internal_toggle_maximize", "plugin:window|is_maximized",
                          "plugin:window|set_focus", "plugin:window|show", "plugin:window|unminimize"})
    EXPECT_EQ(table().at(key).size(), 22u) << key;
}

TEST(AccessTable, CopiesShareOneCompiledPattern) {
  const auto& a = std::get<RemoteOrigin>(table().at("call_connect")[1].origin);
  const auto& b = std::get<RemoteOrigin>(table().at("plugin:window|show")[1].origin);
  EXPECT_EQ(a.pattern.get(), b.pattern.get());
}

struct KeySample {
  const char* manifest;
  std::vector<const char*> present;
  std::vector<const char*> absent;
};

TEST(AccessTable, SampleKeysPerManifest) {
  const std::vector<KeySample> samples = {
      {"__app-acl__", {"call_arrange", "call_connect", "web_login", "set_close_to_tray"}, {"set-close-to-tray", "call"}},
      {"core:app", {"plugin:app|version", "plugin:app|tolvo_version", "plugin:app|supports_multiple_windows"},
       {"plugin:app|app_hide", "plugin:app|exit", "plugin:app|set_app_theme"}},
      {"core:event", {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"}, {}},
      {"core:image", {"plugin:image|new", "plugin:image|rgba"}, {}},
      {"core:menu", {"plugin:menu|append", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|text"}, {}},
      {"core:path", {"plugin:path|resolve_directory", "plugin:path|is_absolute"}, {}},
      {"core:resources", {"plugin:resources|close"}, {}},
      {"core:tray", {"plugin:tray|set_icon_with_as_template", "plugin:tray|get_by_id"}, {}},
      {"core:webview", {"plugin:webview|webview_size", "plugin:webview|internal_toggle_devtools"},
       {"plugin:webview|create_webview_window", "plugin:webview|print", "plugin:webview|webview_close"}},
      {"core:window", {"plugin:window|close", "plugin:window|start_dragging", "plugin:window|set_badge_count",
                       "plugin:window|activity_name", "plugin:window|toggle_maximize"},
       {"plugin:window|set_title", "plugin:window|create", "plugin:window|hide", "plugin:window|maximize",
        "plugin:window|set_size", "plugin:core:window|show"}},
      {"autostart", {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"}, {}},
      {"deep-link", {"plugin:deep-link|get_current"},
       {"plugin:deep-link|register", "plugin:deep-link|unregister", "plugin:deep-link|is_registered"}},
      {"dialog", {}, {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}},
      {"global-shortcut", {}, {"plugin:global-shortcut|register", "plugin:global-shortcut|unregister_all"}},
      {"notification", {"plugin:notification|notify", "plugin:notification|permission_state"}, {}},
      {"opener", {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}, {"plugin:opener|open_path"}},
      {"process", {}, {"plugin:process|exit", "plugin:process|restart"}},
      {"updater", {"plugin:updater|check", "plugin:updater|download_and_install"}, {}},
      {"window-state", {}, {"plugin:window-state|save_window_state", "plugin:window-state|filename"}},
      {"snap-layout", {"plugin:snap-layout|update_snap_bounds", "plugin:snap-layout|detach_snap_bounds"}, {}},
      {"zorv-auth", {"plugin:zorv-auth|authenticate"}, {}},
      {"zorv-push", {"plugin:zorv-push|register", "plugin:zorv-push|remove_listener"}, {}},
  };
  for (const auto& s : samples) {
    EXPECT_TRUE(program_context().authority().manifests().contains(s.manifest)) << s.manifest;
    for (const char* key : s.present) EXPECT_TRUE(table().contains(std::string_view(key))) << s.manifest << ": " << key;
    for (const char* key : s.absent) EXPECT_FALSE(table().contains(std::string_view(key))) << s.manifest << ": " << key;
  }
}

TEST(AccessTable, PerPluginKeyCounts) {
  std::map<std::string, int> counts;
  for (const auto& [key, list] : table())
    if (auto p = split_plugin_command(key)) ++counts[std::string(p->plugin)];
  const std::map<std::string, int> expected = {
      {"app", 8},      {"autostart", 3},     {"deep-link", 1}, {"event", 4},  {"image", 5},
      {"menu", 22},    {"notification", 17}, {"opener", 2},    {"path", 8},   {"resources", 1},
      {"snap-layout", 2}, {"tray", 12},      {"updater", 4},   {"webview", 4}, {"window", 38},
      {"zorv-auth", 1}, {"zorv-push", 4}};
  EXPECT_EQ(counts, expected);
}

TEST(AccessTable, OnlyTheOpenerHasAPluginScope) {
  const auto& auth = program_context().authority();
  const auto& opener = auth.plugin_scope("opener");
  ASSERT_EQ(opener.allowed.size(), 4u);
  EXPECT_EQ(opener.allowed[0], nlohmann::json({{"url", "mailto:*"}}));
  EXPECT_EQ(opener.allowed[1], nlohmann::json({{"url", "tel:*"}}));
  EXPECT_EQ(opener.allowed[2], nlohmann::json({{"url", "http://*"}}));
  EXPECT_EQ(opener.allowed[3], nlohmann::json({{"url", "https://*"}}));
  EXPECT_TRUE(opener.denied.empty());
  for (const char* other : {"__app-acl__", "window", "dialog", "updater"}) {
    EXPECT_TRUE(auth.plugin_scope(other).allowed.empty()) << other;
    EXPECT_TRUE(auth.plugin_scope(other).denied.empty()) << other;
  }
}

}  // namespace
}  // namespace zorv_lib::config

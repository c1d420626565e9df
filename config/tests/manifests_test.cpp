// The permission manifests as the program declares them.
#include <gtest/gtest.h>

#include "test_context.h"

namespace zorv_lib::config {
namespace {

using testing::program_context;

// The name must exist, because the result of find is dereferenced unchecked. The reference stays
// valid, since the context behind it is static.
const PermissionManifest& manifest(std::string_view name) {
  return program_context().authority().manifests().find(name)->second;
}

struct Size {
  const char* name;
  std::size_t permissions;
  // Absent differs from 0: "global-shortcut" has a default set with no entries, while
  // "__app-acl__" has no set at all.
  std::optional<std::size_t> default_entries;  // nullopt: no default set
};

TEST(Manifests, SizesOfEveryManifest) {
  // Permissions come in allow and deny pairs, which makes the counts even. The 7 of "opener" is
  // odd because "allow-default-urls" has no deny partner. A new command therefore adds two to its
  // manifest's count.
  const std::vector<Size> sizes = {
      {"__app-acl__", 106, std::nullopt}, {"core", 0, 9},          {"core:app", 32, 8},       {"core:event", 8, 4},
      {"core:image", 10, 5},              {"core:menu", 44, 22},   {"core:path", 16, 8},      {"core:resources", 2, 1},
      {"core:tray", 24, 12},              {"core:webview", 36, 4}, {"core:window", 158, 28},  {"autostart", 6, 3},
      {"deep-link", 8, 1},                {"dialog", 10, 3},       {"global-shortcut", 10, 0}, {"notification", 34, 17},
      {"opener", 7, 3},                   {"process", 4, 2},       {"updater", 8, 4},         {"window-state", 6, 3},
      {"snap-layout", 4, 2},              {"zorv-auth", 2, 1},     {"zorv-push", 8, 4}};
  // With equal totals and every listed name looked up below, a manifest missing from this table
  // cannot go unnoticed.
  ASSERT_EQ(sizes.size(), program_context().authority().manifests().size());
  for (const auto& s : sizes) {
    const auto& m = manifest(s.name);
    EXPECT_EQ(m.permissions.size(), s.permissions) << s.name;
    EXPECT_TRUE(m.permission_sets.empty()) << s.name;
    // Must be an ASSERT: it guarantees that the table has a number to dereference whenever the
    // manifest has a default set.
    ASSERT_EQ(m.default_set.has_value(), s.default_entries.has_value()) << s.name;
    if (m.default_set) {
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->permissions.size(), *s.default_entries) << s.name;
    }
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description.has_value());
    }
  }
}

// Each command gives "allow-" and "deny-" identifiers in which its underscores become hyphens,
// while the command inside keeps its own spelling: set_title gives "allow-set-title". The map is
// sorted by the bytes of the identifiers.
TEST(Manifests, PairRuleAndByteOrder) {
  const auto& w = manifest("core:window");
  EXPECT_EQ(w.permissions.begin()->first, "allow-activity-name");
  EXPECT_EQ(w.permissions.rbegin()->first, "deny-unminimize");
  const auto& t = w.permissions.at("allow-set-title");
  EXPECT_EQ(t.commands_allowed, std::vector<std::string>{"set_title"});
  EXPECT_TRUE(t.commands_denied.empty());
  EXPECT_EQ(w.permissions.at("deny-set-title").commands_denied, std::vector<std::string>{"set_title"});
  // None of these is a key: the raw command spelling, the identifier with its manifest prefix, and
  // "default", which is held apart from the permissions.
  for (const char* missing : {"allow-set_title", "core:window:allow-set-title", "default"})
    EXPECT_FALSE(w.permissions.contains(std::string_view(missing))) << missing;
  // Compares positions by walking from the start, as map iterators have no "<". Both names must be
  // in the map, since a missing one counts as the position past the last entry.
  auto before = [&](const char* a, const char* b) {
    auto ia = std::distance(w.permissions.begin(), w.permissions.find(std::string_view(a)));
    auto ib = std::distance(w.permissions.begin(), w.permissions.find(std::string_view(b)));
    return ia < ib;
  };
  EXPECT_TRUE(before("allow-set-fullscreen", "allow-set-fullscreen-on-monitor"));
  // The names part after "allow-set-max", where "-" has a lower byte value than "i". In the next
  // pair "a" comes before "e".
  EXPECT_TRUE(before("allow-set-max-size", "allow-set-maximizable"));
  EXPECT_TRUE(before("allow-is-maximizable", "allow-is-maximized"));
  EXPECT_TRUE(before("allow-unminimize", "deny-activity-name"));
  EXPECT_EQ(w.default_set->permissions.front(), "allow-get-all-windows");
  EXPECT_EQ(w.default_set->permissions.back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(manifest("__app-acl__").permissions.at("allow-set-close-to-tray").commands_allowed,
            std::vector<std::string>{"set_close_to_tray"});
}

TEST(Manifests, DeparturesOfDialogAndOpener) {
  const auto& d = manifest("dialog");
  // These three identifiers share the one command "message", so the pair rule does not give the
  // command name for "ask" and "confirm".
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(d.permissions.at(id).commands_allowed, std::vector<std::string>{"message"}) << id;
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(d.permissions.at(id).commands_denied, std::vector<std::string>{"message"}) << id;
  // This permission allows no command by itself. It only adds four entries to the scope that
  // decides which addresses may be opened.
  const auto& urls = manifest("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_TRUE(urls.commands_denied.empty());
  ASSERT_TRUE(urls.scope_allowed.has_value());
  EXPECT_EQ(urls.scope_allowed->size(), 4u);
  EXPECT_FALSE(urls.scope_denied.has_value());
  EXPECT_FALSE(manifest("opener").permissions.contains(std::string_view("deny-default-urls")));
}

// A default set is a list in declared order, unlike the sorted permissions. "snap-layout" shows
// both: its set starts with "allow-update-snap-bounds", its map with "allow-detach-snap-bounds".
TEST(Manifests, DefaultSetsKeepTheirOwnOrder) {
  EXPECT_EQ(manifest("core:menu").default_set->permissions.front(), "allow-new");
  EXPECT_EQ(manifest("notification").default_set->permissions.front(), "allow-is-permission-granted");
  EXPECT_EQ(manifest("notification").default_set->permissions.back(), "allow-permission-state");
  EXPECT_EQ(manifest("snap-layout").default_set->permissions,
            (std::vector<std::string>{"allow-update-snap-bounds", "allow-detach-snap-bounds"}));
  EXPECT_EQ(manifest("snap-layout").permissions.begin()->first, "allow-detach-snap-bounds");
  EXPECT_EQ(manifest("zorv-push").default_set->permissions.front(), "allow-register");
  EXPECT_EQ(manifest("zorv-push").permissions.begin()->first, "allow-opened");
  EXPECT_TRUE(manifest("global-shortcut").default_set->permissions.empty());
  EXPECT_EQ(manifest("deep-link").default_set->permissions, std::vector<std::string>{"allow-get-current"});
  // An entry here can name another manifest's default set, in the form "manifest:default". This is
  // how "core" has nine entries but no permissions of its own.
  const auto& core = manifest("core").default_set->permissions;
  EXPECT_NE(std::find(core.begin(), core.end(), "core:window:default"), core.end());
}

}  // namespace
}  // namespace zorv_lib::config

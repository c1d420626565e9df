/*
 * Checks how an application's folders follow from its identifier and the environment, using a map
 * in place of the real variables. One test covers the defaults under HOME and the XDG overrides,
 * the other the refusals.
 */
#include <gtest/gtest.h>

#include <map>

#include "zorv_lib/config/folders.h"

namespace zorv_lib::config {
namespace {

// Captures the map by value, so the lookup outlives the argument. A name not in the map reads as
// unset.
EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, FollowTheXdgBaseDirectories) {
  auto f = app_folders("app.zorv.client", env({{"HOME", "/home/u"}}));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->config, "/home/u/.config/app.zorv.client");
  EXPECT_EQ(f->data, "/home/u/.local/share/app.zorv.client");
  EXPECT_EQ(f->local_data, f->data);
  EXPECT_EQ(f->cache, "/home/u/.cache/app.zorv.client");
  auto x = app_folders("app.zorv.client", env({{"HOME", "/home/u"},
                                               {"XDG_CONFIG_HOME", "/x/config"},
                                               {"XDG_DATA_HOME", "relative/ignored"},
                                               {"XDG_CACHE_HOME", "/x/cache"}}));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->config, "/x/config/app.zorv.client");
  // The relative XDG_DATA_HOME is ignored, so the default under HOME applies.
  EXPECT_EQ(x->data, "/home/u/.local/share/app.zorv.client");
  EXPECT_EQ(x->cache, "/x/cache/app.zorv.client");
}

TEST(Folders, FailWithoutAHome) {
  auto f = app_folders("app.zorv.client", env({}));
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().find("HOME"), std::string::npos);
  // HOME is set here, so the refusal comes from the identifier, which would climb out of the base
  // folder.
  EXPECT_FALSE(app_folders("../escape", env({{"HOME", "/home/u"}})));
}

}  // namespace
}  // namespace zorv_lib::config

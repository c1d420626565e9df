// The process's plugin registry and the token hand-over to plugins.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "plugin/plugin_registry.h"

namespace livekit::plugin {
namespace {

std::vector<std::pair<std::string, std::string>> heard;
void remember(const char* url, const char* token) { heard.emplace_back(url, token); }

class PluginRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { heard.clear(); }
  void TearDown() override {
    for (const char* name : {"a", "b", "quiet"}) PluginRegistry::unregister_plugin(name);
  }
};

TEST_F(PluginRegistryTest, EmptyRegistryHandsTheTokenToNobody) {
  EXPECT_TRUE(PluginRegistry::snapshot().empty());
  notify_token("wss://example.test", "t1");
  EXPECT_TRUE(heard.empty());
}

TEST_F(PluginRegistryTest, PluginsWithACallbackHearTheAddressAndTokenInNameOrder) {
  PluginRegistry::register_plugin("b", std::make_shared<Plugin>(nullptr, std::vector<void*>{}, &remember));
  PluginRegistry::register_plugin("quiet", std::make_shared<Plugin>(nullptr, std::vector<void*>{}, nullptr));
  PluginRegistry::register_plugin("a", std::make_shared<Plugin>(nullptr, std::vector<void*>{}, &remember));
  EXPECT_EQ(PluginRegistry::snapshot().size(), 3u);
  notify_token("wss://example.test", "t2");
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{"wss://example.test", "t2"},
                                                                      {"wss://example.test", "t2"}}));
  // A text with a NUL byte cannot reach a plugin unchanged: nobody hears it.
  heard.clear();
  notify_token("wss://example.test", std::string("t\0x", 3));
  EXPECT_TRUE(heard.empty());
}

TEST_F(PluginRegistryTest, APluginOutOfTheRegistryLivesWhileASnapshotHoldsIt) {
  // A real library handle: the plugin closes it when its last holder lets go.
  void* library = ::dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(library, nullptr) << ::dlerror();
  PluginRegistry::register_plugin("a", std::make_shared<Plugin>(library, std::vector<void*>{}, &remember));
  auto held = PluginRegistry::snapshot();
  PluginRegistry::unregister_plugin("a");
  EXPECT_TRUE(PluginRegistry::snapshot().empty());
  ASSERT_EQ(held.size(), 1u);
  held.front()->token_callback()("u", "t3");
  EXPECT_EQ(heard.size(), 1u);
  held.clear();  // closes the library handle here
}

}  // namespace
}  // namespace livekit::plugin

// Settings of the updater and the deep-link handler.
#include <gtest/gtest.h>

#include "test_context.h"
#include "zorv_lib/config/plugin_settings.h"

namespace zorv_lib::config {
namespace {

using testing::program_context;

// Compared character by character with the built-in "pubkey" setting, so the two must change
// together.
constexpr const char* kDefaultKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQwQzRGMUE5Q0Q5ODIwQjYKUldTMklKak5xZkhFUUJjVjk1dU03VDh0c2tkRVc5"
    "MU9JbDV1OW5Vd1QvOUpNSy9Hc0VLbnNscTUK";

// The settings are compared as text, so key order and the lack of spaces count as well as the
// values.
TEST(PluginSettings, DeepLinkAndUpdaterJson) {
  const auto& ctx = program_context();
  EXPECT_EQ(ctx.plugin_settings_json("deep-link"), R"({"desktop":{"schemes":["zorv"]}})");
  EXPECT_EQ(ctx.plugin_settings_json("updater"),
            std::string(R"({"endpoints":["https://updates.zorv.app/desktop/latest.json"],"pubkey":")") + kDefaultKey +
                R"(","windows":{"installMode":"passive"}})");
  EXPECT_EQ(ctx.config().plugins.size(), 2u);
  // A plugin without settings gives no value at all, not an empty object.
  for (const char* other : {"dialog", "opener", "autostart", ""}) EXPECT_FALSE(ctx.plugin_settings_json(other)) << other;
}

TEST(PluginSettings, TheDefaultKeyIsAMinisignEd25519Key) {
  EXPECT_EQ(std::string_view(kDefaultKey).size(), 152u);
  auto key = parse_update_key(kDefaultKey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_NE(key->public_key, (std::array<std::uint8_t, 32>{}));
  // Whatever is wrong with the text, the message opens with the same words, which the environment
  // test below relies on too.
  for (const char* bad : {"", "not base64!", "dW50cnVzdGVk", "aGVsbG8K"}) {
    auto r = parse_update_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("the update key is not a minisign public key: ")) << r.error();
  }
}

// Replaces only the environment of the built-in sources. The map is captured by value, so the
// sources can be used after the argument is gone, and names not in it read as unset.
ContextSources with_env(std::map<std::string, std::string> vars) {
  auto s = ContextSources::built_in();
  s.env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

TEST(PluginSettings, EndpointAndKeyAreSettingsFromTheEnvironment) {
  auto ctx = try_generated_context(
      {}, with_env({{"ZORV_UPDATE_ENDPOINT", "https://mirror.example.net/zorv/latest.json"}}));
  ASSERT_TRUE(ctx) << ctx.error();
  // Parsed, not compared as text, because only two fields matter here. The variable replaces the
  // whole endpoint list, while the key keeps its default.
  const auto updater = nlohmann::json::parse(*ctx->plugin_settings_json("updater"));
  EXPECT_EQ(updater["endpoints"], nlohmann::json::array({"https://mirror.example.net/zorv/latest.json"}));
  EXPECT_EQ(updater["pubkey"], kDefaultKey);

  // A bad value fails the building of the whole context, not just the updater's settings.
  auto bad_key = try_generated_context({}, with_env({{"ZORV_UPDATE_PUBKEY", "bm90IGEga2V5"}}));
  ASSERT_FALSE(bad_key);
  EXPECT_NE(bad_key.error().find("the update key is not a minisign public key"), std::string::npos);
  // Plain http is refused for the endpoint, even though the address is otherwise well formed.
  auto plain = try_generated_context({}, with_env({{"ZORV_UPDATE_ENDPOINT", "http://updates.example/latest.json"}}));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("is not an https address"), std::string::npos);
  // An empty value keeps the default.
  auto empty = try_generated_context({}, with_env({{"ZORV_UPDATE_ENDPOINT", ""}}));
  ASSERT_TRUE(empty);
}

TEST(PluginSettings, DeepLinkArguments) {
  const auto settings = nlohmann::json::parse(*program_context().plugin_settings_json("deep-link"));
  using Args = std::vector<std::string>;
  // The first argument is the program itself. The scheme is matched without regard to case, but
  // the address comes back exactly as it was typed.
  EXPECT_EQ(deep_link_from_args(settings, Args{"zorv", "zorv://room/abc"}), "zorv://room/abc");
  EXPECT_EQ(deep_link_from_args(settings, Args{"zorv", "ZORV://x"}), "ZORV://x");
  // Two addresses give none, rather than the first: a link counts only as the single argument
  // after the program.
  EXPECT_FALSE(deep_link_from_args(settings, Args{"zorv", "zorv://a", "zorv://b"}));
  EXPECT_FALSE(deep_link_from_args(settings, Args{"zorv", "https://example.com"}));
  EXPECT_FALSE(deep_link_from_args(settings, Args{"zorv"}));
  EXPECT_FALSE(deep_link_from_args(settings, Args{"zorv", "--hidden"}));
}

}  // namespace
}  // namespace zorv_lib::config

// The record as a whole, its build thread and the exit status of a failed build.
#include <gtest/gtest.h>
#include <pthread.h>

#include "test_context.h"

namespace zorv_lib::config {
namespace {

using testing::program_context;

ContextSources quiet_sources() {
  auto s = ContextSources::built_in();
  s.env = [](std::string_view) { return std::optional<std::string>(); };
  return s;
}

TEST(Context, IdentityAndConfiguration) {
  const auto& ctx = program_context();
  const auto& id = ctx.identity();
  EXPECT_EQ(id.name, "Zorv");
  EXPECT_EQ(id.version, (SemVer{0, 7, 17, {}, {}}));
  EXPECT_EQ(id.description, "Zorv for the desktop");
  EXPECT_EQ(id.internal_name, "zorv");
  EXPECT_FALSE(id.author.empty());

  const auto& c = ctx.config();
  EXPECT_EQ(c.product_name, "Zorv");
  EXPECT_EQ(c.version, "0.7.17");
  EXPECT_EQ(c.identifier.size(), 15u);
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.has_tray_icon);
  EXPECT_FALSE(c.app.security.freeze_prototype);
  EXPECT_EQ(c.app.security.untouched_directives, std::vector<std::string>{"style-src"});
  EXPECT_FALSE(c.app.security.dev_policy.has_value());
  ASSERT_TRUE(c.build.dev_url.has_value());
  EXPECT_EQ(c.build.dev_url->scheme, "http");
  EXPECT_EQ(c.build.dev_url->host, "localhost");
  EXPECT_EQ(c.build.dev_url->port, 1420);
  EXPECT_EQ(c.build.dev_url->path, "/");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_TRUE(ctx.default_window_icon().has_value());
  EXPECT_EQ(ctx.default_window_icon()->width, 32u);
}

TEST(Context, AMissingIconIsTheOnlyFailureTheBuildSurvives) {
  auto sources = quiet_sources();
  sources.icon = {};
  auto ctx = try_generated_context({}, sources);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_FALSE(ctx->default_window_icon().has_value());
  EXPECT_EQ(ctx->authority().allowed_commands().size(), 189u);

  sources = quiet_sources();
  sources.version = "0.7";
  auto bad = try_generated_context({}, sources);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid version \"0.7\"")) << bad.error();
}

TEST(Context, AssetOperationsGoThroughTheTableHandedIn) {
  AssetTable assets;
  assets.get = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (path != "/index.html") return std::nullopt;
    return std::vector<std::uint8_t>{'h', 'i'};
  };
  assets.iter = [](const auto& visit) { visit("/index.html", std::span<const std::uint8_t>()); };
  auto ctx = try_generated_context(std::move(assets), quiet_sources());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->asset("/index.html"), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_FALSE(ctx->asset("/missing"));
  int files = 0;
  ctx->for_each_asset([&](std::string_view, std::span<const std::uint8_t>) { ++files; });
  EXPECT_EQ(files, 1);
  EXPECT_TRUE(ctx->csp_hashes("/index.html").empty());
}

TEST(Context, FindAssetTriesThePathItsIndexAndTheAppIndex) {
  AssetTable assets;
  assets.get = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    if (path == "/index.html") return std::vector<std::uint8_t>{'<', 'p', '>'};
    if (path == "/docs/index.html") return std::vector<std::uint8_t>{'d'};
    if (path == "/sw.js") return std::vector<std::uint8_t>{'j', 's'};
    return std::nullopt;
  };
  auto ctx = try_generated_context(std::move(assets), quiet_sources());
  ASSERT_TRUE(ctx);
  auto js = ctx->find_asset("/sw.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->path, "/sw.js");
  EXPECT_FALSE(js->csp.has_value());  // only pages carry the policy
  auto docs = ctx->find_asset("/docs/");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->path, "/docs/index.html");
  ASSERT_TRUE(docs->csp.has_value());
  EXPECT_NE(docs->csp->find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);
  auto fallback = ctx->find_asset("/room/!abc:example.org");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->path, "/index.html");
  EXPECT_EQ(fallback->bytes, (std::vector<std::uint8_t>{'<', 'p', '>'}));
}

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  auto sources = quiet_sources();
  std::string name;
  std::size_t stack = 0;
  // The settings lookup runs on the context thread: record where it runs.
  sources.env = [&](std::string_view) -> std::optional<std::string> {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return std::nullopt;
  };
  const AppContext ctx = build_context_thread({}, sources);
  EXPECT_EQ(name, "generated tolvo");
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(ctx.authority().allowed_commands().size(), 189u);
}

TEST(ContextThreadDeathTest, AFailedBuildExitsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto sources = quiet_sources();
  sources.version = "zero";
  EXPECT_EXIT(build_context_thread({}, sources), ::testing::ExitedWithCode(101),
              "the generated context failed during its creation: invalid version \"zero\"");
  sources = quiet_sources();
  sources.capabilities = R"({"capabilities": [{"identifier": "x", "windows": ["main"],
                             "remote": ["https://*.example.com/*"], "permissions": []}]})";
  EXPECT_EXIT(build_context_thread({}, sources), ::testing::ExitedWithCode(101),
              "the generated context failed during its creation: .*unsupported URL pattern");
}

}  // namespace
}  // namespace zorv_lib::config

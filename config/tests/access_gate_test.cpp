// The command gate: origin, window, key form, denial before grant and the refusal texts.
#include <gtest/gtest.h>

#include "embedded.h"
#include "test_context.h"

namespace zorv_lib::config {
namespace {

using testing::program_context;

struct GateCase {
  const char* key;
  const char* window;
  const char* url;
  const char* refusal;  // nullptr: admitted
};

class GateTable : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTable, AnswersAsExpected) {
  const auto& c = GetParam();
  const auto verdict = program_context().access().check(c.key, c.window, c.url);
  if (c.refusal == nullptr) {
    EXPECT_TRUE(verdict.has_value()) << verdict.error();
  } else {
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(), c.refusal);
  }
}

constexpr const char* kAcl = "Command call_connect not allowed by ACL";

std::string case_name(const ::testing::TestParamInfo<GateCase>& info) {
  return "case_" + std::to_string(info.index) + (info.param.refusal ? "_refused" : "_admitted");
}

INSTANTIATE_TEST_SUITE_P(
    Origins, GateTable,
    ::testing::Values(
        GateCase{"call_connect", "main", "http://127.0.0.1:14523/", nullptr},
        GateCase{"call_connect", "main", "http://127.0.0.1:14523/some/path?q=1&r=2#frag", nullptr},
        GateCase{"call_connect", "main", "http://127.0.0.1:14520/call.html", nullptr},
        GateCase{"call_connect", "main", "http://127.0.0.1:14529/", nullptr},
        GateCase{"call_connect", "main", "HTTP://127.0.0.1:14523/", nullptr},          // scheme case folds
        GateCase{"call_connect", "main", "http://127.1:14523/", nullptr},              // IPv4 short form
        GateCase{"call_connect", "main", "http://user:pw@127.0.0.1:14523/", nullptr},  // userinfo is a wildcard
        GateCase{"call_connect", "main", "tolvo://localhost/index.html", nullptr},     // the local origin
        GateCase{"call_connect", "main", "http://127.0.0.1:14530/", kAcl},
        GateCase{"call_connect", "main", "http://127.0.0.1:14519/", kAcl},
        GateCase{"call_connect", "main", "http://127.0.0.1/", kAcl},
        GateCase{"call_connect", "main", "http://localhost:14523/", kAcl},
        GateCase{"call_connect", "main", "https://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "main", "ws://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "main", "http://127.0.0.2:14523/", kAcl},
        GateCase{"call_connect", "main", "http://127.0.0.1:14523@evil.example/", kAcl},
        GateCase{"call_connect", "main", "http://evil.example\\@127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "main", "https://matrix.example.org/login", kAcl},
        GateCase{"call_connect", "main", "http://tolvo.localhost/", kAcl},
        GateCase{"call_connect", "main", "not a url", kAcl},
        GateCase{"call_connect", "main", "", kAcl}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Windows, GateTable,
    ::testing::Values(
        // Only the whole, exact label "main" is granted anything.
        GateCase{"call_connect", "web-login", "http://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "opened-1", "http://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "call", "http://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "Main", "http://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "main2", "http://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "xmain", "http://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "", "http://127.0.0.1:14523/", kAcl},
        GateCase{"call_connect", "web-login", "tolvo://localhost/", kAcl},
        GateCase{"plugin:opener|open_url", "web-login", "https://accounts.example.com/",
                 "Command plugin:opener|open_url not allowed by ACL"},
        GateCase{"plugin:window|show", "opened-3", "https://example.com/",
                 "Command plugin:window|show not allowed by ACL"},
        GateCase{"session_secret_get", "opened-2", "http://127.0.0.1:14520/",
                 "Command session_secret_get not allowed by ACL"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Keys, GateTable,
    ::testing::Values(
        GateCase{"plugin:window|show", "main", "http://127.0.0.1:14521/", nullptr},
        GateCase{"plugin:opener|open_url", "main", "http://127.0.0.1:14521/", nullptr},
        GateCase{"plugin:updater|download_and_install", "main", "http://127.0.0.1:14521/", nullptr},
        GateCase{"plugin:core:window|show", "main", "http://127.0.0.1:14521/",
                 "Command plugin:core:window|show not allowed by ACL"},
        GateCase{"plugin:window|show ", "main", "http://127.0.0.1:14521/",
                 "Command plugin:window|show  not allowed by ACL"},
        GateCase{"plugin:Window|show", "main", "http://127.0.0.1:14521/",
                 "Command plugin:Window|show not allowed by ACL"},
        GateCase{"plugin:window", "main", "http://127.0.0.1:14521/", "Command plugin:window not allowed by ACL"},
        GateCase{"plugin:window|set_title", "main", "http://127.0.0.1:14521/",
                 "Command plugin:window|set_title not allowed by ACL"},
        GateCase{"plugin:webview|create_webview_window", "main", "http://127.0.0.1:14521/",
                 "Command plugin:webview|create_webview_window not allowed by ACL"},
        GateCase{"plugin:dialog|message", "main", "http://127.0.0.1:14521/",
                 "Command plugin:dialog|message not allowed by ACL"},
        GateCase{"plugin:process|restart", "main", "http://127.0.0.1:14521/",
                 "Command plugin:process|restart not allowed by ACL"},
        GateCase{"plugin:deep-link|register", "main", "http://127.0.0.1:14521/",
                 "Command plugin:deep-link|register not allowed by ACL"},
        GateCase{"plugin:app|app_hide", "main", "http://127.0.0.1:14521/",
                 "Command plugin:app|app_hide not allowed by ACL"},
        GateCase{"set-close-to-tray", "main", "http://127.0.0.1:14521/",
                 "Command set-close-to-tray not allowed by ACL"},
        GateCase{"set_close_to_tray", "main", "http://127.0.0.1:14521/", nullptr},
        GateCase{"not_a_command", "main", "http://127.0.0.1:14521/", "Command not_a_command not allowed by ACL"},
        // Granted, then refused by the plugin that answers nothing in this build.
        GateCase{"plugin:zorv-push|register", "main", "http://127.0.0.1:14521/", "Command register not found"},
        GateCase{"plugin:zorv-auth|authenticate", "main", "http://127.0.0.1:14521/",
                 "Command authenticate not found"},
        GateCase{"plugin:zorv-push|register", "settings", "http://127.0.0.1:14521/",
                 "Command plugin:zorv-push|register not allowed by ACL"}),
    case_name);

TEST(Gate, WindowsOtherThanMainGetNoCommandAtAll) {
  // Every key of the table, from the windows that show remote pages, on every origin the
  // table knows and a few it does not.
  const auto& ctx = program_context();
  std::vector<std::string> origins = {"tolvo://localhost/", "https://accounts.example.com/", "http://localhost:14520/"};
  for (int port = 14520; port <= 14529; ++port) origins.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  std::size_t checked = 0;
  for (const auto& [key, entries] : ctx.authority().allowed_commands())
    for (const char* window : {"web-login", "opened-1", "opened-42", "call"})
      for (const auto& origin : origins) {
        const auto verdict = ctx.access().check(key, window, origin);
        ASSERT_FALSE(verdict.has_value()) << key << " from " << window << " on " << origin;
        ASSERT_EQ(verdict.error(), "Command " + key + " not allowed by ACL");
        ++checked;
      }
  EXPECT_EQ(checked, 189u * 4 * 13);
}

TEST(Gate, NotFoundTextsFollowTheDispatchTable) {
  ContextSources sources = ContextSources::built_in();
  sources.env = [](std::string_view) { return std::optional<std::string>(); };
  DispatchTable dispatch;
  dispatch.app_commands = {"call_connect"};
  dispatch.plugins["window"] = {"show"};
  sources.dispatch = dispatch;
  auto ctx = try_generated_context(AssetTable{}, sources);
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& gate = ctx->access();
  const char* url = "http://127.0.0.1:14524/";
  EXPECT_TRUE(gate.check("call_connect", "main", url));
  EXPECT_EQ(gate.check("call_stats", "main", url).error(), "Command call_stats not found");
  EXPECT_EQ(gate.check("plugin:window|close", "main", url).error(), "Command close not found");
  EXPECT_EQ(gate.check("plugin:opener|open_url", "main", url).error(), "plugin opener not found");
  // The ACL answers first: an ungranted command of an unknown plugin is an ACL refusal.
  EXPECT_EQ(gate.check("plugin:nothing|x", "main", url).error(), "Command plugin:nothing|x not allowed by ACL");
}

TEST(Gate, DenialWinsOverGrantOnOriginAlone) {
  // The main window is granted call_connect; a denial for another window on one of the same
  // origins refuses it there, and only there.
  ContextSources sources = ContextSources::built_in();
  sources.env = [](std::string_view) { return std::optional<std::string>(); };
  sources.capabilities = R"({"capabilities": [
    {"identifier": "grant", "windows": ["main"], "local": true,
     "remote": ["http://127.0.0.1:14520/*", "http://127.0.0.1:14521/*"], "permissions": ["allow-call-connect"]},
    {"identifier": "deny", "windows": ["elsewhere"], "remote": ["http://127.0.0.1:14521/*"],
     "permissions": ["deny-call-connect"]}]})";
  auto ctx = try_generated_context(AssetTable{}, sources);
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& gate = ctx->access();
  EXPECT_TRUE(gate.check("call_connect", "main", "http://127.0.0.1:14520/"));
  EXPECT_TRUE(gate.check("call_connect", "main", "tolvo://localhost/"));
  EXPECT_EQ(gate.check("call_connect", "main", "http://127.0.0.1:14521/").error(), kAcl);
  EXPECT_EQ(ctx->authority().denied_commands().size(), 1u);
}

TEST(Gate, FindGrantsReturnsTheMatchingEntriesInTableOrder) {
  const auto& auth = program_context().authority();
  const auto url = "http://127.0.0.1:14527/x";
  auto grants = auth.find_grants("plugin:window|show", "main", "main", classify_origin(url));
  ASSERT_EQ(grants.size(), 2u);  // two identical runs, each with one entry for port 14527
  for (const auto* g : grants) EXPECT_EQ(std::get<RemoteOrigin>(g->origin).pattern_text, "http://127.0.0.1:14527/*");
  EXPECT_TRUE(auth.find_grants("plugin:window|show", "web-login", "web-login", classify_origin(url)).empty());
  auto local = auth.find_grants("call_connect", "main", "main", classify_origin("tolvo://localhost/"));
  ASSERT_EQ(local.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LocalOrigin>(local[0]->origin));
}

TEST(Gate, SplitsPluginCommands) {
  EXPECT_FALSE(split_plugin_command("call_connect"));
  auto a = split_plugin_command("plugin:window|show");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->plugin, "window");
  EXPECT_EQ(a->command, "show");
  auto b = split_plugin_command("plugin:window");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->plugin, "window");
  EXPECT_EQ(b->command, "");
  auto c = split_plugin_command("plugin:a|b|c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->command, "b");
}

}  // namespace
}  // namespace zorv_lib::config

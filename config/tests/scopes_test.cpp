// The opener's address scope.
#include <gtest/gtest.h>

#include "test_context.h"
#include "zorv_lib/config/scopes.h"

namespace zorv_lib::config {
namespace {

using testing::program_context;

TEST(OpenUrl, AdmitsOnlyMailTelAndWebAddresses) {
  const auto& opener = program_context().authority().plugin_scope("opener");
  // An empty command scope leaves the decision to the plugin's scope alone.
  const CommandScope none;
  // The raw text is matched, case-sensitively and from its first character, so "HTTPS:" and a
  // leading space are refused. Unescaped, the sixth address is http:\\example.com: two backslashes
  // pass like two slashes, while the single slash of "http:/x" does not.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"mailto:", true},           {"mailto:a@example.com", true}, {"tel:+49 30 1234", true},
      {"http://", true},           {"https://example.com/p?q#f", true}, {"http:\\\\example.com", true},
      {"HTTPS://example.com", false}, {"MAILTO:x", false},          {"file:///etc/passwd", false},
      {"ftp://example.com", false}, {"data:text/html,x", false},    {"http:/x", false},
      {"example.com", false},      {" https://example.com", false}, {"javascript:alert(1)", false}};
  for (const auto& [url, ok] : cases) {
    auto r = check_open_url(none, opener, url, std::nullopt);
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
    }
  }
  // The address alone is admitted above. Asking for a particular program gets it refused, and the
  // message names that program.
  auto with_app = check_open_url(none, opener, "https://example.com", "firefox");
  ASSERT_FALSE(with_app);
  EXPECT_EQ(with_app.error(), "Not allowed to open url https://example.com with firefox");
}

TEST(OpenUrl, DeniedEntriesWin) {
  CommandScope scope;
  scope.allowed = {nlohmann::json{{"url", "https://*"}}};
  // The bad.example address matches both lists, and the denied entry decides.
  scope.denied = {nlohmann::json{{"url", "https://bad.example/*"}}};
  EXPECT_TRUE(check_open_url({}, scope, "https://good.example/", std::nullopt));
  EXPECT_FALSE(check_open_url({}, scope, "https://bad.example/x", std::nullopt));
  EXPECT_TRUE(opener_pattern_matches("a[!b]c", "axc"));
  EXPECT_FALSE(opener_pattern_matches("a[!b]c", "abc"));
}

}  // namespace
}  // namespace zorv_lib::config

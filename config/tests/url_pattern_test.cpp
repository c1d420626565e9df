// Origin patterns: the supported subset compiles and matches; everything else fails clearly.
#include <gtest/gtest.h>

#include "url_pattern.h"

namespace zorv_lib::config {
namespace {

TEST(UrlPattern, CompilesTheTableForm) {
  for (const char* text : {"http://127.0.0.1:14520/*", "http://127.0.0.1:14520/", "http://127.0.0.1:14520",
                           "HTTP://Example.COM:8080/*"}) {
    auto p = UrlPattern::compile(text);
    ASSERT_TRUE(p) << p.error();
  }
  auto p = UrlPattern::compile("http://example.com:80/*");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port(), "");  // the default port is the empty port
}

TEST(UrlPattern, RefusesWhatTheSubsetCannotMean) {
  for (const char* text :
       {"http://*.example.com/*", "http://127.0.0.1:*/*", "http://127.0.0.1:14520/api/*", "http://127.0.0.1:14520/*?q=1",
        "http://127.0.0.1:14520/*#x", "http://user@127.0.0.1:14520/*", "http://[::1]:14520/*", "*://127.0.0.1/*",
        "http{s}?://127.0.0.1/*", "127.0.0.1:14520", "http://:14520/*", "http://127.0.0.1:99999/*",
        "http://127.0.0.1:14520/:path", "http://127.0.0.256/*"}) {
    auto p = UrlPattern::compile(text);
    ASSERT_FALSE(p) << text;
    EXPECT_TRUE(p.error().starts_with("unsupported URL pattern \"")) << p.error();
  }
}

struct MatchCase {
  const char* url;
  bool matches;
};

TEST(UrlPattern, MatchesSchemeHostAndPortOnly) {
  auto p = UrlPattern::compile("http://127.0.0.1:14523/*");
  ASSERT_TRUE(p);
  const std::vector<MatchCase> cases = {
      {"http://127.0.0.1:14523/", true},          {"http://127.0.0.1:14523", true},
      {"http://127.0.0.1:14523/a/b?c=d#e", true}, {"http://u:p@127.0.0.1:14523/", true},
      {"http://127.0.0.1:014523/", true},         {"http://0x7f.0.0.1:14523/", true},
      {"http://2130706433:14523/", true},         {"http:127.0.0.1:14523/", true},
      {"http://127.0.0.1:14524/", false},         {"http://127.0.0.1/", false},
      {"https://127.0.0.1:14523/", false},        {"http://localhost:14523/", false},
      {"http://127.0.0.1.:14523/", true},         {"http://127.0.0.1:14523x/", false},
      {"http://127.0.0.1:14523@example.com/", false}, {"http://%31%32%37.0.0.1:14523/", false},
      {" http://127.0.0.1:14523/", false},        {"http://127.0.0.1:14523/ x", false}};
  for (const auto& c : cases) {
    const auto parts = parse_url_parts(c.url);
    EXPECT_EQ(parts && p->matches(*parts), c.matches) << c.url;
  }
}

}  // namespace
}  // namespace zorv_lib::config

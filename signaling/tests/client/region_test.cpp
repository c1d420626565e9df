/*
 * Exercises the code that finds a server's regional addresses: reading a lifetime from response
 * headers, parsing the regions answer, recognising cloud hosts, deriving the settings address, and
 * caching the URLs per host. The first three tests feed literals to plain functions. The last
 * drives one cache on a one-worker runtime whose clock the test advances, so each of its steps
 * builds on the state left by the one before.
 */
#include "client/region/region_url_provider.h"

#include <gtest/gtest.h>

#include "zorv_rt/runtime.h"

using namespace livekit::signal_client;
using namespace std::chrono_literals;

TEST(RegionTest, CacheControlMaxAge) {
  struct Case {
    HeaderList headers;
    std::optional<std::chrono::seconds> max_age;
  };
  // A malformed value yields no lifetime rather than zero, while "max-age=0" is a real lifetime of
  // zero. A bad directive is skipped within a header, so "max-age=x, max-age=7" gives 7 s. Twenty
  // nines do not fit in 64 bits and count as malformed.
  const Case cases[] = {
      {{{"Cache-Control", "public, max-age=30"}}, 30s},
      {{{"cache-control", "max-age=+30"}}, 30s},
      {{{"CACHE-CONTROL", "Max-Age = 10"}}, 10s},
      {{{"cache-control", "max-age=-1"}}, std::nullopt},
      {{{"cache-control", "max-age="}}, std::nullopt},
      {{{"cache-control", "max-age=1e3"}}, std::nullopt},
      {{{"cache-control", "max-age=+"}}, std::nullopt},
      {{{"cache-control", "max-age=99999999999999999999"}}, std::nullopt},
      {{{"cache-control", "no-cache"}}, std::nullopt},
      {{{"cache-control", "max-age=x, max-age=7"}}, 7s},
      {{{"cache-control", "no-store"}, {"cache-control", "max-age=9"}}, std::nullopt},
      {{{"content-type", "application/json"}}, std::nullopt},
      {{{"cache-control", "max-age=0"}}, 0s},
  };
  // The failure text reads the first header, so a case needs at least one.
  for (const auto& c : cases) EXPECT_EQ(cache_control_max_age(c.headers), c.max_age) << c.headers[0].second;
}

TEST(RegionTest, RegionsAnswer) {
  // Unknown members ("region", "distance", "x") and outer blanks are ignored, and the URLs keep
  // the answer's order.
  auto two = parse_regions_answer(R"( {"regions":[{"region":"a","url":"wss://a","distance":"1"},{"url":"wss://b"}],"x":{"y":[1]}} )");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (std::vector<std::string>{"wss://a", "wss://b"}));
  EXPECT_EQ(parse_regions_answer(R"({"regions":[]})").value(), std::vector<std::string>{});
  // Unlike unknown members, a repeated "regions" or "url" is an error, as is text after the
  // closing brace.
  for (const char* bad : {R"({})", R"({"regions":[{"region":"a"}]})", R"({"regions":[],"regions":[]})",
                          R"({"regions":[{"url":"a","url":"b"}]})", R"({"regions":[{"url":1}]})", R"([])", R"({"regions":{}})",
                          R"({"regions":[]} x)", "not json"}) {
    auto r = parse_regions_answer(bad);
    EXPECT_FALSE(r) << bad;
    // EXPECT_FALSE lets the loop go on, so this guard keeps error() from being read on a success.
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << bad;
    }
  }
  // The message names the level at which the member was missing: the whole answer here, one entry
  // below.
  EXPECT_NE(parse_regions_answer("{}").error().find("struct RegionsResponse"), std::string::npos);
  EXPECT_NE(parse_regions_answer(R"({"regions":[{}]})").error().find("struct RegionInfo"), std::string::npos);
}

TEST(RegionTest, HostsKeysAndSettingsUrl) {
  const std::vector<std::string> suffixes = RegionSettings{}.cloud_host_suffixes;
  EXPECT_EQ(suffixes[0].size(), 14u);
  EXPECT_EQ(suffixes[1].size(), 12u);
  EXPECT_TRUE(is_cloud_host("x" + suffixes[0], suffixes));
  EXPECT_TRUE(is_cloud_host("x" + suffixes[1], suffixes));
  // The suffix has to end the host; finding it in the middle is not enough.
  EXPECT_FALSE(is_cloud_host("x" + suffixes[0] + ".example.com", suffixes));
  EXPECT_FALSE(is_cloud_host("example.com", suffixes));
  EXPECT_EQ(region_cache_key("wss://h.example:7880/x?y").value(), "h.example");
  EXPECT_EQ(region_cache_key("/just/a/path").error().kind(), SignalErrorKind::UrlParse);
  // "urn:x" has a scheme but no host, so it fails with its own text.
  EXPECT_EQ(region_cache_key("urn:x").error(), SignalError::url_parse("invalid hostname"));
  EXPECT_EQ(regions_settings_url("wss://h").value(), "https://h/settings/regions");
  // ws maps to http and wss to https; port and query survive, while the path is replaced.
  EXPECT_EQ(regions_settings_url("ws://h:7880/rtc?q=1").value(), "http://h:7880/settings/regions?q=1");
}

TEST(RegionTest, CacheFreshnessAndRemoval) {
  auto clock = std::make_shared<zorv_rt::ManualClock>();
  zorv_rt::RuntimeOptions options;
  options.worker_threads = 1;
  options.clock = clock;
  zorv_rt::Runtime rt(options);
  RegionCache cache;
  auto lookup = [&](std::string host) {
    // Inputs are passed as parameters because those live in the coroutine's frame; captures would
    // live only in the temporary lambda.
    return rt.block_on([](RegionCache& c, std::string h) -> boost::asio::awaitable<std::optional<RegionCache::Lookup>> {
      co_return c.get(h);
    }(cache, host));
  };
  auto insert = [&](std::vector<std::string> urls, std::optional<std::chrono::seconds> life) {
    rt.block_on([](RegionCache& c, std::vector<std::string> u, std::optional<std::chrono::seconds> l) -> boost::asio::awaitable<void> {
      c.insert("h", std::move(u), l);
      co_return;
    }(cache, std::move(urls), life));
  };

  EXPECT_FALSE(lookup("h"));
  insert({"wss://a", "wss://b", "wss://a"}, std::nullopt);
  EXPECT_EQ(lookup("h")->freshness, RegionCache::Freshness::Fresh);
  // Without a given lifetime an entry is fresh for 5 s, end excluded: fresh at 4999 ms, stale at
  // 5000 ms. A stale entry is still returned.
  clock->advance(4999ms);
  EXPECT_EQ(lookup("h")->freshness, RegionCache::Freshness::Fresh);
  clock->advance(1ms);
  EXPECT_EQ(lookup("h")->freshness, RegionCache::Freshness::Stale);

  cache.remove_url("wss://h:443/x", "wss://a");
  EXPECT_EQ(lookup("h")->urls, std::vector<std::string>{"wss://b"});
  cache.remove_url("wss://other", "wss://b");
  cache.remove_url("not a url", "wss://b");
  EXPECT_TRUE(lookup("h"));
  // Removing the last URL removes the entry itself, so a lookup finds nothing instead of an empty
  // list.
  cache.remove_url("ws://h", "wss://b");
  EXPECT_FALSE(lookup("h"));

  insert({"wss://c"}, 0s);
  EXPECT_EQ(lookup("h")->freshness, RegionCache::Freshness::Stale);
  insert({"wss://c"}, 30s);
  clock->advance(29s);
  EXPECT_EQ(lookup("h")->freshness, RegionCache::Freshness::Fresh);
}

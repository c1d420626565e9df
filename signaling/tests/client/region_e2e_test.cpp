// Joins with region fallback against test servers on loopback; the setting of cloud host
// suffixes makes 127.0.0.1 count as a cloud host.
#include "e2e_fixture.h"

namespace e2e {
namespace {

// Holds the settings, cache and runtime; each test creates its own servers, since their roles
// differ.
class RegionFallbackTest : public ::testing::Test {
 protected:
  RegionFallbackTest() : rt_(runtime_options()) {
    shared_websocket_transport()->set_proxy(std::nullopt);
    settings_.cloud_host_suffixes = {".0.0.1"};
    // A cache of its own for each test keeps region lists from passing between tests and lets a
    // test look inside.
    settings_.cache = &cache_;
  }

  // Names the regions r0, r1 and so on. They share one distance, so the order of the urls is what
  // sets them apart.
  static std::string regions_json(const std::vector<std::string>& urls) {
    std::string body = R"({"regions":[)";
    for (size_t i = 0; i < urls.size(); ++i)
      body += (i ? "," : "") + std::string(R"({"region":"r)") + std::to_string(i) + R"(","url":")" + urls[i] + R"(","distance":"1"})";
    return body + "]}";
  }

  asio::awaitable<std::expected<SignalJoin, SignalError>> join(std::string url) {
    return join_with_region_fallback(std::move(url), "tok", SignalOptions{}, std::nullopt, settings_);
  }

  // Declared first and so destroyed last, because settings_ points to it and tasks on rt_ may use
  // it.
  RegionCache cache_;
  RegionSettings settings_;
  zorv_rt::Runtime rt_;
};

// The main server refuses with 503, the region list is fetched from it once, the first region
// refuses with 500 and the second accepts.
TEST_F(RegionFallbackTest, FirstRegionFailsSecondJoins) {
  livekit_test::LiveKitTestServer main, bad_region, good_region;
  main.set_upgrade("/rtc", livekit_test::Upgrade::refuse(503, "busy"));
  bad_region.set_upgrade("/rtc", livekit_test::Upgrade::refuse(500, "down"));
  main.set_regions({200, {{"Cache-Control", "max-age=60"}}, regions_json({bad_region.url(), good_region.url()}), {}, false});

  auto joined = rt_.block_on(join(main.url()));
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(joined->join_response.participant->sid, "PA_test");
  EXPECT_EQ(main.count("/settings/regions"), 1u);
  // Regions are tried on their own servers, so the last request the main server saw is the one for
  // the settings.
  EXPECT_EQ(main.requests().back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(bad_region.count("/rtc"), 1u);
  EXPECT_EQ(good_region.count("/rtc"), 1u);

  // The cache is passed as an argument, which the coroutine frame holds, and not captured by the
  // temporary lambda.
  auto cached = rt_.block_on([](RegionCache& c) -> asio::awaitable<std::optional<RegionCache::Lookup>> { co_return c.get("127.0.0.1"); }(cache_));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->urls, std::vector<std::string>{good_region.url()}) << "the failed region left the cache";
  rt_.block_on(joined->client->close());
}

// Three joins in turn use the same servers, so the counts add up: no settings request after the
// first join, one after the second.
TEST_F(RegionFallbackTest, ErrorsWhenEveryRegionFailsOrNoneAreKnown) {
  livekit_test::LiveKitTestServer main, region;
  main.set_upgrade("/rtc", livekit_test::Upgrade::refuse(503, "busy"));
  region.set_upgrade("/rtc", livekit_test::Upgrade::refuse(500, "down"));

  // Not a cloud host: no settings request, the first error.
  RegionSettings self_hosted = settings_;
  self_hosted.cloud_host_suffixes = {".livekit.cloud"};
  auto plain = rt_.block_on(join_with_region_fallback(main.url(), "tok", SignalOptions{}, std::nullopt, self_hosted));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), SignalError::handshake(503));
  EXPECT_EQ(main.count("/settings/regions"), 0u);

  // Settings request fails: the first error.
  auto unknown = rt_.block_on(join(main.url()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), SignalError::handshake(503));
  EXPECT_EQ(main.count("/settings/regions"), 1u);

  // Every region fails: the last region's error.
  main.set_regions({200, {}, regions_json({region.url()}), {}, false});
  auto all_failed = rt_.block_on(join(main.url()));
  ASSERT_FALSE(all_failed);
  // The main server refuses with 503 and the region with 500, so the status tells whose error came
  // back.
  EXPECT_EQ(all_failed.error(), SignalError::handshake(500));
}

// Two joins to one host share a single settings request, yet each tries the region itself, hence
// two upgrades there.
TEST_F(RegionFallbackTest, ConcurrentFailuresMakeOneSettingsRequest) {
  livekit_test::LiveKitTestServer main, region;
  main.set_upgrade("/rtc", livekit_test::Upgrade::refuse(503, "busy"));
  auto slow_refusal = livekit_test::Upgrade::refuse(500, "down");
  slow_refusal.refusal.delay = 300ms;  // the region list stays cached while both joins run
  region.set_upgrade("/rtc", slow_refusal);
  // The delay of 200 ms keeps the first fetch running while the second join gets to the same
  // point.
  main.set_regions({200, {}, regions_json({region.url()}), 200ms, false});

  auto a = rt_.spawn(join(main.url()));
  auto b = rt_.spawn(join(main.url()));
  auto ra = a.join_blocking();
  auto rb = b.join_blocking();
  // Checks that both tasks ran to their end; the joins inside them are expected to fail.
  ASSERT_TRUE(ra && rb);
  EXPECT_FALSE(*ra);
  EXPECT_FALSE(*rb);
  EXPECT_EQ(main.count("/settings/regions"), 1u);
  EXPECT_EQ(region.count("/rtc"), 2u);
}

TEST_F(RegionFallbackTest, StaleListServesWhenTheFetchFails) {
  livekit_test::LiveKitTestServer main, region;
  main.set_upgrade("/rtc", livekit_test::Upgrade::refuse(503, "busy"));
  rt_.block_on([](RegionCache& c, std::string u) -> asio::awaitable<void> {
    // A lifetime of zero makes the entry stale at once, so the join has to ask for a new list and
    // uses this one only when that fails.
    c.insert("127.0.0.1", {u}, std::chrono::seconds(0));
    co_return;
  }(cache_, region.url()));
  auto joined = rt_.block_on(join(main.url()));  // the settings request answers 404
  ASSERT_TRUE(joined) << joined.error().to_string();
  // One request shows that the stale list was not used without asking first.
  EXPECT_EQ(main.count("/settings/regions"), 1u);
  EXPECT_EQ(region.count("/rtc"), 1u);
  rt_.block_on(joined->client->close());
}

}  // namespace
}  // namespace e2e

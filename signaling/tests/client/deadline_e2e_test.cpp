// Every time limit is a hard deadline, also while a name lookup hangs: a resolver that takes
// four seconds against limits of one second.
#include "client/connect_address.h"
#include "client/region/region_url_provider.h"
#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr auto kLookup = 4s;
constexpr auto kLimit = 1s;
// The limit plus room for a loaded machine, well short of the lookup.
constexpr auto kLate = 2500ms;

class SlowResolverTest : public ::testing::Test {
 protected:
  SlowResolverTest() : rt_(runtime_options()) {
    shared_websocket_transport()->set_proxy(std::nullopt);
    shared_websocket_transport()->set_resolver([](const std::string& host, const std::string& port)
                                                   -> std::expected<std::vector<asio::ip::tcp::endpoint>, std::string> {
      if (host.ends_with("slow.test")) std::this_thread::sleep_for(kLookup);
      return system_resolver("127.0.0.1", port);
    });
  }
  ~SlowResolverTest() override { shared_websocket_transport()->set_resolver(nullptr); }

  std::string slow_url() const { return "ws://room.slow.test:" + std::to_string(server_.port()); }

  template <class F>
  static std::chrono::steady_clock::duration timed(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  }

  livekit_test::LiveKitTestServer server_;
  zorv_rt::Runtime rt_;
};

TEST_F(SlowResolverTest, StreamOpenEndsAtItsLimit) {
  auto address = connect_url(slow_url(), SignalOptions{}, false, false, std::nullopt, "", nullptr).value();
  auto took = timed([&] {
    auto opened = rt_.block_on(SignalStream::connect(address, "tok", kLimit));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), SignalError::timeout("signal connection timed out"));
  });
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, kLate);
}

TEST_F(SlowResolverTest, ValidateEndsAtItsLimit) {
  auto address = connect_url(slow_url(), SignalOptions{}, false, false, std::nullopt, "", nullptr).value();
  auto took = timed([&] { EXPECT_FALSE(rt_.block_on(SignalClient::validate(address, "tok", kLimit))); });
  EXPECT_LT(took, kLate);
}

TEST_F(SlowResolverTest, ConnectEndsAfterItsTwoLimits) {
  SignalOptions options;
  options.connect_time_limit = kLimit;
  options.validate_time_limit = kLimit;
  auto took = timed([&] {
    auto joined = rt_.block_on(SignalClient::connect(slow_url(), "tok", options));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), SignalError::timeout("signal connection timed out"));
  });
  EXPECT_LT(took, kLimit + kLate);
}

// The region fetch gives up at its limit and releases the host's lock, so the next lookup
// for the host does not wait behind the hanging one.
TEST_F(SlowResolverTest, RegionFetchEndsAtItsLimitAndReleasesTheHost) {
  RegionCache cache;
  RegionSettings settings;
  settings.cloud_host_suffixes = {".slow.test"};
  settings.fetch_time_limit = kLimit;
  settings.cache = &cache;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto took = timed([&] {
      auto urls = rt_.block_on(region_urls_for(slow_url(), "tok", settings));
      ASSERT_FALSE(urls);
      EXPECT_EQ(urls.error(), SignalError::region_error("region fetch timed out"));
    });
    EXPECT_LT(took, kLate) << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace e2e

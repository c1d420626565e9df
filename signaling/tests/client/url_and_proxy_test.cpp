// What a person is told about a bad server or proxy address, and host names in any case.
#include <gtest/gtest.h>

#include "client/connect_address.h"
#include "client/region/region_url_provider.h"
#include "client/transport/proxy.h"
#include "client/url_explain.h"
#include "e2e_fixture.h"

namespace livekit::signal_client {
namespace {

TEST(UrlProblemTest, ParseErrorsSayWhatIsWrong) {
  struct Case {
    std::string url;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "the URL is empty"},
      {"wss://room host.example", "the URL contains a space at position 11"},
      {"wss://host/\x01", "the URL contains a control character at position 12"},
      {"wss://h\xc3\xa9.example", "the URL contains a non-ASCII character at position 8"},
      {"wss://host/a%zz", "the URL has an incomplete percent escape at position 13"},
      {"host.example", "the URL does not start with a scheme such as \"wss://\""},
      {"/rtc", "the URL does not start with a scheme such as \"wss://\""},
      {"1wss://host", "the URL's scheme must start with a letter"},
      {"wss://host:78a0", "the URL's port is not a number"},
      {"wss://host:78800", "the URL's port is larger than 65535"},
      {"wss://[::1", "the URL's IPv6 address has no closing ']'"},
  };
  // Both entry points have to explain a bad URL in the same words. The first check compares the
  // error value, the second its display text with the prefix.
  for (const auto& c : cases) {
    auto address = connect_url(c.url, SignalOptions{}, false, false, std::nullopt, "", nullptr);
    ASSERT_FALSE(address) << c.url;
    EXPECT_EQ(address.error(), SignalError::url_parse(c.text)) << c.url;
    auto key = region_cache_key(c.url);
    ASSERT_FALSE(key) << c.url;
    EXPECT_EQ(key.error().to_string(), "failed to parse the url: " + c.text) << c.url;
  }
}

TEST(HostCaseTest, CloudHostsAndNoProxyIgnoreCase) {
  const std::vector<std::string> suffixes = RegionSettings{}.cloud_host_suffixes;
  EXPECT_TRUE(is_cloud_host("ROOM" + ascii_lower(suffixes[0]).substr(0, 1) + "LIVEKIT.CLOUD", suffixes));
  EXPECT_TRUE(is_cloud_host("room.LiveKit.Cloud", suffixes));
  // Case is ignored in the configured suffix as well, not only in the host.
  EXPECT_TRUE(is_cloud_host("room.livekit.cloud", {".LIVEKIT.CLOUD"}));
  EXPECT_FALSE(is_cloud_host("room.livekit.cloud.example", suffixes));
  // The key is lower-cased, so two spellings of one host share a cache entry.
  EXPECT_EQ(region_cache_key("wss://ROOM.LiveKit.Cloud/rtc").value(), "room.livekit.cloud");
  // The first argument is the exclusion entry, the second the host. An entry without a leading dot
  // also covers subdomains.
  EXPECT_TRUE(no_proxy_matches("Example.COM", "api.example.com"));
  EXPECT_TRUE(no_proxy_matches("example.com", "API.EXAMPLE.COM"));
  EXPECT_FALSE(no_proxy_matches("example.com", "API.EXAMPLE.ORG"));
}

TEST(ProxySettingTest, SchemesOtherThanHttpAreRefused) {
  // An https proxy is refused like the SOCKS ones. The last URL carries a password, to show that
  // the message quotes the scheme and not the rest of the setting.
  for (std::string url : {"socks5://127.0.0.1:1080", "SOCKS4://h:1080", "https://proxy:443", "socks5h://u:secret@h"}) {
    auto parsed = parse_proxy_url(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_TRUE(parsed.error().starts_with("unsupported proxy scheme \"")) << parsed.error();
    EXPECT_TRUE(parsed.error().ends_with("\": only http:// proxies are supported")) << parsed.error();
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos);
  }
  auto plain = parse_proxy_url("HTTP://u:p@proxy.example:3128").value();
  EXPECT_EQ(plain.host, "proxy.example");
  EXPECT_EQ(plain.port, "3128");
  // Basic credentials are the Base64 form of "u:p", which is "dTpw"; they are taken out of the
  // host.
  EXPECT_EQ(plain.authorization, "Basic dTpw");
  // A setting without a scheme is read as http, with port 80 as the default.
  auto bare = parse_proxy_url("proxy.example").value();
  EXPECT_EQ(bare.port, "80");
  auto bad = parse_proxy_url("http://pro xy:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the proxy setting is not a valid URL: the URL contains a space at position 11");
}

}  // namespace
}  // namespace livekit::signal_client

namespace e2e {
namespace {

using UnsupportedProxyTest = SignalE2eTest;

// A SOCKS proxy setting fails the connection with the reason instead of going around it.
TEST_P(UnsupportedProxyTest, ConnectFailsWithTheReason) {
  shared_websocket_transport()->set_proxy("socks5://127.0.0.1:1");
  auto joined = connect();
  // The transport is shared beyond this test, so the setting is cleared before the assertions. A
  // failing ASSERT returns at once and would leave the proxy in place for later tests.
  shared_websocket_transport()->set_proxy(std::nullopt);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), SignalError::connection("unsupported proxy scheme \"socks5\": only http:// proxies are supported"));
  // No request reached the server, which rules out a direct connection made in spite of the proxy
  // setting.
  EXPECT_EQ(server_.count("/rtc"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, UnsupportedProxyTest, ::testing::Bool(), scheme_name);

}  // namespace
}  // namespace e2e

/*
 * Checks the addresses a join uses. connect_url turns a server address, options and reconnect
 * details into a WebSocket URL, either with plain query keys (v0) or with a single encoded
 * join_request value (v1). The tests take the result apart again with the helpers below: they
 * compare decoded keys or a decoded message, and read the raw query where escaping matters. The
 * later tests cover the validate address, the headers, the log text and the codecs behind them. No
 * server is involved.
 */
#include "client/connect_address.h"

#include <gtest/gtest.h>

#include <boost/url.hpp>

#include "client/join_request.h"
#include "protocol/codec.h"
#include "protocol/livekit_protocol.h"
#include "zorv_platform/sysinfo.h"

using namespace livekit::signal_client;
namespace lp = livekit_protocol;

namespace {

// Gives the decoded keys and values in the order they appear. A vector of pairs, unlike a map,
// also shows a wrong order or a repeated key. value() throws on an address that does not parse,
// which fails the test.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
  auto u = boost::urls::parse_uri(url).value();
  std::vector<std::pair<std::string, std::string>> out;
  for (auto p : u.params()) out.emplace_back(p.key, p.value);
  return out;
}

// Leaves percent escapes as they are, so a test can tell %3D from a bare =.
std::string query_of(const std::string& url) { return std::string(boost::urls::parse_uri(url).value().encoded_query()); }

// Undoes the v1 encoding layer by layer: base64url text, WrappedJoinRequest, gzip if the wrapper
// says so, then JoinRequest.
lp::JoinRequest decode_join(const std::string& url) {
  auto pairs = query_pairs(url);
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "join_request");
  auto raw = base64url_decode(pairs[0].second);
  EXPECT_TRUE(raw.has_value());
  auto wrapped = lp::decode<lp::WrappedJoinRequest>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  EXPECT_TRUE(wrapped.has_value());
  std::string payload(wrapped->join_request.begin(), wrapped->join_request.end());
  if (wrapped->compression == lp::JoinRequestCompression::Gzip) {
    // The explicit length is needed because the text contains zero bytes, where a string built
    // from the bare literal would stop.
    EXPECT_EQ(payload.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    payload = gzip_decompress(payload).value();
  }
  return lp::decode<lp::JoinRequest>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())).value();
}

}  // namespace

// Compares the complete list, so a missing, extra or reordered key fails. The system values come
// from the same sysinfo calls on both sides, which keeps the test independent of the machine.
TEST(ConnectAddressTest, VersionZeroQueryKeysInOrder) {
  SignalOptions options;
  auto url = connect_url("https://h", options, false, false, std::nullopt, "", nullptr).value();
  EXPECT_TRUE(url.starts_with("wss://h/rtc?")) << url;
  std::vector<std::pair<std::string, std::string>> expected = {
      {"sdk", "rust"},
      {"os", zorv_platform::sysinfo::os_name()},
      {"os_version", zorv_platform::sysinfo::os_version()},
      {"device_model", zorv_platform::sysinfo::device_model()},
      {"protocol", "17"},
      {"client_protocol", "2"},
      {"auto_subscribe", "1"},
      {"adaptive_stream", "0"},
      {"capabilities", "CAP_PACKET_TRAILER,CAP_COMPRESSION_DEFLATE_RAW"},
  };
  EXPECT_EQ(query_pairs(url), expected);
  // The pairs above are already decoded; only the raw address shows that the comma is escaped.
  EXPECT_NE(url.find("capabilities=CAP_PACKET_TRAILER%2CCAP_COMPRESSION_DEFLATE_RAW"), std::string::npos);
}

TEST(ConnectAddressTest, AddressTable) {
  struct Case {
    const char* server;
    bool v1;
    const char* prefix;  // scheme, host, port and path of the result
  };
  for (auto c : {Case{"http://h:7880", false, "ws://h:7880/rtc?"}, Case{"ws://h/", false, "ws://h/rtc?"},
                 Case{"wss://h/base", false, "wss://h/base/rtc?"}, Case{"wss://h/base/", false, "wss://h/base//rtc?"},
                 Case{"https://h", true, "wss://h/rtc/v1?join_request="}, Case{"ws://h:1/x", true, "ws://h:1/x/rtc/v1?join_request="}}) {
    auto url = connect_url(c.server, SignalOptions{}, c.v1, false, std::nullopt, "", nullptr);
    ASSERT_TRUE(url.has_value()) << c.server;
    EXPECT_TRUE(url->starts_with(c.prefix)) << c.server << " -> " << *url;
  }
  // A query already in the address stays in front of the join keys.
  auto kept = connect_url("wss://h/?x=1", SignalOptions{}, false, false, std::nullopt, "", nullptr).value();
  EXPECT_TRUE(query_of(kept).starts_with("x=1&sdk=")) << kept;
}

TEST(ConnectAddressTest, AddressErrors) {
  auto ftp = connect_url("ftp://h", SignalOptions{}, false, false, std::nullopt, "", nullptr);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), SignalError::url_parse("unsupported scheme: ftp"));
  // This one parses as a URI but has no host, so it fails on a different check than ftp.
  auto urn = connect_url("urn:x:y", SignalOptions{}, false, false, std::nullopt, "", nullptr);
  ASSERT_FALSE(urn);
  EXPECT_EQ(urn.error(), SignalError::url_parse("missing host or scheme"));
  auto relative = connect_url("h", SignalOptions{}, false, false, std::nullopt, "", nullptr);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), SignalErrorKind::UrlParse);
}

// A value set to empty is still written: version becomes "version=", whereas the default options
// above produce no such key. The legacy flag changes client_protocol from 2 to 1, and the space in
// "a b" is written as a plus.
TEST(ConnectAddressTest, VersionZeroOptionalKeysAndResume) {
  SignalOptions options;
  options.sdk_options.sdk = "Android";
  options.sdk_options.version = "";
  options.sdk_options.other_sdks = "a b";
  options.legacy_client_protocol = true;
  auto url = connect_url("ws://h", options, false, true, 1, "PA_x", nullptr).value();
  auto q = query_of(url);
  EXPECT_TRUE(q.starts_with("sdk=Android&")) << q;
  EXPECT_NE(q.find("&client_protocol=1&"), std::string::npos) << q;
  EXPECT_NE(q.find("&version=&other_sdks=a+b&capabilities="), std::string::npos) << q;
  EXPECT_TRUE(q.ends_with("&reconnect=1&sid=PA_x&reconnect_reason=1")) << q;
}

TEST(ConnectAddressTest, VersionOneQueryDecodesBackToTheJoinRequest) {
  SignalOptions options;
  options.sdk_options.version = "1.2.3";
  options.sdk_options.other_sdks = "";
  options.adaptive_stream = true;
  lp::SessionDescription offer;
  offer.type = "offer";
  offer.sdp = std::string(2000, 'a');  // compresses well
  offer.id = 7;
  auto url = connect_url("wss://h", options, true, false, std::nullopt, "", &offer).value();

  lp::JoinRequest expected;
  lp::ClientInfo info;
  // The number sdk_number gives for rust, the default SDK name.
  info.sdk = 8;
  info.version = "1.2.3";
  info.protocol = 17;
  info.os = zorv_platform::sysinfo::os_name();
  info.os_version = zorv_platform::sysinfo::os_version();
  info.device_model = zorv_platform::sysinfo::device_model();
  info.client_protocol = 2;
  info.capabilities = {lp::ClientCapability::CapPacketTrailer, lp::ClientCapability::CapCompressionDeflateRaw};
  expected.client_info = info;
  // Both flags are on: one by default, the other set above.
  expected.connection_settings = lp::ConnectionSettings{true, true};
  expected.publisher_offer = offer;
  EXPECT_EQ(decode_join(url), expected);
  // Whether the value needs padding depends on this machine's system names in the request:
  // judge the padding by the value's length, never by a payload that happens to need some.
  const auto value = query_pairs(url)[0].second;
  // Cuts off the key with its own =, so the search below sees the value alone.
  const auto encoded = query_of(url).substr(std::string("join_request=").size());
  EXPECT_EQ(value.size() % 4, 0u) << "padding is kept";
  EXPECT_EQ(encoded.find('='), std::string::npos) << "padding is percent-encoded";
  if (value.ends_with('=')) EXPECT_NE(encoded.find("%3D"), std::string::npos) << encoded;

  // Small and unknown-SDK: uncompressed, sdk 0, both connection flags false still written.
  SignalOptions plain;
  plain.sdk_options.sdk = "Android";
  plain.auto_subscribe = false;
  auto small = connect_url("wss://h", plain, true, true, 3, "PA_y", nullptr).value();
  auto join = decode_join(small);
  // Stops the test if either part is absent, since the next lines dereference both.
  ASSERT_TRUE(join.client_info && join.connection_settings);
  EXPECT_EQ(join.client_info->sdk, 0);
  EXPECT_EQ(*join.connection_settings, (lp::ConnectionSettings{false, false}));
  EXPECT_TRUE(join.reconnect);
  EXPECT_EQ(join.reconnect_reason, 3);
  EXPECT_EQ(join.participant_sid, "PA_y");
}

TEST(ConnectAddressTest, ValidateUrlAndHeaders) {
  // The scheme turns back into its HTTP form and /validate is added to the path, while the query
  // keeps its escapes, as abc%3D shows.
  EXPECT_EQ(validate_url("ws://h:7880/rtc?x=1"), "http://h:7880/rtc/validate?x=1");
  EXPECT_EQ(validate_url("wss://h/rtc/v1?join_request=abc%3D"), "https://h/rtc/v1/validate?join_request=abc%3D");
  EXPECT_EQ(auth_headers("tok"), (HeaderList{{"Authorization", "Bearer tok"}}));
  // Tabs and bytes from 0x80 up are accepted; a line feed, which would end the header line, and
  // 0x7f are not.
  EXPECT_TRUE(token_fits_header("a\tb\x80\xff"));
  EXPECT_FALSE(token_fits_header("a\nb"));
  EXPECT_FALSE(token_fits_header("a\x7f"));
  // User info, query and fragment are dropped, so neither a password nor the join data ends up in
  // a log.
  EXPECT_EQ(loggable_url("wss://u:p@signal-host:7880/rtc?auto_subscribe=1#x"), "wss://signal-host:7880/rtc");
}

TEST(ConnectAddressTest, SdkTableAndCodecs) {
  EXPECT_EQ(sdk_number("rust"), 8);
  EXPECT_EQ(sdk_number("ios"), 2);
  EXPECT_EQ(sdk_number("esp32"), 14);
  EXPECT_EQ(sdk_number("Android"), std::nullopt);
  // Lengths 0 to 4 cover each remainder of a division by three, which decides the base64 padding.
  // The last text adds a zero byte and bytes that are not UTF-8.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00", 3)}) {
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
    EXPECT_EQ(gzip_decompress(gzip_compress(s).value()), s);
  }
  // The bits of fb ff split into sixes as 62, 63 and 60, written -, _ and 8; one = fills the group
  // of four. The first two differ from plain base64, which uses + and /.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
}

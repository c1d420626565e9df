/*
 * Turns a server address into the WebSocket address a join connects to, and derives the HTTP
 * validate address from that. connect_url checks the address, maps its scheme, extends the path
 * and puts the join query behind whatever query was there. The plain path carries the join facts
 * as separate pairs, the v1 path as one join_request value. Address problems come back as
 * url_parse errors, and no state is kept between calls.
 */
#include "client/connect_address.h"

#include <array>

#include <boost/url.hpp>

#include "client/join_request.h"
#include "client/url_explain.h"
#include "zorv_platform/sysinfo.h"
#include "zorv_rt/log.h"

namespace livekit::signal_client {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kCapabilityNames = "CAP_PACKET_TRAILER,CAP_COMPRESSION_DEFLATE_RAW";

// Names may share a number: "swift" and "ios" both give 2, so a number does not lead back to one
// name.
struct SdkName {
  std::string_view name;
  int32_t number;
};

// The protocol's ClientInfo SDK enumeration, its names in lower case without separators.
constexpr std::array<SdkName, 15> kSdkNames = {{
    {"unknown", 0}, {"js", 1},   {"swift", 2},  {"ios", 2},    {"android", 3},
    {"flutter", 4}, {"go", 5},   {"unity", 6},  {"reactnative", 7}, {"rust", 8},
    {"python", 9},  {"cpp", 10}, {"unityweb", 11}, {"node", 12}, {"esp32", 14},
}};

// "/" -> "/rtc", "/base" -> "/base/rtc", "/base/" -> "/base//rtc".
std::string append_segment(std::string_view path, std::string_view segment) {
  std::string out(path);
  if (out.empty() || out == "/") return "/" + std::string(segment);
  out += '/';
  out += segment;
  return out;
}

// Both parts are encoded, so a value such as "a&b" becomes "a%26b" and cannot start a pair of its
// own.
void append_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_urlencode(key);
  query += '=';
  query += form_urlencode(value);
}

}  // namespace

std::optional<int32_t> sdk_number(std::string_view name) {
  for (auto& e : kSdkNames)
    if (e.name == name) return e.number;
  return std::nullopt;
}

// Works byte by byte, so a two-byte UTF-8 character gives two escapes: C3 A9 becomes "%C3%A9".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char would shift to a negative index into kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<std::string, SignalError> connect_url(std::string_view server_url, const SignalOptions& options, bool use_v1,
                                                    bool reconnect, std::optional<int32_t> reconnect_reason,
                                                    std::string_view sid,
                                                    const livekit_protocol::SessionDescription* publisher_offer) {
  auto parsed = urls::parse_uri(server_url);
  // The parser takes "host:78a0" as port 78 and a path "a0": a path right after the
  // authority must start with '/'.
  if (!parsed || (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')))
    return std::unexpected(SignalError::url_parse(explain_url_problem(server_url)));
  urls::url u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(SignalError::url_parse("missing host or scheme"));
  if (auto problem = port_problem(u.port())) return std::unexpected(SignalError::url_parse(*problem));

  switch (u.scheme_id()) {
    case urls::scheme::https:
    case urls::scheme::wss: u.set_scheme_id(urls::scheme::wss); break;
    case urls::scheme::http:
    case urls::scheme::ws: u.set_scheme_id(urls::scheme::ws); break;
    default: return std::unexpected(SignalError::url_parse("unsupported scheme: " + std::string(u.scheme())));
  }

  std::string path = append_segment(u.encoded_path(), "rtc");
  if (use_v1) path = append_segment(path, "v1");
  u.set_encoded_path(path);

  const std::string os = zorv_platform::sysinfo::os_name();
  const std::string os_version = zorv_platform::sysinfo::os_version();
  const std::string device_model = zorv_platform::sysinfo::device_model();

  std::string added;
  // This form leaves publisher_offer out; only the v1 branch passes it on.
  if (!use_v1) {
    const auto& sdk = options.sdk_options;
    append_pair(added, "sdk", sdk.sdk);
    append_pair(added, "os", os);
    append_pair(added, "os_version", os_version);
    append_pair(added, "device_model", device_model);
    append_pair(added, "protocol", "17");
    append_pair(added, "client_protocol", options.legacy_client_protocol ? "1" : "2");
    append_pair(added, "auto_subscribe", options.auto_subscribe ? "1" : "0");
    append_pair(added, "adaptive_stream", options.adaptive_stream ? "1" : "0");
    if (sdk.version) append_pair(added, "version", *sdk.version);
    if (sdk.other_sdks && !sdk.other_sdks->empty()) append_pair(added, "other_sdks", *sdk.other_sdks);
    append_pair(added, "capabilities", kCapabilityNames);
    // In this form sid and the reason go out only on a reconnect, even if the caller passed them
    // for a first join.
    if (reconnect) {
      append_pair(added, "reconnect", "1");
      append_pair(added, "sid", sid);
      if (reconnect_reason) append_pair(added, "reconnect_reason", std::to_string(*reconnect_reason));
    }
  } else {
    auto number = sdk_number(options.sdk_options.sdk);
    // An unknown name does not stop the join: it is logged and sent as 0, the number of "unknown".
    if (!number) {
      zorv_rt::logger("livekit_signaling")->warn("unknown SDK name in signal options: {}", options.sdk_options.sdk);
    }
    JoinFacts facts{os, os_version, device_model, number.value_or(0)};
    append_pair(added, "join_request",
                join_request_query_value(options, facts, reconnect, reconnect_reason, sid, publisher_offer));
  }

  // A query in server_url stays in front: "a=1" gives "a=1&sdk=...". Both parts are already
  // encoded, so they go in through set_encoded_query; set_query would escape each '%' again.
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  if (!query.empty()) query += '&';
  query += added;
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

std::string validate_url(std::string_view connect_address) {
  auto parsed = urls::parse_uri(connect_address);
  if (!parsed) return std::string(connect_address);
  urls::url u = *parsed;
  u.set_scheme_id(u.scheme_id() == urls::scheme::wss ? urls::scheme::https : urls::scheme::http);
  u.set_encoded_path(append_segment(u.encoded_path(), "validate"));
  return std::string(u.buffer());
}

HeaderList auth_headers(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

bool token_fits_header(std::string_view token) {
  // Unsigned, so that bytes from 0x80 up pass; as negative chars they would fall below 0x20. CR
  // and LF are refused, since they would end the header line. An empty token passes.
  for (unsigned char c : token)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string loggable_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  // The text is not echoed here, since its private parts could not be found and removed.
  if (!parsed) return "<unparsable url>";
  urls::url u = *parsed;
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace livekit::signal_client

/*
 * Finds the room token of a signaling request and turns its path and query string into a
 * JoinQuery. Queries are cut at each '&' and percent-decoded piece by piece. On a path ending in
 * "/v1" the settings come packed in one parameter, which is unwrapped in stages: Base64, outer
 * record, optional gzip, inner record. The first stage that fails ends the read with a message
 * saying which one it was.
 */
#include "room/join_claims.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "client/join_request.h"
#include "protocol/codec.h"

namespace livekit_test::room {

namespace lp = livekit_protocol;
namespace sc = livekit::signal_client;

namespace {

// A '%' counts as an escape only when two hex digits follow, so "a%2Fb+c" gives "a/b c" while
// "100%" stays as it is. The digit check also keeps std::stoi from throwing on other text.
std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class R>
std::optional<R> decode_record(std::string_view bytes) {
  auto r = lp::decode<R>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// The match is case-sensitive. A value of just "Bearer " yields an empty token rather than
// nullopt, so request_token then does not look at the query.
std::optional<std::string> bearer_token(std::string_view value) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  return std::string(value.substr(kPrefix.size()));
}

std::optional<std::string> request_token(std::string_view authorization, std::string_view query) {
  if (auto bearer = bearer_token(authorization)) return bearer;
  size_t start = 0;
  // With <= an empty query still gets one pass. The last piece sets start to size + 1, which ends
  // the loop.
  while (start <= query.size()) {
    size_t end = std::min(query.find('&', start), query.size());
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    // 13 is the length of "access_token=". The name is compared undecoded, and the first match
    // wins.
    if (pair.starts_with("access_token=")) return form_decode(pair.substr(13));
  }
  return std::nullopt;
}

namespace {
// "CAP_PACKET_TRAILER,CAP_COMPRESSION_DEFLATE_RAW" as the query of path version 0 names them.
std::vector<lp::ClientCapability> capabilities_of(std::string_view names) {
  std::vector<lp::ClientCapability> out;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = std::min(names.find(',', start), names.size());
    auto name = names.substr(start, end - start);
    if (name == "CAP_PACKET_TRAILER") out.push_back(lp::ClientCapability::CapPacketTrailer);
    if (name == "CAP_COMPRESSION_DEFLATE_RAW") out.push_back(lp::ClientCapability::CapCompressionDeflateRaw);
    start = end + 1;
  }
  return out;
}
}  // namespace

std::expected<JoinQuery, std::string> read_join_query(std::string_view path, std::string_view query) {
  JoinQuery out;
  out.single_peer_connection = path.ends_with("/v1");
  std::optional<std::string> join_request;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    // Advanced before the empty-pair check, since its continue would otherwise loop forever on
    // "a=1&&b=2".
    start = end + 1;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Without '=', eq is npos and the whole pair becomes the key, with an empty value.
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    // A later duplicate overwrites an earlier one. Only "1" turns reconnect on and only "0" turns
    // auto_subscribe off; atoi makes 0 of text that is not a number.
    if (key == "reconnect") out.reconnect = value == "1";
    else if (key == "sid") out.participant_sid = value;
    else if (key == "auto_subscribe") out.auto_subscribe = value != "0";
    else if (key == "join_request") join_request = value;
    else if (key == "client_protocol") out.client_protocol = std::atoi(value.c_str());
    else if (key == "capabilities") out.capabilities = capabilities_of(value);
  }
  // Other paths are complete here, and a join_request on them is ignored.
  if (!out.single_peer_connection) return out;
  if (!join_request) return std::unexpected(std::string("v1 path without join_request"));
  auto wrapped_bytes = sc::base64url_decode(*join_request);
  if (!wrapped_bytes) return std::unexpected(std::string("join_request is not Base64"));
  auto wrapped = decode_record<lp::WrappedJoinRequest>(*wrapped_bytes);
  if (!wrapped) return std::unexpected(std::string("join_request is not a WrappedJoinRequest"));
  std::string inner(wrapped->join_request.begin(), wrapped->join_request.end());
  if (wrapped->compression == lp::JoinRequestCompression::Gzip) {
    auto inflated = sc::gzip_decompress(inner);
    if (!inflated) return std::unexpected(std::string("join_request does not inflate"));
    inner = std::move(*inflated);
  }
  auto request = decode_record<lp::JoinRequest>(inner);
  if (!request) return std::unexpected(std::string("join_request is not a JoinRequest"));
  // These three replace what plain parameters set. The settings below are replaced only when their
  // record is present, so otherwise the plain parameter or the default stands.
  out.reconnect = request->reconnect;
  out.participant_sid = request->participant_sid;
  out.publisher_offer = request->publisher_offer;
  if (request->connection_settings) out.auto_subscribe = request->connection_settings->auto_subscribe;
  if (request->client_info) {
    out.client_protocol = request->client_info->client_protocol;
    out.capabilities = request->client_info->capabilities;
  }
  return out;
}

}  // namespace livekit_test::room

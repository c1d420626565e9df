/*
 * Turns a page's request in the sync scheme into the request to send to its homeserver, or into a
 * refusal in words. The checks go from who asks, through method, address and homeserver, to the
 * token; the first that fails decides the answer, and nothing is built until they have passed. The
 * poll's own timeout then sets both the wait and the time limit. No state is kept between calls.
 */
#include "media/sync_request.h"

#include <boost/url.hpp>

#include <algorithm>
#include <charconv>

namespace zorv_lib::media {
namespace {

// The server holds a long poll for its `timeout`; the answer may take this much longer.
constexpr std::chrono::milliseconds kAnswerMargin{60'000};
// Bounds only the program's own waiting: a timeout of 900000 counts as 300000, which gives a time
// limit of 360 s with the margin, while the query goes out as the page wrote it.
constexpr std::chrono::milliseconds kLongestPoll{300'000};

// The server's wait the poll asks for (its `timeout`), none where it names none that parses.
std::chrono::milliseconds server_wait(const boost::urls::url_view& url) {
  auto params = url.params();
  auto it = params.find("timeout");
  if (it == params.end() || !(*it).has_value) return {};
  // Kept in a local because from_chars and the comparison of its end use pointers into it.
  const std::string value = (*it).value;
  long long ms = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // The whole value has to be a number from 0 up: "30000" gives 30 s, while "30s", "-1", an empty
  // value or one too large for a long long give zero, which leaves the margin alone as the time
  // limit.
  if (error != std::errc() || end != value.data() + value.size() || ms < 0) return {};
  return std::min(std::chrono::milliseconds(ms), kLongestPoll);
}

bool asks_full_state(const boost::urls::url_view& url) {
  auto params = url.params();
  auto it = params.find("full_state");
  return it != params.end() && (*it).has_value && (*it).value == "true";
}

// The path added to the base starts with a slash, so one left at the base's end would double it.
std::string_view trimmed(std::string_view homeserver) {
  while (homeserver.ends_with('/')) homeserver.remove_suffix(1);
  return homeserver;
}

}  // namespace

std::expected<SyncRequest, std::string> sync_request(const SyncAsked& asked, std::string_view page_origin) {
  if (asked.initiator != page_origin) return std::unexpected(std::string("only the program's own page may sync through it"));
  if (asked.method != "GET") return std::unexpected(std::string("only a GET is a sync"));
  auto parsed = boost::urls::parse_absolute_uri(asked.url);
  if (!parsed) return std::unexpected(std::string("the address does not parse"));
  const auto& url = *parsed;
  if (url.scheme() != kSyncScheme || url.host() != "homeserver")
    return std::unexpected(std::string("not an address of the sync scheme"));
  if (url.encoded_path() != "/_matrix/client/v3/sync" && url.encoded_path() != "/_matrix/client/r0/sync")
    return std::unexpected(std::string("only the client API's sync goes this way"));
  if (!asked.homeserver) return std::unexpected(std::string("the request names no homeserver"));
  auto base = boost::urls::parse_absolute_uri(*asked.homeserver);
  // The base's text is put in front of the path as it stands, so a query or fragment in it would
  // swallow the path. A path of the base's own is allowed and kept.
  if (!base || (base->scheme() != "https" && base->scheme() != "http") || !base->has_authority() || base->host().empty() ||
      base->has_userinfo() || base->has_query() || base->has_fragment())
    return std::unexpected(std::string("the homeserver's address is not one of an http server"));
  constexpr std::string_view kBearer = "Bearer ";
  if (!asked.authorization || !asked.authorization->starts_with(kBearer) || asked.authorization->size() == kBearer.size())
    return std::unexpected(std::string("the request carries no token"));
  const auto token = asked.authorization->substr(kBearer.size());
  // Printable ASCII without the space, so no line break or blank can get into a header made from
  // the token.
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return std::unexpected(std::string("the request's token is not one"));
  std::string target(trimmed(base->buffer()));
  target += std::string(url.encoded_path());
  // Taken over still encoded, so the values reach the homeserver just as the page escaped them.
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  const auto wait = server_wait(url);
  return SyncRequest{.url = std::move(target),
                     .token = std::string(token),
                     .time_limit = wait + kAnswerMargin,
                     .wait = wait,
                     .full_state = asks_full_state(url)};
}

}  // namespace zorv_lib::media

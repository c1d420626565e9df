/*
 * Answers requests for the media route by fetching from the homeserver with the stored token. A
 * request passes the cookie check, then the checks of its path and query, then waits for
 * credentials, and only then reaches fetch_media. The credentials sit in one slot guarded by a
 * mutex: set_auth fills or empties it, and wait_for_auth hands each request its own copy, so no
 * lock is held during a fetch. Every answer, errors included, leaves through with_media_headers.
 * The call blocks for as long as the waiting and fetching take.
 */
#include "media/media_proxy.h"

#include <sys/random.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "lib/log.h"

namespace zorv_lib::media {
namespace {

constexpr std::string_view kTarget = "zorv_lib::media";
constexpr std::string_view kCookieName = "zorv-media";
constexpr std::string_view kRoute = "/_zorv/media/";

// The types sent under their own name. Markup such as text/html or image/svg+xml is not among them
// and so goes out as a download.
constexpr std::array<std::string_view, 21> kPassedTypes = {
    "image/png",  "image/jpeg", "image/gif",  "image/webp", "image/avif",  "image/bmp",  "image/heic",
    "image/heif", "audio/mpeg", "audio/mp4",  "audio/aac",  "audio/ogg",   "audio/opus", "audio/wav",
    "audio/webm", "audio/flac", "audio/x-m4a", "video/mp4", "video/webm", "video/ogg", "video/quicktime"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_media_cookie(const std::vector<std::string>& header_lines) {
  const std::string expected = fmt::format("{}={}", kCookieName, media_cookie_value());
  for (const auto& line : header_lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (ascii_lower(trim(std::string_view(line).substr(0, colon))) != "cookie") continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    // Cookies are separated by ";", usually with a space after it, hence the trim. The whole
    // "name=value" must match, so a cookie whose name or value merely contains ours does not
    // count. With no further ";" end becomes the size, and the next start passes it and ends the
    // loop.
    for (std::size_t start = 0; start <= value.size();) {
      auto end = std::min(value.find(';', start), value.size());
      if (trim(value.substr(start, end - start)) == expected) return true;
      start = end + 1;
    }
  }
  return false;
}

// An empty part fails, and so does one with "%", so percent escapes are refused and not decoded.
// With ":" in extra, "example.org:8448" passes as a server name but not as a media id.
bool media_part_allowed(std::string_view part, std::string_view extra) {
  return !part.empty() && std::ranges::all_of(part, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || extra.find(c) != std::string_view::npos;
  });
}

HttpAnswer plain_text_response(std::string_view status) {
  return {.status = std::string(status), .content_type = "text/plain", .body = {}, .extra_headers = {}};
}

std::string status_text(unsigned code) {
  auto status = boost::beast::http::int_to_status(code);
  // A code without a known reason keeps the space after it, as in "299 ", since a status line has
  // that space even when the reason is empty.
  if (code < 100 || code > 999 || status == boost::beast::http::status::unknown) return fmt::format("{} ", code);
  return fmt::format("{} {}", code, std::string(boost::beast::http::obsolete_reason(status)));
}

// Used on the homeserver's content type before it goes into an answer: a line break or other
// control character in it must not reach our header lines.
bool visible_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The header rules every answer of the route gets, the proxy's own errors included.
HttpAnswer with_media_headers(HttpAnswer answer) {
  auto [type, safety] = media_response_headers(answer.content_type);
  // Only a 200 may be cached, for 86400 seconds or one day. An error must not stick, because the
  // same address may work once credentials arrive. The "text/plain" of the proxy's own errors is
  // not a passed type, so they go out as application/octet-stream.
  std::string cache = answer.status.starts_with("200") ? "private, max-age=86400" : "no-store";
  answer.content_type = std::move(type);
  answer.extra_headers = fmt::format("Cache-Control: {}\r\n{}", cache, safety);
  return answer;
}

}  // namespace

const std::string& media_cookie_value() {
  static const std::string value = [] {
    std::array<unsigned char, 24> random{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until all
    // 24 are filled.
    while (got < random.size()) {
      auto n = ::getrandom(random.data() + got, random.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (auto b : random) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  return value;
}

std::string media_cookie_script() {
  // The path makes the browser send the cookie with requests under the media route only. The value
  // is plain hex, so it needs no escaping inside the script's string.
  return fmt::format("document.cookie = \"{}={}; path={}; SameSite=Strict\";", kCookieName, media_cookie_value(),
                     kRoute);
}

std::pair<std::string, std::string> media_response_headers(std::string_view content_type) {
  static constexpr std::string_view kSafety =
      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox; default-src 'none'\r\n"
      "Cross-Origin-Resource-Policy: same-origin\r\n";
  // Parameters and letter case are dropped before the lookup: "Image/PNG; x=1" is sent as
  // "image/png".
  auto type = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (std::ranges::find(kPassedTypes, type) != kPassedTypes.end()) return {type, std::string(kSafety)};
  return {"application/octet-stream", std::string(kSafety) + "Content-Disposition: attachment\r\n"};
}

std::string media_url(std::string_view homeserver, std::string_view api, std::string_view kind,
                      std::string_view server, std::string_view media_id, std::string_view query) {
  auto url = fmt::format("{}/_matrix/{}/{}/{}/{}", homeserver, api, kind, server, media_id);
  if (!query.empty()) url += fmt::format("?{}", query);
  return url;
}

void MediaProxyService::set_auth(std::optional<std::string> homeserver, std::optional<std::string> token) {
  {
    std::lock_guard lock(mutex_);
    // One value without the other is of no use, so it empties the slot too.
    if (homeserver && token) {
      while (homeserver->ends_with('/')) homeserver->pop_back();
      auth_ = MediaAuth{std::move(*homeserver), std::move(*token)};
    } else {
      auth_.reset();
    }
  }
  changed_.notify_all();
}

std::optional<MediaAuth> MediaProxyService::wait_for_auth() {
  std::unique_lock lock(mutex_);
  // Lets a page ask for media before set_auth has run. Waking for an emptied slot does not end the
  // wait, as the predicate is still false; after auth_wait the empty slot is returned.
  changed_.wait_for(lock, options_.auth_wait, [&] { return auth_.has_value(); });
  return auth_;
}

HttpAnswer MediaProxyService::answer(std::string_view target, const std::vector<std::string>& header_lines) {
  if (!has_media_cookie(header_lines)) return with_media_headers(plain_text_response("403 Forbidden"));
  if (!target.starts_with(kRoute)) return with_media_headers(plain_text_response("404 Not Found"));
  std::string_view rest = target.substr(kRoute.size());
  auto question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Exactly three pieces are needed: "download/example.org/abc" passes, while a trailing "/" adds
  // an empty fourth piece and gives 404. Checking this before wait_for_auth keeps a malformed
  // request from holding a worker while it waits.
  if (pieces.size() != 3 || (pieces[0] != "download" && pieces[0] != "thumbnail") ||
      !media_part_allowed(pieces[1], ":[]") || !media_part_allowed(pieces[2], "") ||
      (!query.empty() && !media_part_allowed(query, "=&")))
    return with_media_headers(plain_text_response("404 Not Found"));

  auto auth = wait_for_auth();
  if (!auth) return with_media_headers(plain_text_response("503 Service Unavailable"));

  auto fetch = [&](std::string_view api) {
    return fetch_media(media_url(auth->homeserver, api, pieces[0], pieces[1], pieces[2], query), auth->token,
                       options_.fetch);
  };
  auto fetched = fetch("client/v1/media");
  // These statuses may mean that the homeserver lacks the newer endpoint, so the older one is
  // tried. A failed fetch or a 401 is not repeated. Each fetch has its own time limit: with the
  // defaults a request can take 10 + 60 + 60 seconds.
  if (fetched && (fetched->status == 400 || fetched->status == 404 || fetched->status == 405))
    fetched = fetch("media/v3");
  if (!fetched) {
    // The cause goes to the log only; the page sees a bare 502.
    log(kTarget)->warn("Media could not be fetched: {}", fetched.error());
    return with_media_headers(plain_text_response("502 Bad Gateway"));
  }
  HttpAnswer answer{.status = status_text(fetched->status),
                    .content_type = fetched->content_type && visible_ascii(*fetched->content_type)
                                        ? *fetched->content_type
                                        : std::string("application/octet-stream"),
                    .body = std::move(fetched->body),
                    .extra_headers = {}};
  return with_media_headers(std::move(answer));
}

}  // namespace zorv_lib::media

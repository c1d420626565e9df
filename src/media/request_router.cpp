/*
 * Turns a parsed request head into what to send back. route_request checks syntax, method and
 * authority in that order, and only then looks at the path. It returns either a finished Answer,
 * for assets, the cache-clearing address and errors, or a MediaRequest for the caller to run,
 * since the media proxy blocks. The proxy's result comes back through media_answer, which makes it
 * an Answer too. Nothing here does network I/O or keeps state between requests.
 */
#include "media/request_router.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <optional>

#include "media/http_write.h"

namespace zorv_lib::media {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char matters: tolower is undefined for the negative values a plain char can have.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_http1(std::string_view version) {
  return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' && version[7] <= '9';
}

bool our_authority(std::string_view authority, std::uint16_t port) {
  auto [host, colon_port] = [&] {
    auto colon = authority.rfind(':');
    return colon == std::string_view::npos ? std::pair(authority, std::string_view())
                                           : std::pair(authority.substr(0, colon), authority.substr(colon + 1));
  }();
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  if (colon_port != std::string_view(digits, static_cast<std::size_t>(end - digits))) return false;
  return host == "127.0.0.1" || lower(host) == "localhost";
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Name: value" with a name of token characters right up to the colon. "Host : x" or a folded
// line would be read by one parser as a header and skipped by another; the Host check below
// must see the same head the client meant, so such a head is refused whole.
bool well_formed_header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::ranges::all_of(line.substr(0, colon), is_token_char);
}

// Only pages the program itself opened may reach it: a Host of our loopback address or
// localhost with our port. A foreign name that resolves to 127.0.0.1 (DNS rebinding) may not.
bool host_allowed(const std::vector<std::string>& header_lines, std::uint16_t port) {
  std::optional<std::string_view> host;
  for (const auto& line : header_lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos || lower(trim(std::string_view(line).substr(0, colon))) != "host") continue;
    // A second Host line refuses the request even if both agree, so there is never a question of
    // which one counts. No Host at all is refused below.
    if (host) return false;
    host = trim(std::string_view(line).substr(colon + 1));
  }
  return host && our_authority(*host, port);
}

// An absolute-form target ("http://127.0.0.1:<port>/x?y") stands for its path and query; its
// authority must be ours just as the Host must be. Nothing when it is not.
std::optional<std::string> origin_form(std::string_view target, std::uint16_t port) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.front() == '/') return std::string(target);
  auto scheme = lower(target.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::string(target);
  auto rest = target.substr(scheme_end + 3);
  // The authority ends at the first "/", "?" or "#", or with the target itself.
  auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  if (!our_authority(rest.substr(0, authority_end), port)) return std::nullopt;
  rest.remove_prefix(authority_end);
  if (rest.empty() || rest.front() != '/') return "/" + std::string(rest);
  return std::string(rest);
}

Answer full_answer(bool head_only, std::string_view status, std::string_view content_type, SharedBytes body,
                   std::string_view extra_headers) {
  // Taken before the body is moved or left out, so HEAD announces the same length as GET would.
  std::size_t length = body ? body->size() : 0;
  return {.head = http_response_head(status, content_type, length, extra_headers),
          .body = head_only ? nullptr : std::move(body),
          .file = nullptr};
}

Answer asset_answer(bool head_only, std::string_view path, const ServerOptions& options) {
  // Without a resolver every path is a 404.
  auto asset = options.assets ? options.assets(path) : std::nullopt;
  if (!asset) return status_answer("404 Not Found");
  // Browsers compile WebAssembly while it streams in only when it has this type, so the key's
  // ending wins over the stored type.
  std::string_view content_type = asset->key.ends_with(".wasm") ? std::string_view("application/wasm")
                                                                 : std::string_view(asset->content_type);
  std::string extra = "Cache-Control: no-cache\r\n";
  if (asset->csp) extra += fmt::format("Content-Security-Policy: {}\r\n", *asset->csp);
  // A file is handed over open for the sender to read instead of being loaded here. The head is
  // built first and needs its size, so it must stay ahead of the move.
  if (asset->file)
    return {.head = http_response_head("200 OK", content_type, asset->file->size(), extra),
            .body = nullptr,
            .file = head_only ? nullptr : std::move(asset->file)};
  return full_answer(head_only, "200 OK", content_type, std::move(asset->bytes), extra);
}

}  // namespace

Answer status_answer(std::string_view status) {
  return {.head = http_status_head(status), .body = nullptr, .file = nullptr};
}

Answer media_answer(bool head_only, HttpAnswer answer) {
  // A status-only answer drops the type, body and extra headers it may carry.
  if (answer.status_only) return status_answer(answer.status);
  auto body = std::make_shared<const std::vector<std::uint8_t>>(std::move(answer.body));
  return full_answer(head_only, answer.status, answer.content_type, std::move(body), answer.extra_headers);
}

std::variant<Answer, MediaRequest> route_request(RequestHead head, const ServerOptions& options) {
  auto words = split_whitespace(head.request_line);
  if (!words.empty() && (words.size() < 3 || !is_http1(words[2]))) return status_answer("400 Bad Request");
  if (!std::ranges::all_of(head.header_lines, [](const std::string& l) { return well_formed_header_line(l); }))
    return status_answer("400 Bad Request");
  // An empty request line gets past the check above and ends in 405 through the empty method. Past
  // the next line there are at least three words, so words[1] exists.
  std::string_view method = words.empty() ? "" : words[0];
  if (method != "GET" && method != "HEAD") return status_answer("405 Method Not Allowed");
  bool head_only = method == "HEAD";
  auto target = origin_form(words[1], options.port);
  // Both places that can name an authority must name ours: an absolute target does not make up for
  // a foreign Host, nor the other way round.
  if (!target || !host_allowed(head.header_lines, options.port)) return status_answer("403 Forbidden");

  std::string_view path = std::string_view(*target).substr(0, target->find_first_of("?#"));
  // The prefix includes the last "/", so "/_zorv/media" alone is looked up as an asset.
  if (path.size() >= 13 && path.starts_with("/_zorv/media/")) {
    if (!options.media) return status_answer("501 Not Implemented");
    // The target goes along with its query, which the proxy reads itself. path points into the
    // target and must not be used after this move.
    return MediaRequest{.head_only = head_only, .target = std::move(*target), .header_lines = std::move(head.header_lines)};
  }
  // Asks the browser to drop its cache for this origin. The answer has no body, and no-store keeps
  // the browser from answering a later call out of its cache.
  if (path == "/_zorv/clear-cache")
    return full_answer(head_only, "200 OK", "text/plain", nullptr,
                       "Clear-Site-Data: \"cache\"\r\nCache-Control: no-store\r\n");
  return asset_answer(head_only, path, options);
}

}  // namespace zorv_lib::media

/*
 * Decides whether a connection goes straight to its target or through an HTTP proxy, and turns the
 * proxy's URL into a host, a port and a ready authorization value. proxy_from_environment reads
 * the environment on each call, lets a no_proxy match win, and hands the remaining text to
 * proxy_setting, which wraps parse_proxy_url. The result is a proxy, an empty optional for a
 * direct connection, or an error text.
 */
#include "client/transport/proxy.h"

#include <cstdlib>

#include <boost/url.hpp>

#include "client/join_request.h"
#include "client/url_explain.h"

namespace livekit::signal_client {

namespace {

// A variable set to empty text counts as unset, so the next name is tried.
std::optional<std::string> env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper})
    if (const char* v = std::getenv(name); v && *v) return std::string(v);
  return std::nullopt;
}

std::string standard_base64(std::string_view data) {
  std::string s = base64url_encode(data);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return s;
}

}  // namespace

std::expected<ProxyConfig, std::string> parse_proxy_url(std::string_view url) {
  std::string text(url);
  if (auto sep = text.find("://"); sep != std::string::npos) {
    std::string scheme = ascii_lower(text.substr(0, sep));
    if (scheme != "http")
      return std::unexpected("unsupported proxy scheme \"" + scheme + "\": only http:// proxies are supported");
  } else {
    // Without this prefix "proxy:3128" would be parsed with "proxy" as its scheme.
    text = "http://" + text;
  }
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::unexpected("the proxy setting is not a valid URL: " + explain_url_problem(text));
  if (r->encoded_host().empty()) return std::unexpected(std::string("the proxy setting has no host"));
  ProxyConfig p;
  // host_address drops the brackets of an IPv6 literal: "[::1]" gives "::1".
  p.host = r->host_type() == boost::urls::host_type::ipv6 ? r->host_address() : std::string(r->host());
  p.port = r->has_port() ? std::string(r->port()) : "80";
  // userinfo() undoes percent escapes before the encoding, so "%40" in a password is sent as '@'.
  if (r->has_userinfo()) p.authorization = "Basic " + standard_base64(std::string(r->userinfo()));
  return p;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_text) {
  const std::string host = ascii_lower(host_text);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view item = no_proxy.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && item.front() == '.') item.remove_prefix(1);
    if (item == "*") return true;
    const std::string lower_item = ascii_lower(item);
    // A suffix counts only at a label boundary: for the item "example.com" (11 characters),
    // "a.example.com" (13) has its '.' at index 1 and matches, while "badexample.com" (14) has 'd'
    // at index 2 and does not.
    if (!item.empty() && (host == lower_item || (host.size() > item.size() && host.ends_with(lower_item) &&
                                                 host[host.size() - item.size() - 1] == '.')))
      return true;
    start = end + 1;
  }
  return false;
}

std::expected<std::optional<ProxyConfig>, std::string> proxy_setting(std::string_view url) {
  auto parsed = parse_proxy_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<ProxyConfig>(std::move(*parsed));
}

std::expected<std::optional<ProxyConfig>, std::string> proxy_from_environment(bool tls, std::string_view host) {
  auto proxy = tls ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env("all_proxy", "ALL_PROXY");
  if (!proxy) return std::optional<ProxyConfig>{};
  if (auto no = env("no_proxy", "NO_PROXY"); no && no_proxy_matches(*no, host)) return std::optional<ProxyConfig>{};
  return proxy_setting(*proxy);
}

}  // namespace livekit::signal_client

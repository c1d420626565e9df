#include "client/transport/proxy.h"

#include <cstdlib>

#include <boost/url.hpp>

#include "client/join_request.h"

namespace livekit::signal_client {

namespace {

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

std::optional<ProxyConfig> parse_proxy_url(std::string_view url) {
  std::string text(url);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto r = boost::urls::parse_uri(text);
  if (!r || r->encoded_host().empty()) return std::nullopt;
  ProxyConfig p;
  p.host = r->host_type() == boost::urls::host_type::ipv6 ? r->host_address() : std::string(r->host());
  p.port = r->has_port() ? std::string(r->port()) : "80";
  if (r->has_userinfo()) p.authorization = "Basic " + standard_base64(std::string(r->userinfo()));
  return p;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view item = no_proxy.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && item.front() == '.') item.remove_prefix(1);
    if (item == "*") return true;
    if (!item.empty() && (host == item || (host.size() > item.size() && host.ends_with(item) &&
                                           host[host.size() - item.size() - 1] == '.')))
      return true;
    start = end + 1;
  }
  return false;
}

std::optional<ProxyConfig> proxy_from_environment(bool tls, std::string_view host) {
  auto proxy = tls ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env("all_proxy", "ALL_PROXY");
  if (!proxy) return std::nullopt;
  if (auto no = env("no_proxy", "NO_PROXY"); no && no_proxy_matches(*no, host)) return std::nullopt;
  return parse_proxy_url(*proxy);
}

}  // namespace livekit::signal_client

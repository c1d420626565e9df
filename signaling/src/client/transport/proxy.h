#pragma once
// Which HTTP proxy a connection goes through, from the usual environment variables.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace livekit::signal_client {

struct ProxyConfig {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL has user information
};

// "http://[user:pass@]host[:port]", or "host:port" taken as http. Other schemes (https,
// socks4, socks5, ...) and unparsable texts are refused with a text saying why; the text
// never repeats the URL, which may hold a password.
std::expected<ProxyConfig, std::string> parse_proxy_url(std::string_view url);
// The same, as the optional proxy of a connection.
std::expected<std::optional<ProxyConfig>, std::string> proxy_setting(std::string_view url);

// https_proxy (for TLS targets) or http_proxy, then all_proxy, lower case before upper;
// none when no_proxy lists the host ("*", a host, or a domain suffix; any case).
std::expected<std::optional<ProxyConfig>, std::string> proxy_from_environment(bool tls, std::string_view host);

bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace livekit::signal_client

#pragma once
// Which HTTP proxy a connection goes through, from the usual environment variables.
#include <optional>
#include <string>
#include <string_view>

namespace livekit::signal_client {

struct ProxyConfig {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL has user information
};

std::optional<ProxyConfig> parse_proxy_url(std::string_view url);

// https_proxy (for TLS targets) or http_proxy, then all_proxy, lower case before upper;
// none when no_proxy lists the host ("*", a host, or a domain suffix).
std::optional<ProxyConfig> proxy_from_environment(bool tls, std::string_view host);

bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace livekit::signal_client

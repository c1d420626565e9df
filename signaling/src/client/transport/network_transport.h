#pragma once
// The process-wide network transport: WebSockets and HTTP requests over TCP or TLS (system
// trust store), through an HTTP proxy's CONNECT tunnel when one is configured.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/connect_address.h"
#include "client/transport/transport_error.h"
#include "client/transport/websocket_connection.h"

namespace livekit::signal_client {

struct HttpResponse {
  uint16_t status = 0;
  HeaderList headers;  // in the order received
  std::string body;
};

// Turns a host and port into addresses (blocking); the error text on failure.
using Resolver = std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>(
    const std::string& host, const std::string& port)>;
// The system's lookup (getaddrinfo).
std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string> system_resolver(const std::string& host,
                                                                                       const std::string& port);

class NetworkTransport {
 public:
  NetworkTransport();
  ~NetworkTransport();

  // Opens a WebSocket to `url` (ws or wss) with the given request headers. The connection,
  // TLS and upgrade together must finish within `limit`, else Timeout.
  boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> open_websocket(
      std::string url, HeaderList headers, std::chrono::milliseconds limit);

  // One HTTP request (http or https) without a time limit of its own.
  boost::asio::awaitable<std::expected<HttpResponse, TransportError>> http_request(std::string method, std::string url,
                                                                                   HeaderList headers,
                                                                                   std::optional<std::string> body);

  // Also trusts this PEM certificate (tests trust their own CA this way).
  void add_trusted_certificate(const std::string& pem);
  // The name lookup; null restores the system's. Lookups run on the runtime's blocking pool.
  void set_resolver(Resolver resolver);
  // The proxy URL ("http://[user:pass@]host:port"), or none. By default taken from
  // https_proxy / http_proxy / all_proxy (either case), with no_proxy honoured. Only HTTP
  // proxies are supported: another scheme fails each connection with a clear error.
  void set_proxy(std::optional<std::string> proxy_url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// New handles to the one transport of the process, made on first use.
std::shared_ptr<NetworkTransport> shared_websocket_transport();
std::shared_ptr<NetworkTransport> shared_http_transport();

}  // namespace livekit::signal_client

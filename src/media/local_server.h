// The local HTTP server behind "http://127.0.0.1:<port>": HTTP/1.1, GET and HEAD, one request
// per connection, on blocking sockets with one thread per connection.
//
// Start it on a socket bound by the port choice (or by a test with net::bind_loopback(0)):
//
//   auto server = LocalServer::start(std::move(listener), {.port = port, .assets = resolver});
//
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/asset_resolver.h"
#include "net/socket.h"

namespace zorv_lib::media {

// An answer written with write_http_response (or write_http_status when `status_only`).
struct HttpAnswer {
  std::string status;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::string extra_headers;
  bool status_only = false;
};

// Serves "/_zorv/media/…" targets, given the whole target and the head's header lines.
using MediaProxy = std::function<HttpAnswer(std::string_view target, const std::vector<std::string>& header_lines)>;

struct ServerOptions {
  std::uint16_t port = 0;  // the port the Host header must name
  AssetResolver assets;
  MediaProxy media;  // none: the media route answers 501
  std::chrono::milliseconds receive_timeout{15'000};
  std::chrono::milliseconds send_timeout{60'000};
  std::size_t max_connections = 64;
  std::chrono::milliseconds accept_backoff_first{5};
  std::chrono::milliseconds accept_backoff_max{1'000};
};

// Reads one request from `socket`, writes one answer and closes it.
void serve_connection(net::Fd socket, const ServerOptions& options);

class LocalServer {
 public:
  // Starts the thread "zorv-served" accepting on `listener`, which must already listen.
  static std::expected<std::unique_ptr<LocalServer>, std::string> start(net::Fd listener, ServerOptions options);
  ~LocalServer();

  // Stops accepting and waits for the connections being served. The program never calls it.
  void stop();

  struct Shared;  // what the accept thread and the connection threads hold

 private:
  explicit LocalServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  std::thread accept_thread_;
};

}  // namespace zorv_lib::media

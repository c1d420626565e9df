// The local HTTP server behind "http://127.0.0.1:<port>": HTTP/1.1, GET and HEAD, one request
// per connection. Connections are served on a few event-loop threads ("zorv-served"); the
// media proxy, which blocks on the homeserver, runs on a small pool of its own.
//
// Start it on a socket bound by the port choice (or by a test with net::bind_loopback(0)):
//
//   auto server = LocalServer::start(std::move(listener), {.port = port, .assets = resolver});
//
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "media/server_options.h"
#include "net/socket.h"

namespace zorv_lib::media {

class LocalServer {
 public:
  // Starts serving on `listener`, which must already listen.
  static std::expected<std::unique_ptr<LocalServer>, std::string> start(net::Fd listener, ServerOptions options);
  ~LocalServer();

  // Stops accepting and drops every open connection without waiting for it; a media fetch
  // under way finishes on its own worker and its answer is discarded.
  void stop();

  struct Core;

 private:
  explicit LocalServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zorv_lib::media

// Settings of the local HTTP server and the shape of the media proxy's answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/asset_resolver.h"

namespace zorv_lib::media {

// An answer of the media proxy; `status_only` writes the head of a bodiless status answer.
struct HttpAnswer {
  std::string status;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::string extra_headers;
  bool status_only = false;
};

// Serves "/_zorv/media/…" targets, given the target (path and query) and the head's header
// lines. It may block (it waits for the homeserver); it runs on the server's media workers.
using MediaProxy = std::function<HttpAnswer(std::string_view target, const std::vector<std::string>& header_lines)>;

struct ServerOptions {
  std::uint16_t port = 0;  // the port the Host header must name
  AssetResolver assets;
  MediaProxy media;  // none: the media route answers 501
  // The whole head must arrive within the first, the whole answer leave within the second,
  // so a client trickling bytes cannot hold a connection.
  std::chrono::milliseconds receive_timeout{15'000};
  // A connection that has sent nothing at all is closed sooner: the webview writes its request
  // as soon as it connects, so only an idle connection (anyone on the machine may open them)
  // waits this long.
  std::chrono::milliseconds first_byte_timeout{3'000};
  std::chrono::milliseconds send_timeout{60'000};
  // While the media proxy works (it waits up to 10 s for the session, then up to two fetches
  // of 60 s each); the answer's own deadline starts when it is written.
  std::chrono::milliseconds media_timeout{135'000};
  // Connections served at once (at most a quarter of the process's descriptor limit). At the
  // cap a newcomer is not left waiting behind idle ones: if its request has arrived, the
  // connection that has waited longest for its head is closed to make room; if it has sent
  // nothing, it is closed itself. An idle connection costs a socket and a small record.
  std::size_t max_connections = 1'024;
  std::size_t io_threads = 4;
  std::size_t media_threads = 8;
  std::chrono::milliseconds accept_backoff_first{5};
  std::chrono::milliseconds accept_backoff_max{1'000};
};

}  // namespace zorv_lib::media

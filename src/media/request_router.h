// What the local server answers to one request head: a finished answer, or a hand-over to
// the media proxy (which blocks, so the connection runs it off the event loop).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "media/asset_resolver.h"
#include "media/head_parser.h"
#include "media/server_options.h"

namespace zorv_lib::media {

// The bytes of an answer: the head, then the body unless the request was HEAD. The body is
// shared with the asset cache, never copied per request.
struct Answer {
  std::string head;
  SharedBytes body;
  std::shared_ptr<const BodyFile> file;  // instead of `body`, sent with sendfile
};

struct MediaRequest {
  bool head_only = false;
  std::string target;  // path and query
  std::vector<std::string> header_lines;
};

std::variant<Answer, MediaRequest> route_request(RequestHead head, const ServerOptions& options);

Answer status_answer(std::string_view status);
Answer media_answer(bool head_only, HttpAnswer answer);

}  // namespace zorv_lib::media

// The media of the chat server through the local server: "/_zorv/media/download/<server>/<id>"
// and ".../thumbnail/<server>/<id>?<query>" fetched from the homeserver with the account's
// token, for pages whose elements cannot send it. Only requests carrying the process's media
// cookie are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_fetch.h"
#include "media/server_options.h"

namespace zorv_lib::media {

// 48 lower-case hexadecimal digits from 24 random bytes, made once per process.
const std::string& media_cookie_value();
// The statement the main window runs before the page's scripts to set the cookie.
std::string media_cookie_script();

struct MediaAuth {
  std::string homeserver;  // without trailing "/"
  std::string token;
};

struct MediaProxyOptions {
  std::chrono::milliseconds auth_wait{10'000};
  FetchLimits fetch;
};

class MediaProxyService {
 public:
  explicit MediaProxyService(MediaProxyOptions options = {}) : options_(std::move(options)) {}

  // Both given: the slot holds them (every trailing "/" of the homeserver removed); else the
  // slot empties. Waiting requests are woken either way.
  void set_auth(std::optional<std::string> homeserver, std::optional<std::string> token);

  // The answer to one request of the media route.
  HttpAnswer answer(std::string_view target, const std::vector<std::string>& header_lines);

 private:
  std::optional<MediaAuth> wait_for_auth();

  MediaProxyOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<MediaAuth> auth_;
};

// The type to send for a homeserver's content type, and the safety header lines with it.
std::pair<std::string, std::string> media_response_headers(std::string_view content_type);

// "{homeserver}/_matrix/{api}/{kind}/{server}/{media id}" and "?{query}" when there is one.
std::string media_url(std::string_view homeserver, std::string_view api, std::string_view kind,
                      std::string_view server, std::string_view media_id, std::string_view query);

}  // namespace zorv_lib::media

// The chat client's sync long poll, held by the program instead of the web engine: while a
// request of the page's is pending, the engine's network service wakes four times a second to
// report its load state, and an idle program never sleeps. The page asks
// "zorv-sync://homeserver/_matrix/client/v3/sync?<query>"; the program asks the signed-in
// homeserver the page names (its Zorv-Homeserver header) the same, with the page's own token:
// just what the page's own request would have sent.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_lib::media {

inline constexpr std::string_view kSyncScheme = "zorv-sync";

struct SyncRequest {
  std::string url;
  std::string token;
  // The whole answer's limit: the server's wait and a margin.
  std::chrono::milliseconds time_limit;
  // The server's wait the page asked for (its `timeout`), held to five minutes.
  std::chrono::milliseconds wait{};
  bool full_state = false;
};

struct SyncAsked {
  std::string_view url;        // the page's request, in the sync scheme
  std::string_view initiator;  // the origin of the page that asked
  std::string_view method;
  std::optional<std::string_view> authorization;  // the request's Authorization header
  std::optional<std::string_view> homeserver;     // its Zorv-Homeserver header: the homeserver's base address
};

// The homeserver request for the page's request, or why it is refused: only the program's own
// page (`page_origin`) may ask, only a GET of the client API's sync, of an http(s) homeserver, and
// only with a bearer token of its own.
std::expected<SyncRequest, std::string> sync_request(const SyncAsked& asked, std::string_view page_origin);

}  // namespace zorv_lib::media

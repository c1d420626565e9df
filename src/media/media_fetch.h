// The media proxy's HTTP client: one GET to the homeserver over HTTPS, server certificates
// checked against the system's trust store, one time limit for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zorv_lib::media {

struct FetchLimits {
  std::chrono::milliseconds time_limit{60'000};
  std::size_t largest_body = 64u << 20;
  int largest_redirects = 5;
};

struct FetchedMedia {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::vector<std::uint8_t> body;
};

// Fetches `url` with "Authorization: Bearer <token>". Plain http is refused unless the host
// is a loopback address; a redirect to another origin is followed without the token. A body
// over the limit is an error, never a cut answer. The error text never holds the token.
std::expected<FetchedMedia, std::string> fetch_media(const std::string& url, const std::string& token,
                                                     const FetchLimits& limits);

}  // namespace zorv_lib::media

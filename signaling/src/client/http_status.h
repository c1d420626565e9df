#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace livekit::signal_client {

// The IANA registry's reason phrase of a status, or "" when the number has none.
std::string_view http_reason_phrase(uint16_t status);

// "404 Not Found"; "599 <unknown status code>" for a number without a phrase.
std::string http_status_text(uint16_t status);

// An HTTP body as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string http_body_text(std::string_view bytes);

// Statuses outside 100..=999 are stored as 502 (Bad Gateway).
inline uint16_t clamp_http_status(unsigned status) {
  return (status < 100 || status > 999) ? uint16_t{502} : static_cast<uint16_t>(status);
}

}  // namespace livekit::signal_client

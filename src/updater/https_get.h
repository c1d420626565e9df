// A streamed HTTPS GET for the updater: the system's trust store, redirects within HTTPS, one
// hard deadline for the whole exchange, the body handed on piece by piece as it arrives.
//
// Threading: blocks the calling thread (run it on the blocking pool); the sink's functions are
// called on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zorv_lib::updater {

struct HttpsGetLimits {
  std::chrono::milliseconds time_limit{30'000};
  std::uint64_t largest_body = 1 << 20;
  int largest_redirects = 5;
};

struct BodySink {
  // Once, before any data: the length the server announces, if it does (within largest_body).
  // An error ends the fetch with that error before the body is read. May be left empty.
  std::function<std::expected<void, std::string>(std::optional<std::uint64_t> length)> on_length;
  // Each piece of the body; an error ends the fetch with that error.
  std::function<std::expected<void, std::string>(std::span<const std::uint8_t> piece)> on_data;
};

// Fetches `url` (https only) and hands its body to `sink`; the answer's status (2xx). A status
// other than 2xx after the redirects is an error ("the server answered 404").
std::expected<unsigned, std::string> https_get(const std::string& url, const HttpsGetLimits& limits, const BodySink& sink);

struct HttpsText {
  unsigned status = 0;  // 2xx: 204 says there is nothing to give
  std::string body;
};
// The body as a text, within `limits.largest_body`.
std::expected<HttpsText, std::string> https_get_text(const std::string& url, const HttpsGetLimits& limits);

}  // namespace zorv_lib::updater

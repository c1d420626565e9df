#pragma once
// The join query of path version 1: a protobuf JoinRequest, gzip-compressed when that makes
// it smaller, wrapped and encoded as URL-safe Base64 with padding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/signal_options.h"

namespace livekit_protocol {
struct SessionDescription;
struct JoinRequest;
}

namespace livekit::signal_client {

struct JoinFacts {
  std::string os;
  std::string os_version;
  std::string device_model;
  int32_t sdk = 0;
};

// The value of the "join_request" query key (before form encoding).
std::string join_request_query_value(const SignalOptions& options, const JoinFacts& facts, bool reconnect,
                                     std::optional<int32_t> reconnect_reason, std::string_view sid,
                                     const livekit_protocol::SessionDescription* publisher_offer);

// One gzip member (fixed header, level 6); nullopt when compression fails.
std::optional<std::string> gzip_compress(std::string_view data);
// Inflates one gzip member; nullopt when it is not one. For tests and tools.
std::optional<std::string> gzip_decompress(std::string_view data);

std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace livekit::signal_client

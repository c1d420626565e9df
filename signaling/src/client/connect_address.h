#pragma once
// The signaling address with its join query (both path versions), the validate address
// and the authorization header.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/signal_error.h"
#include "client/signal_options.h"

namespace livekit_protocol {
struct SessionDescription;
}

namespace livekit::signal_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Number of the SDK name in the protocol's ClientInfo SDK enumeration; nullopt when unknown.
std::optional<int32_t> sdk_number(std::string_view name);

// The signaling address for `server_url`: scheme mapped to ws/wss, "rtc" (and "v1") appended
// to the path, and the join query added.
std::expected<std::string, SignalError> connect_url(std::string_view server_url, const SignalOptions& options, bool use_v1,
                                                    bool reconnect, std::optional<int32_t> reconnect_reason,
                                                    std::string_view sid,
                                                    const livekit_protocol::SessionDescription* publisher_offer);

// The validate address of a signaling address: http(s), "validate" appended to the path.
std::string validate_url(std::string_view connect_url);

// One header, "Authorization: Bearer <token>". Checks nothing.
HeaderList auth_headers(std::string_view token);

// Whether "Bearer " + token is a valid HTTP header value: no byte below 0x20 but TAB, no 0x7F.
bool token_fits_header(std::string_view token);

// application/x-www-form-urlencoded serialization of one key or value.
std::string form_urlencode(std::string_view text);

// The address without user name, password, query and fragment, for log lines.
std::string loggable_url(std::string_view url);

}  // namespace livekit::signal_client

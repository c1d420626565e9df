#pragma once
// Engine side of the library's log forwarding (module webrtc_bridge::webrtc::ffi).
#include <string>
#include <string_view>

namespace webrtc_bridge::webrtc::ffi {

// The function the log sink calls with each library line and its severity: one trailing line
// break is dropped, secrets are masked, and the line goes to target "libwebrtc" at debug.
void forward_log_line(std::string line, int severity);

// Drops one trailing "\r\n" or, failing that, one trailing "\n".
std::string_view strip_line_break(std::string_view line);

// Masks ICE passwords and TURN credentials that library lines can carry (SDP "ice-pwd"
// attributes, password and credential fields, user information in turn:/turns: addresses).
std::string redact_secrets(std::string_view line);

// Makes the process's one log sink the first time it is called, then refreshes it. Called each
// time a peer connection factory is made.
void init_log_forwarding();

// Registers the sink with the library exactly while the engine's log admits debug records of
// "libwebrtc"; otherwise the library logs nothing at all. Call after changing the log filter.
void refresh_log_forwarding();

// Whether the sink is registered with the library now (false before the first factory).
bool log_forwarding_active();

}  // namespace webrtc_bridge::webrtc::ffi

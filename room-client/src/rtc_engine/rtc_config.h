#pragma once
// A session's RTC configuration: the program's own settings completed by the server's.
#include "livekit_ffi/records.h"
#include "protocol/livekit_protocol.h"

namespace livekit::rtc_engine {

// The server's ICE servers when the configuration names none, and relay only when the server
// forces it.
livekit_ffi::RtcConfiguration make_rtc_config(const livekit_protocol::JoinResponse& join,
                                              livekit_ffi::RtcConfiguration config);
// The same from a resume's answer.
livekit_ffi::RtcConfiguration make_rtc_config(const livekit_protocol::ReconnectResponse& response,
                                              livekit_ffi::RtcConfiguration config);

}  // namespace livekit::rtc_engine

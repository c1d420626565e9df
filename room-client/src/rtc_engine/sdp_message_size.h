#pragma once
// The data channels' maximum message size as an answer's SDP announces it.
#include <cstdint>
#include <string_view>

namespace livekit::rtc_engine {

// The first "a=max-message-size:" line's value, at most 64,000 bytes; 64,000 when there is none
// or it is unreadable.
uint64_t negotiated_max_message_size(std::string_view sdp);

}  // namespace livekit::rtc_engine
